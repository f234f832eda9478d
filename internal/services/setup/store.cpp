#include "internal/services/setup/store.hpp"

#include <utility>

#include "internal/platform/fs/fs.hpp"
#include "internal/services/setup/password.hpp"
#include "internal/services/setup/validate.hpp"

namespace orvane::setup {

namespace {

namespace fs = platform::fs;
namespace json = platform::json;

// Re-indents compact JSON (as the writer produces it: no white space outside
// strings) with two spaces per level; empty objects and arrays stay "{}"/"[]".
std::string indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false, escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out.push_back(c);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string encodeState(const State& st) { return indent(json::Encode(st)); }

std::string Store::Path() const {
  if (Dir.empty()) return std::string(kStateFile);
  if (Dir.ends_with('/')) return Dir + std::string(kStateFile);
  return Dir + "/" + std::string(kStateFile);
}

Result<State> Store::Load() const {
  auto raw = fs::ReadFile(Path());
  if (!raw) {
    if (raw.error().Is(fs::kNotExist)) return State{};
    return Fail(raw.error());
  }
  auto st = json::Decode<State>(*raw);
  if (!st) return Fail(st.error().Wrap("parse setup state"));
  return st;
}

Status Store::Save(const State& st) const {
  if (auto made = fs::MkdirAll(Dir.empty() ? "." : Dir, 0700); !made) return made;
  return fs::AtomicWrite(Path(), encodeState(st), 0600);
}

Result<State> Store::Complete(std::string_view adminEmail, std::string_view password,
                              std::string_view fqdn, std::string_view acmeEmail,
                              std::string_view firstMailDomain) const {
  if (auto a = parseAddress(adminEmail); !a) return Fail(a.error().Wrap("invalid admin_email"));
  if (auto a = parseAddress(acmeEmail); !a) return Fail(a.error().Wrap("invalid acme_email"));
  if (!looksLikeFQDN(fqdn))
    return Failf("fqdn {} does not look like a fully-qualified hostname", Quote(fqdn));
  if (password.size() < kMinPasswordBytes) return Fail(kPasswordTooShort);

  auto cur = Load();
  if (!cur) return Fail(cur.error());
  // The same administrator may run setup again (it replaces everything);
  // nobody else may take the installation over.
  if (cur->Completed && !cur->AdminEmail.empty() && !equalFoldASCII(cur->AdminEmail, adminEmail))
    return Fail(kDifferentAdmin);

  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error().Wrap("hash admin password"));

  State next;
  next.AdminEmail = lowerASCII(trimSpace(adminEmail));
  next.AdminPasswordHash = std::move(*hash);
  next.FQDN = trimSpace(fqdn);
  next.ACMEEmail = lowerASCII(trimSpace(acmeEmail));
  next.FirstMailDomain = trimSpace(firstMailDomain);
  next.Completed = true;
  next.CompletedAt = platform::Time::Now();
  if (auto st = Save(next); !st) return Fail(st.error());
  return next;
}

}  // namespace orvane::setup
