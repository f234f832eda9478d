#pragma once
// The file-backed first-run state: <Dir>/setup.json. Read anew on every call
// (no cache, no lock); written through a ".tmp" sibling and a rename, so a
// reader sees the old file or the new one.
#include <string>
#include <string_view>

#include "internal/platform/errors.hpp"
#include "internal/platform/rules.hpp"
#include "internal/services/setup/state.hpp"

namespace orvane::setup {

inline const ErrorKind kDifferentAdmin{"setup already completed under a different admin email"};
inline const ErrorKind kPasswordTooShort{"admin_password must be at least 12 characters"};

inline constexpr std::string_view kDefaultDir = "/var/lib/orvane";
inline constexpr std::string_view kStateFile = "setup.json";
inline constexpr size_t kMinPasswordBytes = 12;

struct Store {
  std::string Dir;

  // <Dir>/setup.json
  std::string Path() const;
  // A missing file is the empty state; other read errors are returned as
  // they are; bad JSON is "parse setup state: <cause>".
  Result<State> Load() const;
  // Creates Dir (0700), writes setup.json.tmp (0600), renames it over
  // setup.json. Run as root, the file gets Dir's owner and group, so the
  // service account reads what an administrator wrote.
  Status Save(const State& st) const;
  // Validates the input, refuses a different administrator once setup is
  // complete, hashes the password and saves the whole new state.
  Result<State> Complete(std::string_view adminEmail, std::string_view password,
                         std::string_view fqdn, std::string_view acmeEmail,
                         std::string_view firstMailDomain) const;
};

// The completion request's field rules (POST /api/v1/setup/complete and
// orvane-ctl setup check the same): admin_email and acme_email required and
// e-mail shaped, admin_password required and at least kMinPasswordBytes
// characters, fqdn required.
const platform::RuleTable<Request>& RequestRules();
// Ok, or an error whose text is the rule lines of RequestRules.
Status CheckRequest(const Request& in);

// The state as written to disk: two-space indented JSON, no final newline.
std::string encodeState(const State& st);

}  // namespace orvane::setup
