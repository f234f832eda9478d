#pragma once
// Errors are values. An Error carries its full text plus the identities
// ("kinds") of the fixed errors it wraps, so callers can test
// err.Is(kDomainNotFound) however many "step: " prefixes were added above it.
#include <algorithm>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace orvane {

// A fixed, recognisable error such as "domain not found". Compared by address:
// declare each one once, as `inline const ErrorKind kX{"text"};` in a header.
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  // A plain error with this text and no kind.
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The fixed error itself; its text is the kind's text.
  Error(const ErrorKind& kind) : text_(kind.text), kinds_{&kind} {}  // NOLINT: implicit on purpose
  // An error of a kind with its own text (e.g. "invalid filter: value is empty").
  Error(const ErrorKind& kind, std::string text) : text_(std::move(text)), kinds_{&kind} {}

  const std::string& Text() const { return text_; }
  // "prefix: <text>", keeping the kinds.
  Error Wrap(std::string_view prefix) const;
  // Like Wrap with a format: Wrapf("write {}", path).
  template <typename... Args>
  Error Wrapf(fmt::format_string<Args...> f, Args&&... args) const {
    return Wrap(fmt::format(f, std::forward<Args>(args)...));
  }
  // An error whose text is the given one and that also carries this error's
  // kinds, so callers can still test for the cause.
  Error WithText(std::string text) const;
  // Adds another kind.
  Error Also(const ErrorKind& kind) const;

  bool Is(const ErrorKind& kind) const;
  bool Empty() const { return text_.empty() && kinds_.empty(); }

 private:
  std::string text_;
  std::vector<const ErrorKind*> kinds_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Helpers to fail from a function returning Result<T> / Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& k) { return std::unexpected<Error>(Error(k)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline Status Ok() { return {}; }

// The C library's text for an errno value with its first letter in lower
// case, ready to follow "op: " ("no such file or directory").
std::string ErrnoText(int errnum);

// Quotes text for messages: double quotes, backslash escapes
// for quote, backslash and control characters, \u/\x for the rest that is not
// printable; valid UTF-8 above ASCII is kept as is.
std::string Quote(std::string_view s);

}  // namespace orvane

// "{}" prints the error's text; no format specs.
template <>
struct fmt::formatter<orvane::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const orvane::Error& e, fmt::format_context& ctx) const {
    const std::string& t = e.Text();
    return std::copy(t.begin(), t.end(), ctx.out());
  }
};
