#pragma once
// Portal aliases: a mailbox owner asks to see the quarantine of a further
// address; the request counts only once the owner of that address clicks
// the confirmation link mailed to it. Rows live in portal_digest_aliases,
// both addresses trimmed and lower-case.
//
// Confirmation tokens are 32 random bytes in unpadded URL-safe base64. Only
// their SHA-256 (64 lower-case hex digits) is stored, so the table never
// holds a usable link; a confirmation hashes the offered token to find it.
// A link confirms for kTokenTTL after it was mailed.
#include <chrono>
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

namespace orvane::portalaliases {

namespace json = platform::json;

inline const ErrorKind kNotFound{"alias not found"};
// Carried by "invalid alias: <reason>".
inline const ErrorKind kInvalid{"invalid alias"};
inline const ErrorKind kSameAddress{"alias and primary cannot be the same address"};
// The primary already has as many aliases as it may (409 in the portal); the
// text reads "alias limit reached: at most <n> aliases per user".
inline const ErrorKind kLimitReached{"alias limit reached"};

// How long a confirmation link works after the request that mailed it.
inline constexpr std::chrono::hours kTokenTTL{24 * 7};

// The token is never part of the record.
struct Alias {
  int64_t ID = 0;
  std::string PrimaryEmail;  // the portal user who asked
  std::string AliasEmail;    // the address whose quarantine is shared
  bool Confirmed = false;
  std::optional<platform::Time> ConfirmedAt;
  platform::Time CreatedAt;
};

inline const auto kAliasFields = json::Table<Alias>{"Alias", {
    {"id", &Alias::ID, "id", json::ReadOnly},
    {"primary_email", &Alias::PrimaryEmail, "primary_email"},
    {"alias_email", &Alias::AliasEmail, "alias_email"},
    {"confirmed", &Alias::Confirmed, "confirmed"},
    {"confirmed_at", &Alias::ConfirmedAt, "confirmed_at", json::OmitEmpty},
    {"created_at", &Alias::CreatedAt, "created_at", json::ReadOnly},
}};
inline const auto& TableOf(const Alias*) { return kAliasFields; }

// A stored request and the raw token for its confirmation link.
struct Created {
  Alias Stored;
  std::string Token;
};

class Repo {
 public:
  virtual ~Repo() = default;
  // Every alias of the primary (trimmed, lower-cased; blank gives an empty
  // list without a query), confirmed or not, ordered by alias_email.
  virtual Result<std::vector<Alias>> ListByPrimary(const Context& ctx, std::string_view primary) = 0;
  // The lower-cased alias addresses of the primary's confirmed aliases, in
  // the order they were requested first.
  virtual Result<std::vector<std::string>> ConfirmedAliases(const Context& ctx, std::string_view primary) = 0;
  // Stores a pending request with a new token; asking again for a known
  // pair makes it pending again with the new token. Errors: "invalid alias:
  // primary missing", "invalid alias: alias must look like an email
  // address", "invalid alias: alias must be exactly one address ...",
  // kSameAddress, and kLimitReached when the primary already has
  // maxPerPrimary other aliases (pending ones count).
  virtual Result<Created> Create(const Context& ctx, std::string_view primary, std::string_view alias,
                                 int64_t maxPerPrimary) = 0;
  // Deletes the primary's alias with this id; kNotFound when there is none.
  virtual Status Delete(const Context& ctx, int64_t id, std::string_view primary) = 0;
  // The pending alias the token (trimmed) would confirm, without spending
  // it; kNotFound for an empty, unknown, spent or expired token.
  virtual Result<Alias> Pending(const Context& ctx, std::string_view token) = 0;
  // Confirms the pending alias of the token (trimmed) and spends the token;
  // kNotFound for an empty, unknown, spent or expired token.
  virtual Result<Alias> Confirm(const Context& ctx, std::string_view token) = 0;
};

class PGRepo final : public Repo {
 public:
  explicit PGRepo(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}
  Result<std::vector<Alias>> ListByPrimary(const Context& ctx, std::string_view primary) override;
  Result<std::vector<std::string>> ConfirmedAliases(const Context& ctx, std::string_view primary) override;
  Result<Created> Create(const Context& ctx, std::string_view primary, std::string_view alias,
                         int64_t maxPerPrimary) override;
  Status Delete(const Context& ctx, int64_t id, std::string_view primary) override;
  Result<Alias> Pending(const Context& ctx, std::string_view token) override;
  Result<Alias> Confirm(const Context& ctx, std::string_view token) override;

 private:
  std::shared_ptr<database::Pool> pool_;
};

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool);

// A new confirmation token: 32 random bytes, URL-safe base64, no padding.
Result<std::string> newToken();
// The stored form of a token.
std::string hashToken(std::string_view token);

// Whether s is exactly one plain addr-spec "local@domain": a dot-atom local
// part and a host name of at least two labels, ASCII only. Lists, display
// names, groups, comments, angle brackets, quoted local parts and domain
// literals are all refused, so sendmail -t can never read more than this
// one recipient from the To header.
bool isAddrSpec(std::string_view s);

// Sends the confirmation mail for an alias request to the alias address.
struct Mailer {
  std::string From{};         // sender; empty means the bare word "noreply"
  std::string PortalBase{};   // base URL of the links; trailing "/" ignored
  std::string SendmailBin{};  // empty: "sendmail" from PATH

  // Fails with "portal base URL not configured" before anything is sent
  // when PortalBase is empty, else as platform::mail::Sendmail does.
  Status SendConfirmation(const Context& ctx, std::string_view primary, std::string_view alias,
                          std::string_view token) const;
};

// The link of the confirmation mail.
std::string ConfirmLink(std::string_view portalBase, std::string_view token);
// The HTML body of the confirmation mail.
std::string confirmationBody(std::string_view primary, std::string_view alias, std::string_view link);

}  // namespace orvane::portalaliases
