#pragma once
// /mail-config: the global mail policy. A PUT replaces the whole record and
// pushes it into Postfix (main.cf) and Rspamd (policy fragments).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/mailconfig/config.hpp"

namespace orvane::postfix {
struct Generator;
}

namespace orvane::handlers {

namespace http = platform::http;

// What pushing the record into one service did: the settings or files it
// changed (empty when none) and whether the service was reloaded.
struct MailConfigApplied {
  std::vector<std::string> Changed;
  bool Reload = false;
};

// Pushes the stored record into one service: ApplyMainCf of the Postfix
// generator, ApplyMailConfig of the Rspamd generator.
using MailConfigApply =
    std::function<Result<MailConfigApplied>(const Context& ctx, const mailconfig::Config& cfg)>;

// ApplyMainCf of the Postfix generator as a MailConfigApply. An error drops
// the names changed before it, as the answer reports a failed step as null.
MailConfigApply PostfixApplyMainCf(std::shared_ptr<const postfix::Generator> gen);

class MailConfigHandler {
 public:
  // audit, postfix and rspamd may be empty: that step is then skipped.
  MailConfigHandler(std::shared_ptr<mailconfig::Repo> repo, std::shared_ptr<audit::Repo> audit,
                    MailConfigApply postfix, MailConfigApply rspamd = {})
      : repo_(std::move(repo)), audit_(std::move(audit)), postfix_(std::move(postfix)),
        rspamd_(std::move(rspamd)) {}

  // GET and PUT /mail-config on g (the "/api/v1" group).
  void Register(http::Group& g);

  // 200 with the record; 500 with the database's text.
  http::Response Get(http::Request& req);
  // 200 {"config", "postfix_changed", "postfix_reload", "rspamd_changed",
  // "rspamd_reload"}; 400 decoder text; 500 database text.
  http::Response Update(http::Request& req);

 private:
  std::shared_ptr<mailconfig::Repo> repo_;
  std::shared_ptr<audit::Repo> audit_;
  MailConfigApply postfix_;
  MailConfigApply rspamd_;
};

}  // namespace orvane::handlers
