#include <ostream>
#include <string_view>

#include "cmd/orvane-ctl/commands.hpp"

namespace orvane::ctl {
namespace {

// The map paths are the ones the Postfix generator writes into
// /etc/orvane/postfix.d. relay_domains is a plain list of names (Postfix
// reads it at start and on reload); only the transport map is compiled.
constexpr std::string_view kSnippet =
    "# Orvane main.cf snippet \xe2\x80\x94 paste the following block into\n"
    "# /etc/postfix/main.cf (or into /etc/postfix/main.d/ if your site uses\n"
    "# the postfix-mta main.d/ convention) and reload postfix:\n"
    "\n"
    "relay_domains  = /etc/orvane/postfix.d/relay_domains\n"
    "transport_maps = hash:/etc/orvane/postfix.d/transport\n"
    "\n"
    "# Our fragments are regenerated on every domain mutation; the\n"
    "# orvane-api user runs postmap + postfix reload. Hand-edits\n"
    "# to main.cf survive because we never touch it.\n";

}  // namespace

// orvane-ctl postfix snippet: prints the lines to add to main.cf; reads and
// writes nothing.
int RunPostfix(Args args, Io io) {
  if (args.empty() || args.front() != "snippet") {
    io.err << "Usage: orvane-ctl postfix snippet\n";
    return kExitUsage;
  }
  io.out << kSnippet;
  return kExitOK;
}

}  // namespace orvane::ctl
