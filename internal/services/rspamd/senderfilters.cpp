#include "internal/services/rspamd/senderfilters.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/domains/repo.hpp"

namespace orvane::rspamd {

namespace fs = platform::fs;
namespace log = platform::log;

namespace {

constexpr std::string_view kMapNote = "# Source: mail_sender_filters table. Reloaded on every filter CRUD.\n";

constexpr std::string_view kLuaNote =
    "-- Source: mail_sender_filters table, domain and user entries (global entries are in the multimap maps). "
    "Do not edit \xe2\x80\x94 the API overwrites this file.\n";

// Helpers shared by every rule of the Lua file.
constexpr std::string_view kLuaHelpers = R"lua(local rspamd_ip = require 'rspamd_ip'

-- A scoped rule applies only when every SMTP recipient lies in its scope:
-- with one recipient outside it, the rule's owner would decide about mail
-- that is not theirs.
local function all_rcpts(task, field, want)
  local rcpts = task:get_recipients('smtp')
  if not rcpts or #rcpts == 0 then return false end
  for _, r in ipairs(rcpts) do
    if string.lower(r[field] or '') ~= want then return false end
  end
  return true
end

-- The sender as the multimap 'from' rules see it: the envelope sender, or
-- the From header when there is none.
local function sender_is(task, field, want)
  local from
  if task:has_from('smtp') then
    from = task:get_from('smtp')
  elseif task:has_from('mime') then
    from = task:get_from('mime')
  end
  for _, a in ipairs(from or {}) do
    if string.lower(a[field] or '') == want then return true end
  end
  return false
end

-- Whether the client address lies in addr/bits (bits nil: addr itself).
local function ip_in(task, addr, bits)
  local ip = task:get_from_ip()
  local net = rspamd_ip.from_string(addr)
  if not ip or not ip:is_valid() or not net or not net:is_valid() then return false end
  if ip:get_version() ~= net:get_version() then return false end
  local max = net:get_version() == 4 and 32 or 128
  bits = bits or max
  if bits > max then return false end
  return ip:apply_mask(bits):to_string() == net:apply_mask(bits):to_string()
end

)lua";

// A map holds one entry per line with no escaping, so a value with a line
// break or another control character would split into entries of its own,
// and a blank ends the entry's key.
bool fitsMapEntry(const mailfilters::SenderFilter& f) {
  return !HasSpaceOrControl(f.Value) && !HasControl(f.Action);
}

// One multimap rule; `last` is its final setting line ("action = ..." or
// "score = ...").
void rule(std::string& out, std::string_view name, std::string_view type, std::string_view filter,
          std::string_view mapDir, std::string_view file, std::string_view last) {
  out += name;
  out += " {\n  type = \"";
  out += type;
  out += "\";\n";
  if (!filter.empty()) {
    out += "  filter = \"";
    out += filter;
    out += "\";\n";
  }
  out += "  map = \"";
  out += mapDir;
  out += '/';
  out += file;
  out += "\";\n  symbol = \"";
  out += name;
  out += "\";\n  ";
  out += last;
  out += "\n}\n";
}

}  // namespace

std::string_view senderMapFor(const mailfilters::SenderFilter& f) {
  const bool white = f.ListType == "whitelist";
  if (f.MatchType == "sender") return white ? "sender_whitelist.map" : "sender_blacklist.map";
  if (f.MatchType == "sender_domain") return white ? "sender_domain_whitelist.map" : "sender_domain_blacklist.map";
  if (f.MatchType == "ip") return white ? "ip_whitelist.map" : "ip_blacklist.map";
  return {};
}

bool senderScoped(const mailfilters::SenderFilter& f) { return f.DomainID.has_value() || !f.UserEmail.empty(); }

std::string senderScopeLabel(const mailfilters::SenderFilter& f) {
  if (f.DomainID) return "domain=" + std::to_string(*f.DomainID);
  if (!f.UserEmail.empty()) return "user=" + f.UserEmail;
  return "global";
}

FileSet renderSenderMaps(const std::vector<mailfilters::SenderFilter>& filters, platform::Time at) {
  const std::string header = generatedLine(at) + "\n" + std::string(kMapNote);
  std::array<std::string, kSenderMapFiles.size()> bodies;
  for (auto& b : bodies) b = header;

  std::vector<const mailfilters::SenderFilter*> sorted;
  sorted.reserve(filters.size());
  for (const auto& f : filters) {
    // Scoped entries must not reach the maps: a map's rule fires for all
    // mail, whoever the entry belongs to. They go to the Lua file instead.
    if (f.Active && !senderScoped(f)) sorted.push_back(&f);
  }
  // Byte order of the value; the id breaks ties so that the same table
  // always gives the same files, whatever order it was read in.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    if (int c = a->Value.compare(b->Value); c != 0) return c < 0;
    return a->ID < b->ID;
  });

  for (const auto* f : sorted) {
    auto map = senderMapFor(*f);
    if (map.empty()) continue;
    if (!fitsMapEntry(*f)) {
      log::Warn("sender filter left out of the rspamd maps",
                {log::Int("id", f->ID), log::String("reason", "white space or control character in the entry")});
      continue;
    }
    auto slot = std::find(kSenderMapFiles.begin(), kSenderMapFiles.end(), map) - kSenderMapFiles.begin();
    std::string& out = bodies[static_cast<size_t>(slot)];
    out += f->Value;
    out += "  # global action=";
    out += f->Action;
    out += '\n';
  }

  FileSet files;
  for (size_t i = 0; i < kSenderMapFiles.size(); ++i) files.emplace(std::string(kSenderMapFiles[i]), std::move(bodies[i]));
  return files;
}

std::string renderMultimapConf(std::string_view mapDir, platform::Time at) {
  std::string out = generatedLine(at);
  out += "\n# Maps live under ";
  out += mapDir;
  out += " \xe2\x80\x94 managed by the API.\n\n";
  rule(out, "SENDER_WHITELIST", "from", "email:addr", mapDir, "sender_whitelist.map", "action = \"accept\";");
  rule(out, "SENDER_BLACKLIST", "from", "email:addr", mapDir, "sender_blacklist.map", "action = \"reject\";");
  rule(out, "SENDER_DOMAIN_WHITELIST", "from", "email:domain", mapDir, "sender_domain_whitelist.map",
       "score = -6.0;");
  rule(out, "SENDER_DOMAIN_BLACKLIST", "from", "email:domain", mapDir, "sender_domain_blacklist.map",
       "score = 6.0;");
  rule(out, "IP_WHITELIST", "ip", "", mapDir, "ip_whitelist.map", "score = -6.0;");
  rule(out, "IP_BLACKLIST", "ip", "", mapDir, "ip_blacklist.map", "score = 6.0;");
  return out;
}

namespace {

// Appends each line of text (every one ends with a line feed) behind the
// callback body's indent. Unlike indentLines, no blank line frames the text.
void appendIndented(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out += "    ";
    out += text.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool generatesSenderRule(const mailfilters::SenderFilter& f) {
  return f.Active && senderScoped(f) && !senderMapFor(f).empty();
}

// "ip" values: the address and the prefix length (nullopt without "/");
// false when the prefix is not a small decimal number.
bool splitNetwork(std::string_view v, std::string& addr, std::optional<int>& bits) {
  const auto slash = v.find('/');
  addr = std::string(v.substr(0, slash));
  if (slash == std::string_view::npos) return true;
  const std::string_view p = v.substr(slash + 1);
  if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  bits = std::stoi(std::string(p));
  return bits <= 128;
}

// The guard lines (before indentation) limiting a rule to its scope.
std::string senderScopeGuard(const mailfilters::SenderFilter& f, const DomainNames& domains) {
  std::string out;
  if (f.DomainID) {
    // The rule carries only the domain's id; its name is looked up when the
    // file is rendered. Without a name the rule must not fire at all.
    auto it = domains.find(*f.DomainID);
    if (it == domains.end()) {
      return "-- domain id=" + std::to_string(*f.DomainID) + " is unknown: this rule never fires\ndo return false end\n";
    }
    out += "if not all_rcpts(task, 'domain', " + luaText(LowerASCII(it->second)) + ") then return false end\n";
  }
  if (!f.UserEmail.empty()) {
    out += "if not all_rcpts(task, 'addr', " + luaText(LowerASCII(f.UserEmail)) + ") then return false end\n";
  }
  return out;
}

// The sender test, then what a match does: the same as the multimap rule of
// the map the entry would be in. The address lists force an action (a pre-
// result, as multimap's `action` does); domain and IP lists only score.
std::string senderMatcher(const mailfilters::SenderFilter& f, const std::string& symbol) {
  std::string out;
  const std::string value = LowerASCII(f.Value);
  if (f.MatchType == "sender") {
    out += "if not sender_is(task, 'addr', " + luaText(value) + ") then return false end\n";
    const char* action = f.ListType == "whitelist" ? "accept" : "reject";
    out += std::string("task:set_pre_result('") + action + "', " + luaText("Matched sender filter " + symbol) +
           ", 'orvane_sender')\n";
  } else if (f.MatchType == "sender_domain") {
    out += "if not sender_is(task, 'domain', " + luaText(value) + ") then return false end\n";
  } else {
    std::string addr;
    std::optional<int> bits;
    if (!splitNetwork(f.Value, addr, bits)) {
      return "-- not an address or network: this rule never fires\ndo return false end\n";
    }
    out += "if not ip_in(task, " + luaText(addr) + ", " + (bits ? std::to_string(*bits) : std::string("nil")) +
           ") then return false end\n";
  }
  out += "return true, " + luaText("sender filter id=" + std::to_string(f.ID)) + "\n";
  return out;
}

}  // namespace

std::string renderSenderFilterLua(const std::vector<mailfilters::SenderFilter>& filters, const DomainNames& domains,
                                  platform::Time at) {
  std::string out = "--" + generatedLine(at).substr(1) + "\n";
  out += kLuaNote;
  out += '\n';

  std::vector<const mailfilters::SenderFilter*> rules;
  for (const auto& f : filters) {
    if (generatesSenderRule(f)) rules.push_back(&f);
  }
  if (rules.empty()) {
    out += "-- No active domain or user sender filters.\nreturn nil\n";
    return out;
  }
  std::stable_sort(rules.begin(), rules.end(), [](const auto* a, const auto* b) { return a->ID < b->ID; });

  out += kLuaHelpers;
  for (const auto* f : rules) {
    const std::string id = std::to_string(f->ID);
    const std::string symbol = "ORVANE_SENDER_" + id;
    const bool white = f->ListType == "whitelist";
    const std::string scope = f->DomainID ? "domain" : "user";
    // Only the address lists force an action; the others score like their
    // multimap rule (IP_WHITELIST -6.0, SENDER_DOMAIN_BLACKLIST 6.0, ...).
    const bool forced = f->MatchType == "sender";
    const double score = forced ? 0.0 : (white ? -6.0 : 6.0);

    out += "-- id=" + id + " scope=" + scope;
    if (f->DomainID) out += " domain=" + std::to_string(*f->DomainID);
    if (!f->UserEmail.empty()) out += " user=" + Quote(f->UserEmail);
    out += std::string(" list=") + (white ? "whitelist" : "blacklist") + " match=" + f->MatchType +
           " action=" + Quote(f->Action) + " value=" + Quote(f->Value) + "\n";
    out += "rspamd_config:register_symbol({\n";
    out += "  name = " + luaText(symbol) + ",\n";
    out += "  score = " + formatF(score) + ",\n";
    out += "  group = 'orvane_sender',\n";
    out += "  description = " + luaText(scope + ":" + (white ? "whitelist" : "blacklist") + ":" + f->MatchType) +
           ",\n";
    // As multimap does for its rules with an action: checked early and
    // also after another rule already set a pre-result.
    if (forced) out += "  augmentations = {'passthrough'},\n";
    out += "  callback = function(task)\n";
    appendIndented(out, senderScopeGuard(*f, domains));
    appendIndented(out, senderMatcher(*f, symbol));
    out += "  end,\n";
    out += "})\n\n";
  }
  return out;
}

ApplyResult Generator::ApplySenderFilters(const Context& ctx, mailfilters::Repo& filters) const {
  ApplyResult out;
  auto list = filters.ListSenders(ctx);
  if (!list) {
    out.Err = list.error().Wrap("list sender filters");
    return out;
  }

  // The API refuses such entries; a row holding one anyway must not add
  // entries to a map, so the run writes nothing.
  for (const auto& f : *list) {
    if (f.Active && !senderScoped(f) && !senderMapFor(f).empty() && !fitsMapEntry(f)) {
      out.Err = Error(fmt::format("sender filter id={}: value {} cannot be a map entry", f.ID, Quote(f.Value)));
      return out;
    }
  }

  // Names for the domain guard, read only when a domain rule needs them and
  // before anything is written.
  DomainNames names;
  const bool needNames = std::any_of(list->begin(), list->end(),
                                     [](const auto& f) { return generatesSenderRule(f) && f.DomainID; });
  if (needNames) {
    auto loaded = loadDomainNames(ctx, Domains.get());
    if (!loaded) {
      out.Err = loaded.error();
      return out;
    }
    names = std::move(*loaded);
  }

  const std::string maps = mapDir();
  if (auto st = fs::MkdirAll(maps, kDirMode); !st) {
    out.Err = st.error();
    return out;
  }

  const auto now = platform::Time::Now();
  // FileSet is ordered by name, so the maps are written in ascending order.
  for (const auto& [name, content] : renderSenderMaps(*list, now)) {
    auto changed = writeIfChanged(joinPath(maps, name), content);
    if (!changed) {
      out.Err = changed.error().Wrapf("write {}", name);
      return out;
    }
    if (*changed) out.Changed.push_back(name);
  }

  auto changed = writeIfChanged(joinPath(Dir, kMultimapFile), renderMultimapConf(maps, now));
  if (!changed) {
    out.Err = changed.error().Wrapf("write {}", kMultimapFile);
    return out;
  }
  if (*changed) out.Changed.emplace_back(kMultimapFile);

  const std::string lua = luaDir();
  if (auto st = fs::MkdirAll(lua, kDirMode); !st) {
    out.Err = st.error();
    return out;
  }
  changed = writeIfChanged(joinPath(lua, kSenderFilterLuaFile), renderSenderFilterLua(*list, names, now),
                           HeaderStyle::Lua);
  if (!changed) {
    out.Err = changed.error().Wrapf("write {}", kSenderFilterLuaFile);
    return out;
  }
  const bool luaChanged = *changed;
  if (luaChanged) out.Changed.emplace_back(kSenderFilterLuaFile);

  if (out.Changed.empty() || !ReloadOnWrite) return out;
  // Rspamd reads Lua files only when it starts; a restart also rereads the
  // maps, so one restart covers both.
  if (luaChanged) {
    if (auto rs = restartRspamd(ctx); !rs) {
      log::Warn("rspamd restart after sender filter change failed",
                {log::Err(rs.error()), log::Strings("changed", out.Changed)});
    } else {
      out.Reloaded = true;
    }
  } else {
    if (auto rl = reloadWithSudo(ctx); !rl) {
      log::Warn("rspamd reload after sender filter change failed",
                {log::Err(rl.error()), log::Strings("changed", out.Changed)});
    } else {
      out.Reloaded = true;
    }
  }
  return out;
}

}  // namespace orvane::rspamd
