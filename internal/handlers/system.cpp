/*
 * Implements the /system routes over the apt service and one rolling-upgrade job. The constructor
 * builds the job from the settings, so the poll interval, the wait limit and the upgrade files
 * stay fixed for the handler's lifetime. The job's local upgrade and the direct upgrade route both
 * call apt's TriggerUpgrade with the same files. Only the rolling-upgrade start needs the cluster
 * registry and answers 503 without it. The status, package and auto-update routes work without
 * one.
 */
#include "internal/handlers/system.hpp"

#include <utility>
#include <vector>

#include "internal/platform/json/object.hpp"
#include "internal/platform/log/log.hpp"

namespace orvane::handlers {

namespace {

namespace json = platform::json;
namespace log = platform::log;

// The lambda captures its own copy of Files, so the job never reads settings_ after construction.
rollingupgrade::RollingSettings rollingFrom(const SystemSettings& s) {
  return rollingupgrade::RollingSettings{
      .PollInterval = s.PollInterval,
      .WaitLimit = s.WaitLimit,
      .LocalUpgrade = [files = s.Files](const Context& ctx) { return apt::TriggerUpgrade(ctx, files); },
  };
}

}  // namespace

// job_ is declared after settings_, so settings_ already holds the moved-in settings when
// rollingFrom reads it. Declaring job_ first would build it from a moved-from or unset value.
SystemHandler::SystemHandler(std::shared_ptr<cluster::Store> store, std::shared_ptr<aggregator::HTTPDoer> mtls,
                             std::string localNodeID, SystemSettings settings)
    : store_(std::move(store)),
      mtls_(std::move(mtls)),
      localNodeID_(std::move(localNodeID)),
      settings_(std::move(settings)),
      job_(rollingFrom(settings_)) {}

void SystemHandler::Register(http::Group& g) {
  g.GET("/system/package-versions", [this](http::Request& r) { return PackageVersions(r); });
  g.POST("/system/upgrade", [this](http::Request& r) { return TriggerUpgrade(r); });
  g.POST("/system/rolling-upgrade", [this](http::Request& r) { return StartRollingUpgrade(r); });
  g.GET("/system/rolling-upgrade/status", [this](http::Request& r) { return RollingUpgradeStatus(r); });
  g.POST("/system/auto-update", [this](http::Request& r) { return ToggleAutoUpdate(r); });
  g.GET("/system/auto-update", [this](http::Request& r) { return GetAutoUpdate(r); });
}

http::Response SystemHandler::PackageVersions(http::Request& req) {
  auto pkgs = apt::ListUpgradable(req.Ctx());
  if (!pkgs) return http::ErrorJSON(500, pkgs.error().Text());
  bool reboot = false;
  // True if any package needs a reboot: three packages with one flagged give reboot_required true
  // and total 3.
  for (const auto& p : *pkgs) reboot = reboot || p.RebootRequired;
  std::optional<std::vector<apt::OsPackage>> list;  // null when nothing is upgradable
  // With nothing upgradable, "packages" is null while "total" still reports 0.
  if (!pkgs->empty()) list = *pkgs;
  return http::Response::JSON(200, json::Object{
                                       {"packages", list},
                                       {"reboot_required", reboot},
                                       {"total", static_cast<int64_t>(pkgs->size())},
                                   }.Encode());
}

http::Response SystemHandler::TriggerUpgrade(http::Request&) {
  auto res = http::Response::JSON(202, json::Object{{"message", kUpgradeMessage}, {"status", "upgrading"}}.Encode());
  // The lambda copies the files and does not capture this, so it does not depend on the handler
  // still existing.
  res.AfterSend = [files = settings_.Files] {
    // Not bound to the request: the job outlives it, and this process.
    if (auto st = apt::TriggerUpgrade(Context::Background(), files); !st)
      log::Error("trigger upgrade failed", {log::Err(st.error())});
    log::Info("local upgrade triggered", {log::String("unit", apt::kUpgradeUnit)});
  };
  return res;
}

http::Response SystemHandler::StartRollingUpgrade(http::Request&) {
  if (!store_) return http::ErrorJSON(503, "cluster not configured");
  // Every start error from the job becomes a 409 with its text, whatever its cause.
  if (auto st = job_.startRollingUpgrade(*store_, mtls_, localNodeID_); !st)
    return http::ErrorJSON(409, st.error().Text());
  return http::Response::JSON(202, json::Object{{"status", "rolling_upgrade_started"}}.Encode());
}

http::Response SystemHandler::RollingUpgradeStatus(http::Request&) {
  // Reads the job's current record on each call and needs no registry, so it also answers in the
  // agent engine.
  return http::Response::JSON(200, rollingupgrade::EncodeRollingStatus(job_.getRollingStatus()));
}

http::Response SystemHandler::ToggleAutoUpdate(http::Request& req) {
  auto in = json::Decode<autoUpdateRequest>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  if (auto st = apt::SetAutoUpdate(in->Enabled, settings_.Files); !st) return http::ErrorJSON(500, st.error().Text());
  return http::Response::JSON(200, json::Object{{"enabled", in->Enabled}}.Encode());
}

http::Response SystemHandler::GetAutoUpdate(http::Request&) {
  // The state is read from the files on each call, not remembered from the last toggle.
  return http::Response::JSON(200, json::Object{{"enabled", apt::AutoUpdateEnabled(settings_.Files)}}.Encode());
}

}  // namespace orvane::handlers
