#pragma once
// Personal settings of a portal mailbox: one row of portal_user_prefs per
// address, created with the column defaults the first time it is read or
// written. 0 and "" mean "inherit the domain or global value".
#include <memory>
#include <string>
#include <string_view>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::portalprefs {

namespace json = platform::json;

// The address is empty or has no "@".
inline const ErrorKind kInvalid{"invalid prefs"};

struct Prefs {
  std::string Email;  // lower case
  double SpamThreshold = 0;
  double RejectThreshold = 0;
  bool GreylistOff = false;
  bool DigestOff = false;
  std::string DigestInterval;
  std::string DigestSendTime;  // "HH:MM"; not interpreted here
  platform::Time CreatedAt;
  platform::Time UpdatedAt;
};

// The columns are NOT NULL with '' defaults, so empty texts are stored as
// they are; the JSON form leaves them out.
inline const auto kPrefsFields = json::Table<Prefs>{"Prefs", {
    {"email", &Prefs::Email, "email"},
    {"spam_threshold", &Prefs::SpamThreshold, "spam_threshold"},
    {"reject_threshold", &Prefs::RejectThreshold, "reject_threshold"},
    {"greylist_off", &Prefs::GreylistOff, "greylist_off"},
    {"digest_off", &Prefs::DigestOff, "digest_off"},
    {"digest_interval", &Prefs::DigestInterval, "digest_interval", json::OmitEmpty},
    {"digest_send_time", &Prefs::DigestSendTime, "digest_send_time", json::OmitEmpty},
    {"created_at", &Prefs::CreatedAt, "created_at", json::ReadOnly},
    {"updated_at", &Prefs::UpdatedAt, "updated_at", json::ReadOnly},
}};
inline const auto& TableOf(const Prefs*) { return kPrefsFields; }

// Both operations trim and lower-case the address first and fail with
// kInvalid when it is empty or has no "@".
class Repo {
 public:
  virtual ~Repo() = default;
  // The mailbox's row; a missing one is created with the defaults.
  virtual Result<Prefs> Get(const Context& ctx, std::string_view email) = 0;
  // Stores the six settings of p for p.Email (creating the row if needed)
  // and returns the stored row.
  virtual Result<Prefs> Update(const Context& ctx, const Prefs& p) = 0;
};

class PGRepo final : public Repo {
 public:
  explicit PGRepo(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}
  Result<Prefs> Get(const Context& ctx, std::string_view email) override;
  Result<Prefs> Update(const Context& ctx, const Prefs& p) override;

 private:
  std::shared_ptr<database::Pool> pool_;
};

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool);

// The trimmed, lower-cased address, or kInvalid.
Result<std::string> normalizeEmail(std::string_view email);

}  // namespace orvane::portalprefs
