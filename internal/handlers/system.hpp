#pragma once
// /system: the system's own Debian packages (list, detached upgrade,
// unattended-upgrade switch) and the rolling upgrade of the whole cluster.
// The agent engine holds a second instance without registry or client that
// serves only the upgrade start for the rolling upgrade of another node.
#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/http/http.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/aggregator/aggregator.hpp"
#include "internal/services/apt/apt.hpp"
#include "internal/services/cluster/cluster.hpp"
#include "internal/services/rollingupgrade/rollingupgrade.hpp"

namespace orvane::handlers {

namespace http = platform::http;

inline constexpr std::string_view kUpgradeMessage =
    "Upgrade started detached via systemd-run. The API will restart itself automatically.";

// Body of POST /system/auto-update.
struct autoUpdateRequest {
  bool Enabled = false;
};
inline const auto kAutoUpdateRequestFields = platform::json::Table<autoUpdateRequest>{"autoUpdateRequest", {
    {"enabled", &autoUpdateRequest::Enabled},
}};
inline const auto& TableOf(const autoUpdateRequest*) { return kAutoUpdateRequestFields; }

struct SystemSettings {
  apt::Files Files{};  // the upgrade script and the unattended-upgrade setting
  // Poll interval and wait limit of the rolling upgrade (8 s and 5 min in
  // production); its local upgrade is apt's TriggerUpgrade with Files.
  std::chrono::nanoseconds PollInterval = std::chrono::seconds(8);
  std::chrono::nanoseconds WaitLimit = std::chrono::minutes(5);
};

class SystemHandler {
 public:
  // store: the process's registry (null in the agent engine); mtls: the
  // peers' client (null without a peer certificate); localNodeID: "local".
  SystemHandler(std::shared_ptr<cluster::Store> store, std::shared_ptr<aggregator::HTTPDoer> mtls,
                std::string localNodeID, SystemSettings settings = {});

  // The six /system routes on g (the "/api/v1" group). The handler must
  // outlive the engine.
  void Register(http::Group& g);

  // 200 {"packages": [...] | null, "reboot_required", "total"}; 500 with the
  // lister's error.
  http::Response PackageVersions(http::Request& req);
  // Always 202; the upgrade starts after the answer has gone out, because
  // it may restart this process. Failures are only logged.
  http::Response TriggerUpgrade(http::Request& req);
  // 202 {"status":"rolling_upgrade_started"}; 409 start error; 503 without a
  // registry.
  http::Response StartRollingUpgrade(http::Request& req);
  // 200 with the job record.
  http::Response RollingUpgradeStatus(http::Request& req);
  // 200 {"enabled"}; 400 decode error (an empty body too); 500 file error.
  http::Response ToggleAutoUpdate(http::Request& req);
  // 200 {"enabled": whether the setting file exists}.
  http::Response GetAutoUpdate(http::Request& req);

 private:
  std::shared_ptr<cluster::Store> store_;
  std::shared_ptr<aggregator::HTTPDoer> mtls_;
  std::string localNodeID_;
  SystemSettings settings_;
  rollingupgrade::RollingJob job_;
};

}  // namespace orvane::handlers
