/*
 * Holds the field validation rules. Each Rule pairs a tag name with a check on the field's text,
 * and fieldErrorLine formats the message for a failed tag. looksLikeEmail splits an address at its
 * last '@', accepts a dot-atom or quoted local part, and requires a host name of at least two
 * labels. Min counts UTF-8 characters instead of bytes.
 */
#include "internal/platform/rules.hpp"

#include "internal/platform/text.hpp"

#include <fmt/format.h>

namespace orvane::platform {

namespace {

// Counts every byte that is not a UTF-8 continuation byte, so "café" (5 bytes) gives 4.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;  // count every byte that starts a character
  return n;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAtext(unsigned char c) {
  // Every byte of 0x80 or above is accepted, so UTF-8 local parts pass.
  if (c >= 0x80 || isAlnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// dot-atom: atext runs joined by single dots.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (unsigned char c : s)
    if (c != '.' && !isAtext(c)) return false;
  return true;
}

// "..." with printable characters and backslash pairs inside.
bool quotedLocal(std::string_view s) {
  if (s.size() < 3 || s.front() != '"' || s.back() != '"') return false;
  s = s.substr(1, s.size() - 2);
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // A backslash must escape a character inside the quotes, so a backslash right before the
      // closing quote fails.
      if (++i == s.size()) return false;
      continue;
    }
    if (c == '"' || (c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Host-name labels (letters, digits, inner hyphens; UTF-8 allowed), at
// least two of them, the last one not all digits.
bool hostDomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t labels = 0;
  bool lastAllDigits = false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Each label is 1 to 63 bytes and may not start or end with a hyphen, so an empty label from
    // ".." or a trailing dot fails.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    lastAllDigits = true;
    for (unsigned char c : label) {
      if (!isAlnum(c) && c != '-' && c < 0x80) return false;
      if (c < '0' || c > '9') lastAllDigits = false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2 && !lastAllDigits;
}

}  // namespace

std::string fieldErrorLine(std::string_view record, std::string_view field, std::string_view tag) {
  return fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", record, field,
                     field, tag);
}

bool looksLikeEmail(std::string_view s) {
  if (s.size() > 254) return false;
  // Splits at the last '@', so a quoted local part may contain '@', as in `"a@b"@example.com`.
  const auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  const auto local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  if (!dotAtom(local) && !quotedLocal(local)) return false;
  return hostDomain(domain);
}

Rule Required() {
  // Any non-empty value passes, even one made only of spaces, since nothing is trimmed here.
  return {"required", [](std::string_view v) { return !v.empty(); }};
}

Rule Email() {
  // The value is trimmed with TrimSpace before the check, so surrounding blanks are allowed.
  return {"email", [](std::string_view v) { return looksLikeEmail(TrimSpace(v)); }};
}

Rule Min(size_t n) {
  // Compares the number of characters from codePoints, not bytes, with `n`.
  return {"min", [n](std::string_view v) { return codePoints(v) >= n; }};
}

}  // namespace orvane::platform
