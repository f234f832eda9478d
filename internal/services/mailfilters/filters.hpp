#pragma once
// Sender and content filter rules: the two records with their field tables,
// their validation and the repository over `mail_sender_filters` and
// `mail_content_filters`. Administrators and portal users share all of it;
// the Rspamd generator turns the stored rules into maps and a Lua file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::mailfilters {

namespace json = platform::json;

// Fixed errors: 404 and 400 in the handlers. Every validation error carries
// kInvalid and reads "invalid filter: <reason>".
inline const ErrorKind kNotFound{"filter not found"};
inline const ErrorKind kInvalid{"invalid filter"};
// A mailbox already owns as many rules as it may (409 in the portal); the
// text reads "filter limit reached: at most <n> filters per user".
inline const ErrorKind kLimitReached{"filter limit reached"};

// A sender allow or deny rule: global (no domain, no user), per domain or
// per user (never both).
struct SenderFilter {
  int64_t ID = 0;
  std::optional<int64_t> DomainID;
  std::string UserEmail;  // NULL when empty
  std::string ListType;   // whitelist, blacklist
  std::string MatchType;  // sender, sender_domain, ip
  std::string Value;
  std::string Action;       // accept, reject, quarantine, tag, greylist
  std::string Description;  // NULL when empty
  bool Active = false;
  platform::Time CreatedAt;
  platform::Time UpdatedAt;
};

inline const auto kSenderFilterFields = json::Table<SenderFilter>{"SenderFilter", {
    {"id", &SenderFilter::ID, "id", json::ReadOnly},
    {"domain_id", &SenderFilter::DomainID, "domain_id", json::OmitEmpty},
    {"user_email", &SenderFilter::UserEmail, "user_email", json::OmitEmpty | json::NullWhenEmpty},
    {"list_type", &SenderFilter::ListType, "list_type"},
    {"match_type", &SenderFilter::MatchType, "match_type"},
    {"value", &SenderFilter::Value, "value"},
    {"action", &SenderFilter::Action, "action"},
    {"description", &SenderFilter::Description, "description", json::OmitEmpty | json::NullWhenEmpty},
    {"active", &SenderFilter::Active, "active"},
    {"created_at", &SenderFilter::CreatedAt, "created_at", json::ReadOnly},
    {"updated_at", &SenderFilter::UpdatedAt, "updated_at", json::ReadOnly},
}};
inline const auto& TableOf(const SenderFilter*) { return kSenderFilterFields; }

// A rule on message content, ordered by Priority (lower first).
struct ContentFilter {
  int64_t ID = 0;
  std::string Scope;  // global, domain, user
  std::optional<int64_t> DomainID;
  std::string UserEmail;   // NULL when empty
  std::string FilterType;  // body_keyword, subject_keyword, attachment_type,
                           // attachment_name, header_match, sender
  std::string MatchMode;   // contains, exact, regex
  std::string Pattern;
  std::string Action;       // accept, reject, quarantine, discard, add_header
  std::string HeaderName;   // NULL when empty
  std::string HeaderValue;  // NULL when empty
  int Priority = 0;
  std::string Description;  // NULL when empty
  bool Active = false;
  platform::Time CreatedAt;
  platform::Time UpdatedAt;
};

inline const auto kContentFilterFields = json::Table<ContentFilter>{"ContentFilter", {
    {"id", &ContentFilter::ID, "id", json::ReadOnly},
    {"scope", &ContentFilter::Scope, "scope"},
    {"domain_id", &ContentFilter::DomainID, "domain_id", json::OmitEmpty},
    {"user_email", &ContentFilter::UserEmail, "user_email", json::OmitEmpty | json::NullWhenEmpty},
    {"filter_type", &ContentFilter::FilterType, "filter_type"},
    {"match_mode", &ContentFilter::MatchMode, "match_mode"},
    {"pattern", &ContentFilter::Pattern, "pattern"},
    {"action", &ContentFilter::Action, "action"},
    {"header_name", &ContentFilter::HeaderName, "header_name", json::OmitEmpty | json::NullWhenEmpty},
    {"header_value", &ContentFilter::HeaderValue, "header_value", json::OmitEmpty | json::NullWhenEmpty},
    {"priority", &ContentFilter::Priority, "priority"},
    {"description", &ContentFilter::Description, "description", json::OmitEmpty | json::NullWhenEmpty},
    {"active", &ContentFilter::Active, "active"},
    {"created_at", &ContentFilter::CreatedAt, "created_at", json::ReadOnly},
    {"updated_at", &ContentFilter::UpdatedAt, "updated_at", json::ReadOnly},
}};
inline const auto& TableOf(const ContentFilter*) { return kContentFilterFields; }

// -- Validation ----------------------------------------------------------------
// Both check in a fixed order, stop at the first failure and normalise the
// record in place (trimmed value/pattern, lower-cased user address, default
// action, match mode and priority, scope-dependent domain and user); the
// normalised record is what gets stored.

Status ValidateSender(SenderFilter& f);
Status ValidateContent(ContentFilter& f);

// An IPv4 address in dotted-decimal form, an IPv6 address without zone, or
// either followed by "/" and a prefix length within the family's size (host
// bits may be set).
bool isIPOrCIDR(std::string_view v);

// -- Repository ------------------------------------------------------------------
// Lists are never null. Reads give NULL text columns as "". ID, CreatedAt
// and UpdatedAt of an input record are ignored; an update replaces every
// writable column. Database errors come back unchanged.
class Repo {
 public:
  virtual ~Repo() = default;

  // Ordered by domain_id, user_email (NULLs first), list_type, match_type, value.
  virtual Result<std::vector<SenderFilter>> ListSenders(const Context& ctx) = 0;
  // The rules owned by one mailbox (trimmed, lower-cased; blank gives an
  // empty list without a query), ordered by list_type, match_type, value.
  virtual Result<std::vector<SenderFilter>> ListSendersForUser(const Context& ctx, std::string_view email) = 0;
  virtual Result<SenderFilter> GetSender(const Context& ctx, int64_t id) = 0;
  virtual Result<SenderFilter> CreateSender(const Context& ctx, SenderFilter f) = 0;
  virtual Result<SenderFilter> UpdateSender(const Context& ctx, int64_t id, SenderFilter f) = 0;
  virtual Status DeleteSender(const Context& ctx, int64_t id) = 0;
  // CreateSender for a rule of f.UserEmail, refused with kLimitReached when
  // that mailbox already owns maxPerUser rules (sender and content rules
  // together). Count and insert are one step for each mailbox.
  virtual Result<SenderFilter> CreateUserSender(const Context& ctx, SenderFilter f, int64_t maxPerUser) = 0;

  // Ordered by priority, scope, domain_id (NULLs first), filter_type.
  virtual Result<std::vector<ContentFilter>> ListContents(const Context& ctx) = 0;
  // Scope "user" rules of one mailbox, ordered by priority, filter_type.
  virtual Result<std::vector<ContentFilter>> ListContentsForUser(const Context& ctx, std::string_view email) = 0;
  virtual Result<ContentFilter> GetContent(const Context& ctx, int64_t id) = 0;
  virtual Result<ContentFilter> CreateContent(const Context& ctx, ContentFilter f) = 0;
  virtual Result<ContentFilter> UpdateContent(const Context& ctx, int64_t id, ContentFilter f) = 0;
  virtual Status DeleteContent(const Context& ctx, int64_t id) = 0;
  // CreateContent under the same per-mailbox limit as CreateUserSender.
  virtual Result<ContentFilter> CreateUserContent(const Context& ctx, ContentFilter f, int64_t maxPerUser) = 0;
};

class PGRepo final : public Repo {
 public:
  explicit PGRepo(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  Result<std::vector<SenderFilter>> ListSenders(const Context& ctx) override;
  Result<std::vector<SenderFilter>> ListSendersForUser(const Context& ctx, std::string_view email) override;
  Result<SenderFilter> GetSender(const Context& ctx, int64_t id) override;
  Result<SenderFilter> CreateSender(const Context& ctx, SenderFilter f) override;
  Result<SenderFilter> UpdateSender(const Context& ctx, int64_t id, SenderFilter f) override;
  Status DeleteSender(const Context& ctx, int64_t id) override;
  Result<SenderFilter> CreateUserSender(const Context& ctx, SenderFilter f, int64_t maxPerUser) override;

  Result<std::vector<ContentFilter>> ListContents(const Context& ctx) override;
  Result<std::vector<ContentFilter>> ListContentsForUser(const Context& ctx, std::string_view email) override;
  Result<ContentFilter> GetContent(const Context& ctx, int64_t id) override;
  Result<ContentFilter> CreateContent(const Context& ctx, ContentFilter f) override;
  Result<ContentFilter> UpdateContent(const Context& ctx, int64_t id, ContentFilter f) override;
  Status DeleteContent(const Context& ctx, int64_t id) override;
  Result<ContentFilter> CreateUserContent(const Context& ctx, ContentFilter f, int64_t maxPerUser) override;

 private:
  std::shared_ptr<database::Pool> pool_;
};

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool);

}  // namespace orvane::mailfilters
