/*
 * Turns a user-supplied domain name into its stored form, and also holds the field check and the
 * defaults used before each insert or update. normalizeName drops one trailing dot, trims Unicode
 * white space and lower-cases. It then checks the total length and each dot-separated label. The
 * small UTF-8 decoder and the white-space and digit tests let trimming and the label check work on
 * code points rather than bytes. Malformed bytes decode as U+FFFD, which no label accepts.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/text.hpp"
#include "internal/services/domains/repo.hpp"

namespace orvane::domains {

namespace {

// One decoded UTF-8 sequence; invalid bytes decode as U+FFFD, one byte long.
struct Rune {
  char32_t cp;
  size_t len;
};

// Precondition: i < s.size(). Example: bytes C3 A9 give n=2 and cp=0x03, then (0x03<<6)|0x29 =
// 0xE9, returned as {0xE9, 2}.
Rune decodeRune(std::string_view s, size_t i) {
  constexpr Rune bad{0xFFFD, 1};
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = 0;
  char32_t cp = 0, min = 0;
  if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07, min = 0x10000;
  else return bad;
  if (i + n > s.size()) return bad;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (C0 80 yields 0, below min 0x80), values past U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, n};
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Covers the run of typographic spaces U+2000..U+200A that the case list leaves out.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// First code points of the Unicode decimal-digit (Nd) blocks; each block
// holds the ten digits 0..9.
constexpr std::array<char32_t, 68> kDigitBlocks = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// upper_bound finds the first block start above c, so the entry before it is the nearest start at
// or below c. Example: 0x665 is 5 past 0x660, so it is a digit; 0x66A is 10 past it, so it is not.
// This relies on kDigitBlocks being sorted ascending.
bool isDecimalDigit(char32_t c) {
  auto it = std::upper_bound(kDigitBlocks.begin(), kDigitBlocks.end(), c);
  if (it == kDigitBlocks.begin()) return false;
  return c - *(it - 1) < 10;
}

// Trims white space (ASCII and Unicode) at both ends.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto r = decodeRune(s, 0);
    if (!isSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto r = decodeRune(s, start);
    if (start + r.len != s.size()) r = Rune{0xFFFD, 1};  // a stray continuation byte
    if (!isSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

// Lower case. Only ASCII letters and the two characters whose lower case is
// an ASCII letter (KELVIN SIGN, LATIN CAPITAL I WITH DOT ABOVE) matter: any
// other non-ASCII letter fails the label check whatever its case.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = decodeRune(s, i);
    if (r.cp == 0x212A) out += 'k';
    else if (r.cp == 0x130) out += 'i';
    else if (r.len == 1 && s[i] >= 'A' && s[i] <= 'Z') out += static_cast<char>(s[i] - 'A' + 'a');
    else out.append(s.substr(i, r.len));
    i += r.len;
  }
  return out;
}

bool validLabel(std::string_view label) {
  // 63 is a byte limit on the lower-cased label, not a code-point count.
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (size_t i = 0; i < label.size();) {
    auto r = decodeRune(label, i);
    // Any digit in kDigitBlocks passes, not only 0..9, so a label such as one holding U+0661 is
    // accepted.
    bool ok = r.cp == '-' || (r.cp >= 'a' && r.cp <= 'z') || isDecimalDigit(r.cp);
    if (!ok) return false;
    i += r.len;
  }
  return true;
}

}  // namespace

Result<std::string> normalizeName(std::string_view in) {
  auto invalid = [&] { return Fail(Error(kInvalidName, "invalid domain name: " + Quote(in))); };

  std::string_view s = in;
  // The dot is removed before trimming, so "example.com." becomes "example.com". In "example.com.
  // " the last character is a space, so the dot survives the trim and leaves an empty last label,
  // which fails.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = trimSpace(s);
  if (s.empty()) return Fail(Error(kInvalidName, "invalid domain name: empty"));
  std::string name = toLower(s);
  // Measured in bytes after lower-casing, and a name with no dot, such as "localhost", is
  // rejected.
  if (name.size() > 253 || name.find('.') == std::string::npos) return invalid();
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    std::string_view label = std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Consecutive or leading dots give an empty label, which validLabel rejects.
    if (!validLabel(label)) return invalid();
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return name;
}

Status validateFields(const Domain& d) {
  // Only RelayHost is checked here; other text fields pass unchanged.
  if (HasSpaceOrControl(d.RelayHost)) {
    return Fail(Error(kInvalid, "invalid domain: relay_host must not contain white space or control characters"));
  }
  return Ok();
}

void applyDefaults(Domain& d) {
  // Zero or empty counts as unset, so a caller cannot store 0 or "" in these fields. Booleans get
  // no default.
  if (d.IMAPPort == 0) d.IMAPPort = 993;
  if (d.TransportPort == 0) d.TransportPort = 25;
  if (d.TransportTLS.empty()) d.TransportTLS = "may";
  if (d.OutboundTLSPolicy.empty()) d.OutboundTLSPolicy = "may";
  if (d.OutboundRateLimit == 0) d.OutboundRateLimit = 100;
  if (d.Direction.empty()) d.Direction = "inbound";
  if (d.NeuralThreshold == 0) d.NeuralThreshold = 1;
  if (d.RecipientVerifyPort == 0) d.RecipientVerifyPort = 25;
  if (d.BackupMXHoldTime == 0) d.BackupMXHoldTime = 72;
}

}  // namespace orvane::domains
