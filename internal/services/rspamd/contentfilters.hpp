#pragma once
// Content filters as one Rspamd Lua file, orvane_content_filters.lua in the
// generator's LuaDir: one symbol ORVANE_CONTENT_<id> per active body,
// subject or header rule, scored by the rule's action. Rspamd loads the
// folder through packaging/rspamd/rspamd.local.lua. Generator::
// ApplyContentFilters writes the file (contentfilters.cpp).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/timefmt/time.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "internal/services/rspamd/generator.hpp"

namespace orvane::rspamd {

// Domain id → domain name, for the guard of domain-scoped rules.
using DomainNames = std::map<int64_t, std::string>;

// Every domain's name by id, read when a rule file needs them (empty without
// a repository). A failed read is "list domains: <cause>" and must end the run: a
// file rendered without the names would switch every domain rule off.
orvane::Result<DomainNames> loadDomainNames(const Context& ctx, domains::Repo* repo);

// The symbol score of an action: reject 20, quarantine 10, discard 100,
// add_header 1, accept -20; anything else 10.
double actionScore(std::string_view action);

// s as a Lua string literal: backslash, double quote, line feed and carriage
// return escaped, other control bytes as \ddd, every other byte unchanged.
std::string luaQuote(std::string_view s);

// s in double quotes with the escapes of orvane::Quote, except that the
// \u/\U forms (which Lua does not read) become \ddd byte escapes. Used for
// the quoted texts that are Lua code, not comments.
std::string luaText(std::string_view s);

// An empty text stays empty; otherwise each piece between line feeds is
// written followed by a line feed, non-empty pieces behind the indent.
std::string indentLines(std::string_view text, std::string_view indent);

// The test of one rule against the Lua variable `var`, returning true and
// the rule's tag on a match.
std::string matchExpr(std::string_view var, std::string_view quotedPattern, const mailfilters::ContentFilter& f);

// The matcher block of a rule (starts and ends with a line feed).
std::string renderMatcher(const mailfilters::ContentFilter& f);

// The guard that limits a rule to its scope: every SMTP recipient must be
// the rule's address (scope user) or lie in its domain (scope domain,
// against the name in `domains`), and a message without recipients never
// matches; empty for global rules. A domain rule whose domain is not in
// `domains` gets a guard that never lets it fire.
std::string renderScopeGuard(const mailfilters::ContentFilter& f, const DomainNames& domains);

// The whole file: header, one block per active body_keyword, subject_keyword
// or header_match rule in ascending id order.
std::string renderContentFilterLua(const std::vector<mailfilters::ContentFilter>& filters,
                                   const DomainNames& domains, platform::Time at);
inline std::string renderContentFilterLua(const std::vector<mailfilters::ContentFilter>& filters,
                                          const DomainNames& domains) {
  return renderContentFilterLua(filters, domains, platform::Time::Now());
}

}  // namespace orvane::rspamd
