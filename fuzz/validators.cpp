// Input checks: domain names, sender and content filter rules, IP/CIDR
// values, and the setup form's addresses and host name. The first byte
// picks the check; structured inputs are split on '\x1f'.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/handlers/binding.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "internal/services/setup/validate.hpp"

namespace {

using namespace orvane;
namespace json = platform::json;

// Splits the input on '\x1f' into exactly n fields. The first n-1 separators cut fields, the last
// field keeps any separators left over, and missing fields come out empty. Example with n=3:
// "a\x1fb" gives {"a","b",""}, and "a\x1fb\x1fc\x1fd" gives {"a","b","c\x1fd"}.
std::vector<std::string> split(std::string_view in, size_t n) {
  std::vector<std::string> out;
  // Stops one field short of n, so whatever follows the last cut always becomes the final field.
  while (out.size() + 1 < n) {
    const size_t sep = in.find('\x1f');
    if (sep == std::string_view::npos) break;
    out.emplace_back(in.substr(0, sep));
    in.remove_prefix(sep + 1);
  }
  out.emplace_back(in);
  // Only pads with empty strings; it never drops fields, since out holds at most n entries here.
  out.resize(n);
  return out;
}

// Bytes 0x80 and above do not count as control characters here.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool isOneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// A refused name must carry kInvalidName and its message prefix. An accepted name must have the
// shape listed below and come back unchanged from a second normalizeName.
void checkDomainName(std::string_view in) {
  auto name = domains::normalizeName(in);
  if (!name) {
    FUZZ_CHECK(name.error().Is(domains::kInvalidName));
    FUZZ_CHECK(name.error().Text().starts_with("invalid domain name: "));
    return;
  }
  // What gets into map files and Lua: dotted labels of a-z, digits and
  // inner hyphens (non-ASCII only as Unicode digits, valid UTF-8).
  FUZZ_CHECK(!name->empty() && name->size() <= 253 && name->find('.') != std::string::npos);
  FUZZ_CHECK(fuzz::IsUTF8(*name));
  FUZZ_CHECK(name->front() != '.' && name->back() != '.' && name->find("..") == std::string::npos);
  for (unsigned char c : *name)
    FUZZ_CHECK(c >= 0x80 || c == '.' || c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  auto again = domains::normalizeName(*name);
  FUZZ_CHECK(again.has_value() && *again == *name);
}

void checkSender(std::string_view in) {
  auto v = split(in, 6);
  mailfilters::SenderFilter f;
  // DomainID is the field's length, so a non-empty field gives a positive id ("abc" gives 3). An
  // empty field leaves DomainID as constructed.
  if (!v[0].empty()) f.DomainID = static_cast<int64_t>(v[0].size());
  f.UserEmail = v[1];
  f.ListType = v[2];
  f.MatchType = v[3];
  f.Value = v[4];
  f.Action = v[5];
  auto st = mailfilters::ValidateSender(f);
  if (!st) {
    FUZZ_CHECK(st.error().Is(mailfilters::kInvalid) && st.error().Text().starts_with("invalid filter: "));
    return;
  }
  // Values become lines of Rspamd map files.
  FUZZ_CHECK(!f.Value.empty() && !hasControl(f.Value));
  FUZZ_CHECK(!(f.DomainID && !f.UserEmail.empty()));
  FUZZ_CHECK(isOneOf(f.ListType, {"whitelist", "blacklist"}));
  FUZZ_CHECK(isOneOf(f.Action, {"tag", "accept", "reject", "greylist", "quarantine"}));
  if (f.MatchType == "ip") FUZZ_CHECK(mailfilters::isIPOrCIDR(f.Value));
  // Validation works on f in place, so the record it accepted must pass a second time and encode
  // to the same JSON.
  auto again = f;
  FUZZ_CHECK(mailfilters::ValidateSender(again).has_value());
  FUZZ_CHECK(json::Encode(again) == json::Encode(f));
}

void checkContent(std::string_view in) {
  auto v = split(in, 9);
  mailfilters::ContentFilter f;
  f.Scope = v[0];
  if (!v[1].empty()) f.DomainID = static_cast<int64_t>(v[1].size());
  f.UserEmail = v[2];
  f.FilterType = v[3];
  f.MatchMode = v[4];
  f.Pattern = v[5];
  f.Action = v[6];
  f.HeaderName = v[7];
  // Priority is the last field's length minus one: an empty field gives -1, one byte gives 0, and
  // longer fields give positive values. Any filter that validation accepts must end with a nonzero
  // priority.
  f.Priority = static_cast<int>(v[8].size()) - 1;
  auto st = mailfilters::ValidateContent(f);
  if (!st) {
    FUZZ_CHECK(st.error().Is(mailfilters::kInvalid) && st.error().Text().starts_with("invalid filter: "));
    return;
  }
  FUZZ_CHECK(!f.Pattern.empty() && f.Priority != 0);
  FUZZ_CHECK(isOneOf(f.Scope, {"global", "domain", "user"}));
  FUZZ_CHECK(isOneOf(f.MatchMode, {"contains", "exact", "regex"}));
  FUZZ_CHECK(isOneOf(f.Action, {"accept", "reject", "discard", "quarantine", "add_header"}));
  // The scope decides which owner fields may be set. Global allows neither, domain needs a domain
  // id and no user, and user needs an address containing '@'.
  if (f.Scope == "global") FUZZ_CHECK(!f.DomainID && f.UserEmail.empty());
  if (f.Scope == "domain") FUZZ_CHECK(f.DomainID && f.UserEmail.empty());
  if (f.Scope == "user") FUZZ_CHECK(f.UserEmail.find('@') != std::string::npos);
  auto again = f;
  FUZZ_CHECK(mailfilters::ValidateContent(again).has_value());
  FUZZ_CHECK(json::Encode(again) == json::Encode(f));
}

void checkIP(std::string_view in) {
  // Only inputs that isIPOrCIDR accepts are checked; rejected inputs carry no property.
  if (!mailfilters::isIPOrCIDR(in)) return;
  // Nothing but the characters of addresses and prefix lengths.
  for (unsigned char c : in)
    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
               c == ':' || c == '/');
}

// The three checks run on the same input independently, and each one only constrains what its own
// function accepts.
void checkSetup(std::string_view in) {
  if (auto box = setup::parseAddress(in); box) {
    FUZZ_CHECK(box->Spec.find('@') != std::string::npos);
    // Folding white space may stay inside a domain literal; nothing else
    // below 0x20.
    for (unsigned char c : box->Spec) FUZZ_CHECK(c >= 0x20 || c == '\t' || c == '\r' || c == '\n');
  }
  if (setup::looksLikeFQDN(in)) {
    std::string_view s = in;
    // One trailing dot and the surrounding white space are removed before the length and dot
    // checks. For example, "mail.example.org." is measured as "mail.example.org" (16 bytes).
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    s = TrimSpace(s);
    FUZZ_CHECK(!s.empty() && s.size() <= 253 && s.find('.') != std::string_view::npos);
    FUZZ_CHECK(!hasControl(s));
  }
  if (handlers::looksLikeEmail(in)) {
    FUZZ_CHECK(in.size() <= 254 && in.find('@') != std::string_view::npos);
  }
}

}  // namespace

// The first byte only selects the check, by its value modulo 5, and the remaining bytes are the
// input. For example, a first byte of 7 gives 7 % 5 = 2, the content-filter check. An empty input
// is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: checkDomainName(in); break;
    case 1: checkSender(in); break;
    case 2: checkContent(in); break;
    case 3: checkIP(in); break;
    case 4: checkSetup(in); break;
  }
  return 0;
}
