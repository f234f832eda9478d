#pragma once
// POST /rspamd/regenerate: rebuilds every generated Rspamd file at once (base
// files and DKIM, mail-configuration fragments, sender maps, content-filter
// Lua) and reports each step's outcome.
#include <memory>

#include "internal/handlers/mailconfig.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/services/mailconfig/config.hpp"

namespace orvane::rspamd {
struct Generator;
}
namespace orvane::mailfilters {
class Repo;
}

namespace orvane::handlers {

namespace http = platform::http;

// ApplyMailConfig of the Rspamd generator as a MailConfigApply (for the
// mail-config PUT). An error drops the names changed before it, as the
// answer reports a failed step as null.
MailConfigApply RspamdApplyMailConfig(std::shared_ptr<const rspamd::Generator> gen);

class RspamdHandler {
 public:
  // mailCfg and filters may be null: those steps are then skipped.
  RspamdHandler(std::shared_ptr<const rspamd::Generator> gen, std::shared_ptr<mailconfig::Repo> mailCfg,
                std::shared_ptr<mailfilters::Repo> filters)
      : gen_(std::move(gen)), mailCfg_(std::move(mailCfg)), filters_(std::move(filters)) {}

  // Adds POST /rspamd/regenerate to g (the "/api/v1" group).
  void Register(http::Group& g);

  // Always 200 with sorted keys: base_error | base_touched + base_reload;
  // mail_config_error | mail_config_changed + mail_config_reload (absent
  // when the record cannot be read); filters_error | filters_changed +
  // filters_reload and content_error | content_changed + content_reload
  // (with a filter repository). Lists are null when empty.
  http::Response Regenerate(http::Request& req);

 private:
  std::shared_ptr<const rspamd::Generator> gen_;
  std::shared_ptr<mailconfig::Repo> mailCfg_;
  std::shared_ptr<mailfilters::Repo> filters_;
};

}  // namespace orvane::handlers
