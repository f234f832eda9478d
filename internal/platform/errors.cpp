/*
 * Builds error values and message text. Wrap, WithText and Also each copy the error and change one
 * part, so the original is untouched and its kinds survive every prefix; Is searches the kind
 * pointers. ErrnoText and Quote produce text for messages.
 */
#include "internal/platform/errors.hpp"

#include "internal/platform/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <cstring>

namespace orvane {

Error Error::Wrap(std::string_view prefix) const {
  Error out = *this;
  out.text_ = std::string(prefix) + ": " + text_;
  return out;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may be buf or a static string, so the text is copied
  // into s before buf goes out of scope.
  std::string s = strerror_r(errnum, buf, sizeof buf);  // GNU variant: returns the text
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error Error::WithText(std::string text) const {
  Error out = *this;
  out.text_ = std::move(text);
  return out;
}

Error Error::Also(const ErrorKind& kind) const {
  Error out = *this;
  out.kinds_.push_back(&kind);
  return out;
}

bool Error::Is(const ErrorKind& kind) const {
  // Kinds match by address, so two ErrorKind objects with the same text are still different kinds.
  return std::find(kinds_.begin(), kinds_.end(), &kind) != kinds_.end();
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    // An n of 0 marks a byte that does not start valid UTF-8; it is written as \xNN and skipped
    // one byte at a time, e.g. a lone 0xFF gives \xff.
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02x}", cp);
          else out.push_back(c);
      }
    } else if (cp == 0xFEFF || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
      // Not printable: written as a \u or \x escape.
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace orvane
