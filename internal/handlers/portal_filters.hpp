#pragma once
// The signed-in portal user's own sender and content rules. user_email is
// always the user's address and domain_id is always dropped, whatever the
// body says. The portal stores rules only; they reach Rspamd with the next
// administrator change or regenerate.
#include <cstdint>
#include <memory>

#include "internal/handlers/portal.hpp"
#include "internal/services/mailfilters/filters.hpp"

namespace orvane::handlers {

class PortalFiltersHandler {
 public:
  struct Deps {
    std::shared_ptr<mailfilters::Repo> Filters{};
    std::shared_ptr<audit::Repo> Audit{};     // null: nothing is audited
    const session::Signer* Signer = nullptr;  // the portal signer; must outlive the handler
    int64_t MaxFilters = PortalLimits{}.MaxFilters;  // sender and content rules together
  };
  explicit PortalFiltersHandler(Deps deps);

  // The /portal/sender-filters and /portal/content-filters routes behind the
  // session check, on the engine's root group g. The handler must outlive
  // the engine.
  void Register(http::Group& g);

  http::Response ListSenderFilters(http::Request& req);
  http::Response CreateSenderFilter(http::Request& req);
  http::Response UpdateSenderFilter(http::Request& req);
  http::Response DeleteSenderFilter(http::Request& req);
  http::Response ListContentFilters(http::Request& req);
  http::Response CreateContentFilter(http::Request& req);
  http::Response UpdateContentFilter(http::Request& req);
  http::Response DeleteContentFilter(http::Request& req);

 private:
  void auditAs(const http::Request& req, const std::string& user, std::string action, std::string subject,
               platform::json::RawJSON detail) const {
    portalAudit(audit_.get(), req.Ctx(), user, std::move(action), std::move(subject), std::move(detail));
  }

  std::shared_ptr<mailfilters::Repo> filters_;
  std::shared_ptr<audit::Repo> audit_;
  const session::Signer* signer_;
  int64_t maxFilters_;
};

}  // namespace orvane::handlers
