#pragma once
// orvane-postconf: the small root-owned helper through which the service
// account changes main.cf (sudo -n, see packaging/debian/sudoers). It takes
// "name=value" arguments, accepts only the parameters MainCfParams sets and
// values without control characters, and hands them to "postconf -e".
// /etc/postfix and main.cf stay root's: a writable main.cf (daemon_directory,
// command_directory, ...) plus "sudo postfix reload" would be root.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors.hpp"

namespace orvane::postfix {

// Where the package installs the helper; the sudo rule names this path.
inline constexpr std::string_view kPostconfHelperPath = "/usr/libexec/orvane/orvane-postconf";

// Every parameter MainCfParams can produce, ascending. The helper refuses
// any other name; a test checks that both agree.
inline constexpr std::array<std::string_view, 14> kMainCfParamNames = {
    "inet_interfaces",
    "maximal_queue_lifetime",
    "message_size_limit",
    "myhostname",
    "mynetworks",
    "smtp_tls_protocols",
    "smtp_tls_security_level",
    "smtpd_client_connection_rate_limit",
    "smtpd_client_message_rate_limit",
    "smtpd_recipient_limit",
    "smtpd_tls_cert_file",
    "smtpd_tls_key_file",
    "smtpd_tls_protocols",
    "smtpd_tls_security_level",
};

bool IsMainCfParam(std::string_view name);

// Checks the helper's arguments, all of them before anything runs. Errors:
//   "no parameters given"
//   "argument <n> is not name=value: <quoted>"
//   "<quoted name> is not a parameter the mail configuration sets"
//   "the value of <name> holds a control character"
Status CheckPostconfArgs(std::span<const std::string> args);

}  // namespace orvane::postfix
