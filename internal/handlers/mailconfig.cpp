/*
 * Serves GET and PUT for the global mail configuration. A PUT decodes the whole new record,
 * validates it and stores it. The stored copy then goes to the optional Postfix and Rspamd apply
 * functions, in that order. Their reports are folded into one JSON answer, which is audited and
 * returned. An apply failure is only logged and never turns the answer into an error.
 */
#include "internal/handlers/mailconfig.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "internal/handlers/actor.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/postfix/generator.hpp"

namespace orvane::handlers {

namespace json = platform::json;
namespace log = platform::log;

namespace {

// Runs one apply step. A failure is only logged: the stored record stands
// and the answer shows nothing changed and no reload.
MailConfigApplied applyStep(const MailConfigApply& apply, std::string_view failMsg, const Context& ctx,
                            const mailconfig::Config& cfg) {
  // An empty function means the service is not wired. The default result reads as no change and no
  // reload.
  if (!apply) return {};
  auto res = apply(ctx, cfg);
  if (!res) {
    log::Warn(failMsg, {log::Err(res.error())});
    return {};
  }
  return std::move(*res);
}

// null when nothing changed.
std::optional<std::vector<std::string>> changedList(std::vector<std::string> v) {
  // An empty list becomes null in the answer, so a null "postfix_changed" covers three cases:
  // nothing changed, the step failed, or the step was skipped.
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

MailConfigApply PostfixApplyMainCf(std::shared_ptr<const postfix::Generator> gen) {
  // The generator is captured by shared pointer, so it lives as long as the returned function
  // does.
  return [gen = std::move(gen)](const Context& ctx, const mailconfig::Config& cfg) -> Result<MailConfigApplied> {
    auto res = gen->ApplyMainCf(ctx, cfg);
    if (res.Err) return Fail(*res.Err);
    return MailConfigApplied{std::move(res.Changed), res.Reloaded};
  };
}

void MailConfigHandler::Register(http::Group& g) {
  g.GET("/mail-config", [this](http::Request& r) { return Get(r); });
  g.PUT("/mail-config", [this](http::Request& r) { return Update(r); });
}

http::Response MailConfigHandler::Get(http::Request& req) {
  auto cfg = repo_->Get(req.Ctx());
  if (!cfg) return http::ErrorJSON(500, cfg.error().Text());
  return http::Response::JSON(200, json::Encode(*cfg));
}

http::Response MailConfigHandler::Update(http::Request& req) {
  auto in = json::Decode<mailconfig::Config>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  if (auto st = mailconfig::Validate(*in); !st) return http::ErrorJSON(400, st.error().Text());
  auto stored = repo_->Update(req.Ctx(), *in);
  if (!stored) return http::ErrorJSON(500, stored.error().Text());

  // Postfix first, then Rspamd.
  auto pf = applyStep(postfix_, "mail_config apply: main.cf failed", req.Ctx(), *stored);
  // Rspamd runs even when the Postfix step failed. Both steps get the record as the repository
  // returned it, not the raw body.
  auto rs = applyStep(rspamd_, "mail_config apply: rspamd failed", req.Ctx(), *stored);

  json::Object answer{
      {"config", *stored},
      {"postfix_changed", changedList(std::move(pf.Changed))},
      {"postfix_reload", pf.Reload},
      {"rspamd_changed", changedList(std::move(rs.Changed))},
      {"rspamd_reload", rs.Reload},
  };
  if (audit_) writeAudit(*audit_, req, "mail_config.update", "global", audit::MustMarshalDetail(answer));
  return http::Response::JSON(200, answer.Encode());
}

}  // namespace orvane::handlers
