#pragma once
// /mail/sender-filters and /mail/content-filters: the administrator's sender
// and content rules. Every successful change is audited and then the whole
// rule set of that kind is pushed into Rspamd (sender maps with a reload,
// the content-filter Lua file with a restart); a failed push is only logged.
#include <memory>

#include "internal/platform/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/mailfilters/filters.hpp"

namespace orvane::rspamd {
struct Generator;
}

namespace orvane::handlers {

namespace http = platform::http;

class MailFiltersHandler {
 public:
  // audit and rspamd may be null: that step is then skipped.
  MailFiltersHandler(std::shared_ptr<mailfilters::Repo> repo, std::shared_ptr<audit::Repo> audit,
                     std::shared_ptr<const rspamd::Generator> rspamd)
      : repo_(std::move(repo)), audit_(std::move(audit)), rspamd_(std::move(rspamd)) {}

  // The eight routes on g (the authenticated "/api/v1" group).
  void Register(http::Group& g);

  // 200 {"filters": [...]}; 500 with the database's text.
  http::Response ListSenders(http::Request& req);
  // 201 with the stored filter; 400 decoder or validation text; 500.
  http::Response CreateSender(http::Request& req);
  // 200 with the stored filter; 400 "invalid id", decoder or validation
  // text; 404 "filter not found"; 500.
  http::Response UpdateSender(http::Request& req);
  // 204 without a body; 400 "invalid id"; 404; 500.
  http::Response DeleteSender(http::Request& req);

  http::Response ListContents(http::Request& req);
  http::Response CreateContent(http::Request& req);
  http::Response UpdateContent(http::Request& req);
  http::Response DeleteContent(http::Request& req);

 private:
  void applySenders(const http::Request& req) const;
  void applyContents(const http::Request& req) const;

  std::shared_ptr<mailfilters::Repo> repo_;
  std::shared_ptr<audit::Repo> audit_;
  std::shared_ptr<const rspamd::Generator> rspamd_;
};

// The answer for a filter repository error: 404 for "filter not found", 400
// for "invalid filter: ...", 409 for "filter limit reached: ...", 500
// otherwise; always {"error": <full text>}.
http::Response filterError(const Error& err);

}  // namespace orvane::handlers
