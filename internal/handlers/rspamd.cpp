/*
 * Rebuilds the generated Rspamd files for one route and adapts the generator's mail-config step
 * for the mail-config update. Regenerate runs the base generation, then the mail-config step and
 * the two filter steps when their repositories exist. Each step writes its outcome under its own
 * key prefix into one JSON object, and a failed step does not stop the later ones.
 */
#include "internal/handlers/rspamd.hpp"

#include <string>
#include <vector>

#include "internal/platform/json/object.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/rspamd/generator.hpp"

namespace orvane::handlers {

namespace json = platform::json;
namespace log = platform::log;

namespace {

// An empty list is written as JSON null rather than [], so clients test one case for "nothing".
json::Object::Val listOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return json::Object::Val(v);
}

// "<prefix>_error", or "<prefix>_changed" and "<prefix>_reload".
void addApply(json::Object& body, const std::string& prefix, const rspamd::ApplyResult& r) {
  // An error replaces both other keys: a prefix carries either "_error" or the "_changed" and
  // "_reload" pair, never both.
  if (r.Err) {
    body.Set(prefix + "_error", r.Err->Text());
    return;
  }
  body.Set(prefix + "_changed", listOrNull(r.Changed));
  body.Set(prefix + "_reload", r.Reloaded);
}

}  // namespace

MailConfigApply RspamdApplyMailConfig(std::shared_ptr<const rspamd::Generator> gen) {
  return [gen = std::move(gen)](const Context& ctx, const mailconfig::Config& cfg) -> Result<MailConfigApplied> {
    auto res = gen->ApplyMailConfig(ctx, cfg);
    // Only the error is passed on, and res.Changed is dropped.
    if (res.Err) return Fail(*res.Err);
    return MailConfigApplied{std::move(res.Changed), res.Reloaded};
  };
}

void RspamdHandler::Register(http::Group& g) {
  g.POST("/rspamd/regenerate", [this](http::Request& req) { return Regenerate(req); });
}

http::Response RspamdHandler::Regenerate(http::Request& req) {
  const Context& ctx = req.Ctx();
  json::Object body;

  // Each step runs whatever became of the one before.
  if (auto base = gen_->Generate(ctx); !base) {
    body.Set("base_error", base.error().Text());
  } else {
    body.Set("base_touched", listOrNull(base->Touched));
    body.Set("base_reload", base->Reloaded);
  }

  if (mailCfg_) {
    auto cfg = mailCfg_->Get(ctx);
    // A read failure is only logged, so the mail_config keys are then absent and the answer stays
    // 200.
    if (!cfg) {
      log::Warn("rspamd regenerate: mail_config read failed", {log::Err(cfg.error())});
    } else {
      addApply(body, "mail_config", gen_->ApplyMailConfig(ctx, *cfg));
    }
  }

  if (filters_) {
    addApply(body, "filters", gen_->ApplySenderFilters(ctx, *filters_));
    // Runs even when the sender-filter step failed; both steps read the same repository.
    addApply(body, "content", gen_->ApplyContentFilters(ctx, *filters_));
  }
  return http::Response::JSON(200, body.Encode());
}

}  // namespace orvane::handlers
