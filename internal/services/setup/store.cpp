/*
 * Keeps the first-run setup state in one JSON file and holds the rules for the completion request.
 * Load and Save each go straight to the file. Complete chains them: it validates its arguments,
 * loads the current state to guard the administrator, hashes the password, then saves a fresh
 * State that replaces every field. CheckRequest applies RequestRules for callers that validate a
 * whole Request.
 */
#include "internal/services/setup/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/setup/password.hpp"
#include "internal/services/setup/validate.hpp"

namespace orvane::setup {

namespace {

namespace fs = platform::fs;
namespace json = platform::json;

}  // namespace

// Built once, on first call; FirstMailDomain has no rule, so it may be empty or anything.
const platform::RuleTable<Request>& RequestRules() {
  static const platform::RuleTable<Request> table{"Request", {
      {"AdminEmail", &Request::AdminEmail, {platform::Required(), platform::Email()}},
      {"AdminPassword", &Request::AdminPassword, {platform::Required(), platform::Min(kMinPasswordBytes)}},
      {"FQDN", &Request::FQDN, {platform::Required()}},
      {"ACMEEmail", &Request::ACMEEmail, {platform::Required(), platform::Email()}},
  }};
  return table;
}

Status CheckRequest(const Request& in) {
  if (auto lines = platform::Validate(in, RequestRules()); !lines.empty()) return Fail(Error(std::move(lines)));
  return Ok();
}

std::string encodeState(const State& st) { return json::Indent(json::Encode(st)); }

std::string Store::Path() const {
  // Examples: Dir "" gives "setup.json" in the working folder, and "/var/lib/orvane/" gives
  // "/var/lib/orvane/setup.json".
  if (Dir.empty()) return std::string(kStateFile);
  if (Dir.ends_with('/')) return Dir + std::string(kStateFile);
  return Dir + "/" + std::string(kStateFile);
}

Result<State> Store::Load() const {
  auto raw = fs::ReadFile(Path());
  if (!raw) {
    // A missing file yields State{} with Completed false, which lets Complete run on a fresh
    // install.
    if (raw.error().Is(fs::kNotExist)) return State{};
    return Fail(raw.error());
  }
  auto st = json::Decode<State>(*raw);
  if (!st) return Fail(st.error().Wrap("parse setup state"));
  return st;
}

Status Store::Save(const State& st) const {
  const std::string dir = Dir.empty() ? "." : Dir;
  if (auto made = fs::MkdirAll(dir, 0700); !made) return made;
  struct stat d {};
  // The owner is passed only when running as root; if stat fails, the file keeps the writer's
  // owner.
  if (::geteuid() == 0 && ::stat(dir.c_str(), &d) == 0) {
    return fs::AtomicWrite(Path(), encodeState(st), 0600, fs::Owner{d.st_uid, d.st_gid});
  }
  return fs::AtomicWrite(Path(), encodeState(st), 0600);
}

Result<State> Store::Complete(std::string_view adminEmail, std::string_view password,
                              std::string_view fqdn, std::string_view acmeEmail,
                              std::string_view firstMailDomain) const {
  // The cheap checks run before Load and the slow bcrypt hash, so bad input fails fast.
  if (auto a = parseAddress(adminEmail); !a) return Fail(a.error().Wrap("invalid admin_email"));
  if (auto a = parseAddress(acmeEmail); !a) return Fail(a.error().Wrap("invalid acme_email"));
  if (!looksLikeFQDN(fqdn))
    return Failf("fqdn {} does not look like a fully-qualified hostname", Quote(fqdn));
  if (password.size() < kMinPasswordBytes) return Fail(kPasswordTooShort);

  // A Load error, unparsable JSON included, stops completion rather than being taken as a fresh
  // install.
  auto cur = Load();
  if (!cur) return Fail(cur.error());
  // The same administrator may run setup again (it replaces everything);
  // nobody else may take the installation over.
  if (cur->Completed && !cur->AdminEmail.empty() && !EqualFoldASCII(cur->AdminEmail, adminEmail))
    return Fail(kDifferentAdmin);

  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error().Wrap("hash admin password"));

  State next;
  // Values are stored trimmed and the e-mails lower-cased; FirstMailDomain is only trimmed, never
  // validated.
  next.AdminEmail = LowerASCII(TrimSpace(adminEmail));
  next.AdminPasswordHash = std::move(*hash);
  next.FQDN = TrimSpace(fqdn);
  next.ACMEEmail = LowerASCII(TrimSpace(acmeEmail));
  next.FirstMailDomain = TrimSpace(firstMailDomain);
  next.Completed = true;
  next.CompletedAt = platform::Time::Now();
  // If Save fails, the error is returned and no state is.
  if (auto st = Save(next); !st) return Fail(st.error());
  return next;
}

}  // namespace orvane::setup
