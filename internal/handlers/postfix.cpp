/*
 * Runs the Postfix generator and, when a mail configuration repository was given, re-applies
 * main.cf from the stored configuration, then reports both outcomes in one JSON answer. Only a
 * failed Generate turns into a 500; a failed configuration read or main.cf apply is logged and
 * leaves that step's fields null and false.
 */
#include "internal/handlers/postfix.hpp"

#include <string>
#include <vector>

#include "internal/platform/json/object.hpp"
#include "internal/platform/log/log.hpp"

namespace orvane::handlers {

namespace json = platform::json;
namespace log = platform::log;

namespace {

json::Object::Val listOrNull(const std::vector<std::string>& v) {
  // An empty list is sent as JSON null rather than [], so the answer's "main_cf_changed" and
  // "touched" are null when nothing changed.
  if (v.empty()) return nullptr;
  return json::Object::Val(v);
}

}  // namespace

void PostfixHandler::Register(http::Group& g) {
  g.POST("/postfix/regenerate", [this](http::Request& req) { return Regenerate(req); });
}

http::Response PostfixHandler::Regenerate(http::Request& req) {
  auto res = gen_->Generate(req.Ctx());
  if (!res) return http::ErrorJSON(500, res.error().Text());

  // These defaults stand when config_ is null, the read fails or the apply fails.
  std::vector<std::string> changed;
  bool mainCfReload = false;
  if (config_) {
    auto cfg = config_->Get(req.Ctx());
    if (!cfg) {
      log::Warn("postfix regenerate: mail_config read failed", {log::Err(cfg.error())});
    } else {
      auto applied = gen_->ApplyMainCf(req.Ctx(), *cfg);
      if (applied.Err) {
        log::Warn("postfix regenerate: main.cf apply failed", {log::Err(*applied.Err)});
      } else {
        changed = std::move(applied.Changed);
        mainCfReload = applied.Reloaded;
      }
    }
  }

  json::Object body{
      {"dir", res->Dir},
      {"main_cf_changed", listOrNull(changed)},
      {"main_cf_reload", mainCfReload},
      {"reloaded", res->Reloaded},
      {"touched", listOrNull(res->Touched)},
  };
  return http::Response::JSON(200, body.Encode());
}

}  // namespace orvane::handlers
