#pragma once
// Input checks of the first-run setup: one RFC 5322 mailbox, and a
// fully-qualified host name.
#include <string>
#include <string_view>

#include "internal/platform/errors.hpp"

namespace orvane::setup {

// One parsed mailbox: the display name (words joined by single spaces,
// quoted strings unquoted) and the addr-spec "local@domain".
struct Mailbox {
  std::string Name;
  std::string Spec;
};

// Parses exactly one address: "local@domain" or "Display Name <local@domain>"
// with optional comments and folding white space around the parts (RFC 5322
// section 3.4, UTF-8 allowed as in RFC 6532). Lists, groups, a missing "@"
// and empty input are errors ("mail: ...").
Result<Mailbox> parseAddress(std::string_view s);

// One trailing "." is dropped, then surrounding white space; what remains must
// be at most 253 bytes, hold a ".", and every label must be 1-63 letters,
// digits or "-", not starting or ending with "-".
bool looksLikeFQDN(std::string_view s);

}  // namespace orvane::setup
