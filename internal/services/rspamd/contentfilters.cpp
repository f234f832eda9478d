#include "internal/services/rspamd/contentfilters.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/domains/repo.hpp"

namespace orvane::rspamd {

namespace fs = platform::fs;
namespace log = platform::log;

namespace {

constexpr std::string_view kLuaNote =
    "-- Source: mail_content_filters table. Do not edit \xe2\x80\x94 PUT /api/v1/mail/content-filters or the "
    "portal overwrites this file.\n";

bool generatesSymbol(const mailfilters::ContentFilter& f) {
  return f.Active &&
         (f.FilterType == "body_keyword" || f.FilterType == "subject_keyword" || f.FilterType == "header_match");
}

// Joins lines with line feeds and wraps the block in a leading and a
// trailing line feed.
std::string block(std::initializer_list<std::string_view> lines) {
  std::string out = "\n";
  for (auto l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace

double actionScore(std::string_view action) {
  if (action == "reject") return 20.0;
  if (action == "quarantine") return 10.0;
  if (action == "discard") return 100.0;
  if (action == "add_header") return 1.0;
  if (action == "accept") return -20.0;
  return 10.0;
}

std::string luaQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // Other control bytes as three-digit decimal escapes, which no digit
        // after them can extend.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\{:03d}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string luaText(std::string_view s) {
  // Quote, with its \u/\U escapes (the code points it does not print) turned
  // into the raw UTF-8 bytes as three-digit decimal escapes, which LuaJIT and
  // every Lua 5.x read.
  std::string out;
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, cp);
    if (n > 1) {
      std::string_view seq = s.substr(i, n);
      std::string q = Quote(seq);
      if (q.size() > 2 && q[1] == '\\') {  // escaped by Quote
        for (char c : seq) out += fmt::format("\\{:03d}", static_cast<unsigned char>(c));
      } else {
        out.append(seq);
      }
      i += n;
      continue;
    }
    // One byte (valid ASCII or an invalid byte): Quote's escape is valid Lua.
    std::string q = Quote(s.substr(i, 1));
    out.append(q, 1, q.size() - 2);
    ++i;
  }
  return "\"" + out + "\"";
}

std::string indentLines(std::string_view text, std::string_view indent) {
  if (text.empty()) return {};
  std::string out;
  out.reserve(text.size() + text.size() / 8 * indent.size());
  for (;;) {
    const auto nl = text.find('\n');
    const std::string_view piece = text.substr(0, nl);
    if (!piece.empty()) {
      out += indent;
      out += piece;
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string matchExpr(std::string_view var, std::string_view quotedPattern, const mailfilters::ContentFilter& f) {
  const std::string tag = luaText("content filter id=" + std::to_string(f.ID) + " type=" + f.FilterType);
  const std::string v(var);
  const std::string p(quotedPattern);
  if (f.MatchMode == "exact") {
    return "if string.lower(" + v + ") == string.lower(" + p + ") then return true, " + tag + " end";
  }
  if (f.MatchMode == "regex") {
    return "local re = regexp.create_cached(" + p + ")\nif re and re:match(" + v + ") then return true, " + tag +
           " end";
  }
  return "if string.find(string.lower(" + v + "), string.lower(" + p + "), 1, true) then return true, " + tag +
         " end";
}

std::string renderMatcher(const mailfilters::ContentFilter& f) {
  const std::string p = luaQuote(f.Pattern);
  if (f.FilterType == "body_keyword") {
    // Rspamd 3.4 knows no content type 'raw_utf_content' (asking for it
    // raises an error, so the rule could never fire), and get_content gives
    // a text object rather than a Lua string: ask for the raw part in UTF-8
    // and convert it.
    const std::string e = "  " + matchExpr("body", p, f);
    return block({"local parts = task:get_text_parts() or {}", "for _, p in ipairs(parts) do",
                  "  local body = tostring(p:get_content('raw_utf') or p:get_content() or '')", e, "end",
                  "return false"});
  }
  if (f.FilterType == "header_match") {
    const std::string h = "local h = task:get_header_full(" + luaQuote(f.HeaderName) + ") or {}";
    const std::string e = "  " + matchExpr("subject", p, f);
    return block({h, "for _, v in ipairs(h) do", "  local subject = (v.decoded or v.value or '')", e, "end",
                  "return false"});
  }
  if (f.FilterType == "subject_keyword") {
    const std::string e = matchExpr("subject", p, f);
    return block({"local subject = task:get_subject() or ''", e});
  }
  return block({"return false"});
}

namespace {

// A scoped rule decides for the whole message, so it applies only when every
// SMTP recipient lies in its scope: with one recipient outside it, the rule's
// owner would decide about mail that is not theirs. field is "addr" or
// "domain", want the lower-case value every recipient must have.
std::string allRecipientsGuard(std::string_view field, std::string_view want) {
  const std::string cmp = "  if string.lower(r." + std::string(field) + " or '') ~= " + luaText(LowerASCII(want)) +
                          " then return false end";
  return block({"local rcpts = task:get_recipients('smtp') or {}", "if #rcpts == 0 then return false end",
                "for _, r in ipairs(rcpts) do", cmp, "end"});
}

}  // namespace

std::string renderScopeGuard(const mailfilters::ContentFilter& f, const DomainNames& domains) {
  if (f.Scope == "user") return allRecipientsGuard("addr", f.UserEmail);
  if (f.Scope == "domain") {
    // The rule carries only the domain's id; its name is looked up when the
    // file is rendered. Without a name the rule must not apply to all mail.
    auto it = f.DomainID ? domains.find(*f.DomainID) : domains.end();
    if (it == domains.end()) {
      const std::string note = "-- domain id=" + (f.DomainID ? std::to_string(*f.DomainID) : std::string("none")) +
                               " is unknown: this rule never fires";
      return block({note, "do return false end"});
    }
    return allRecipientsGuard("domain", it->second);
  }
  return {};
}

orvane::Result<DomainNames> loadDomainNames(const Context& ctx, domains::Repo* repo) {
  DomainNames names;
  if (repo == nullptr) return names;
  auto ds = repo->List(ctx);
  if (!ds) return Fail(ds.error().Wrap("list domains"));
  for (const auto& d : *ds) names.emplace(d.ID, d.Name);
  return names;
}

std::string renderContentFilterLua(const std::vector<mailfilters::ContentFilter>& filters,
                                   const DomainNames& domains, platform::Time at) {
  // The time-stamp line in Lua comment form: "-- Generated by orvane-api at ...".
  std::string out = "--" + generatedLine(at).substr(1) + "\n";
  out += kLuaNote;
  out += "\nlocal logger = require 'rspamd_logger'\nlocal regexp = require 'rspamd_regexp'\n\n";

  std::vector<const mailfilters::ContentFilter*> rules;
  for (const auto& f : filters) {
    if (generatesSymbol(f)) rules.push_back(&f);
  }
  if (rules.empty()) {
    out += "-- No active content filters.\nreturn nil\n";
    return out;
  }
  std::stable_sort(rules.begin(), rules.end(), [](const auto* a, const auto* b) { return a->ID < b->ID; });

  for (const auto* f : rules) {
    const std::string id = std::to_string(f->ID);
    out += "-- id=" + id + " scope=" + f->Scope + " type=" + f->FilterType + " mode=" + f->MatchMode +
           " action=" + f->Action + " pattern=" + Quote(f->Pattern) + "\n";
    out += "rspamd_config:register_symbol({\n";
    out += "  name = " + luaText("ORVANE_CONTENT_" + id) + ",\n";
    out += "  score = " + formatF(actionScore(f->Action)) + ",\n";
    out += "  group = 'orvane_content',\n";
    out += "  description = " + luaText(f->Scope + ":" + f->FilterType + ":" + f->MatchMode) + ",\n";
    out += "  callback = function(task)\n";
    out += indentLines(renderScopeGuard(*f, domains), "    ");
    out += indentLines(renderMatcher(*f), "    ");
    out += "  end,\n";
    out += "})\n\n";
  }
  return out;
}

ApplyResult Generator::ApplyContentFilters(const Context& ctx, mailfilters::Repo& filters) const {
  ApplyResult out;
  auto list = filters.ListContents(ctx);
  if (!list) {
    out.Err = list.error().Wrap("list content filters");
    return out;
  }

  // These fields are written into the file's comment lines unquoted. The API
  // accepts only fixed words for them; a row holding anything else must not
  // add a line of code, so the run writes nothing.
  for (const auto& f : *list) {
    if (!generatesSymbol(f)) continue;
    if (HasControl(f.Scope) || HasControl(f.MatchMode) || HasControl(f.Action)) {
      out.Err = Error(fmt::format("content filter id={}: scope, match_mode or action holds a control character", f.ID));
      return out;
    }
  }

  // Names for the domain guard, read only when a domain rule needs them.
  DomainNames names;
  const bool needNames = std::any_of(list->begin(), list->end(), [](const auto& f) {
    return generatesSymbol(f) && f.Scope == "domain";
  });
  if (needNames) {
    auto loaded = loadDomainNames(ctx, Domains.get());
    if (!loaded) {
      out.Err = loaded.error();
      return out;
    }
    names = std::move(*loaded);
  }

  const std::string dir = luaDir();
  if (auto st = fs::MkdirAll(dir, kDirMode); !st) {
    out.Err = st.error();
    return out;
  }

  const std::string content = renderContentFilterLua(*list, names);
  auto changed = writeIfChanged(joinPath(dir, kContentFilterFile), content, HeaderStyle::Lua);
  if (!changed) {
    out.Err = changed.error().Wrapf("write {}", kContentFilterFile);
    return out;
  }
  if (!*changed) return out;
  out.Changed.emplace_back(kContentFilterFile);

  if (ReloadOnWrite) {
    if (auto rs = restartRspamd(ctx); !rs) {
      log::Warn("rspamd restart after content filter change failed",
                {log::Err(rs.error()), log::Strings("changed", out.Changed)});
    } else {
      out.Reloaded = true;
    }
  }
  return out;
}

}  // namespace orvane::rspamd
