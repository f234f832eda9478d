#pragma once
// The service manager's notification protocol (sd_notify): one datagram of
// "KEY=value" lines to the socket named by NOTIFY_SOCKET. Without that
// variable (not started by systemd with Type=notify) nothing is sent.
#include <chrono>
#include <optional>
#include <string_view>

#include "internal/platform/errors.hpp"

namespace orvane::sdnotify {

// Sends state, e.g. "READY=1" or "STOPPING=1". An error only when
// NOTIFY_SOCKET is set and the datagram could not be sent.
Status Notify(std::string_view state);

// How often the manager wants "WATCHDOG=1": WATCHDOG_USEC, when set, positive
// and meant for this process (WATCHDOG_PID absent or equal to our pid).
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace orvane::sdnotify
