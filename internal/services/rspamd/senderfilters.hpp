#pragma once
// Sender filters as Rspamd configuration. Global entries (neither domain nor
// user) go to Rspamd's multimap: six plain-text maps (one per match type and
// list) in the generator's MapDir, and multimap.conf in its Dir declaring one
// multimap rule per map. A multimap rule fires for every message, so
// domain- and user-scoped entries cannot live there: they become Lua rules in
// orvane_sender_filters.lua (LuaDir), each guarded by its scope.
// Generator::ApplySenderFilters writes all of them (senderfilters.cpp).
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/timefmt/time.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "internal/services/rspamd/contentfilters.hpp"
#include "internal/services/rspamd/generator.hpp"

namespace orvane::rspamd {

// The six maps, in ascending name order (the order they are written in).
inline constexpr std::array<std::string_view, 6> kSenderMapFiles = {
    "ip_blacklist.map",          "ip_whitelist.map",     "sender_blacklist.map",
    "sender_domain_blacklist.map", "sender_domain_whitelist.map", "sender_whitelist.map",
};

// The map a filter belongs in ("" for a match type without a map); any list
// type other than "whitelist" counts as blacklist.
std::string_view senderMapFor(const mailfilters::SenderFilter& f);

// "global", "domain=<id>" or "user=<address>".
std::string senderScopeLabel(const mailfilters::SenderFilter& f);

// Whether the filter is limited to a domain or a user (and so belongs in
// the Lua file rather than the maps).
bool senderScoped(const mailfilters::SenderFilter& f);

// All six maps, each with its two header lines (one time stamp for all) and
// one line per active global filter, "<value>  # global action=<action>",
// ordered by value byte for byte (ties by id). Inactive and scoped filters,
// other match types and entries that would not stay one map entry (white
// space or a control character in the value, a control character in the
// action) are left out; ApplySenderFilters refuses such a table outright.
FileSet renderSenderMaps(const std::vector<mailfilters::SenderFilter>& filters, platform::Time at);
inline FileSet renderSenderMaps(const std::vector<mailfilters::SenderFilter>& filters) {
  return renderSenderMaps(filters, platform::Time::Now());
}

// multimap.conf: the six multimap rules pointing at the maps in mapDir.
std::string renderMultimapConf(std::string_view mapDir, platform::Time at);
inline std::string renderMultimapConf(std::string_view mapDir) {
  return renderMultimapConf(mapDir, platform::Time::Now());
}

// orvane_sender_filters.lua: one symbol ORVANE_SENDER_<id> per active
// domain- or user-scoped filter with a map match type, in ascending id order.
// A rule fires only when every SMTP recipient lies in its scope (the user's
// address, or the domain named in `domains`; a domain missing there never
// fires), and then acts as the multimap rule of its map would.
std::string renderSenderFilterLua(const std::vector<mailfilters::SenderFilter>& filters,
                                  const DomainNames& domains, platform::Time at);
inline std::string renderSenderFilterLua(const std::vector<mailfilters::SenderFilter>& filters,
                                         const DomainNames& domains) {
  return renderSenderFilterLua(filters, domains, platform::Time::Now());
}

}  // namespace orvane::rspamd
