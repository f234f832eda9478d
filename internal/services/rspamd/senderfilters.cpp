#include "internal/services/rspamd/senderfilters.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"

namespace orvane::rspamd {

namespace fs = platform::fs;
namespace log = platform::log;

namespace {

constexpr std::string_view kMapNote = "# Source: mail_sender_filters table. Reloaded on every filter CRUD.\n";

// A map holds one entry per line with no escaping, so a value with a line
// break or another control character would split into entries of its own.
bool fitsOneLine(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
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
    if (f.Active) sorted.push_back(&f);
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
    std::string label = senderScopeLabel(*f);
    if (!fitsOneLine(f->Value) || !fitsOneLine(label) || !fitsOneLine(f->Action)) {
      log::Warn("sender filter left out of the rspamd maps",
                {log::Int("id", f->ID), log::String("reason", "control character in the entry")});
      continue;
    }
    auto slot = std::find(kSenderMapFiles.begin(), kSenderMapFiles.end(), map) - kSenderMapFiles.begin();
    std::string& out = bodies[static_cast<size_t>(slot)];
    out += f->Value;
    out += "  # ";
    out += label;
    out += " action=";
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

ApplyResult Generator::ApplySenderFilters(const Context& ctx, mailfilters::Repo& filters) const {
  ApplyResult out;
  auto list = filters.ListSenders(ctx);
  if (!list) {
    out.Err = list.error().Wrap("list sender filters");
    return out;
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

  if (!out.Changed.empty() && ReloadOnWrite) {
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
