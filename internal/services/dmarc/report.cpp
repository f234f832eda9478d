// The lenient XML reader for aggregate reports, on libxml2.
//
// Safety: the parser runs in recovery mode with XML_PARSE_NONET, without
// XML_PARSE_NOENT (entities are never substituted), without DTD loading and
// without XML_PARSE_HUGE (libxml2's size and depth limits stay on). External
// entities are refused by our own loader as well, and entity references are
// kept as their literal "&name;" instead of being expanded, so a DOCTYPE can
// neither read files nor multiply memory.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <iconv.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/platform/text.hpp"
#include "internal/services/dmarc/report.hpp"

namespace orvane::dmarc {

namespace {

// What libxml2 reported while parsing one document.
struct Problems {
  int firstLine = 0;
  std::string first;  // first error (not warning), for a document without a root
  int fatalLine = 0;
  std::string fatal;  // an error that means content was lost or the input is hostile
};

// libxml2 calls its error hooks per thread; this points at the collector of
// the parse running on this thread.
thread_local Problems* tCurrent = nullptr;

std::string trimmedMessage(const xmlError* e) {
  return std::string(TrimSpace(e->message != nullptr ? e->message : "unknown error"));
}

void collect(void*, xmlErrorPtr e) {
  if (tCurrent == nullptr || e == nullptr || e->level < XML_ERR_ERROR) return;
  if (tCurrent->first.empty()) {
    tCurrent->first = trimmedMessage(e);
    tCurrent->firstLine = e->line;
  }
  // Recovery would hand back a document cut short (end of input inside an
  // element, an encoding failure) or one that defines an entity bomb; those
  // are refused instead of storing part of a report.
  const bool fatal = e->code == XML_ERR_TAG_NOT_FINISHED || e->code == XML_ERR_ENTITY_LOOP ||
                     e->code == XML_ERR_NO_MEMORY || e->code == XML_ERR_INTERNAL_ERROR ||
                     e->code == XML_I18N_CONV_FAILED;
  if (fatal && tCurrent->fatal.empty()) {
    tCurrent->fatal = trimmedMessage(e);
    tCurrent->fatalLine = e->line;
  }
}

void ignoreGeneric(void*, const char*, ...) {}

xmlParserInputPtr refuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// Once per process: no external entity or DTD is ever fetched. libxml2 is
// used by nothing else in the program.
void initLibxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(refuseExternal);
  });
}

// Well-formed UTF-8 without NUL bytes (XML never has them; UTF-16 text
// without a BOM would).
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string latin1ToUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// s decoded from the named charset; nullopt when iconv does not know it or
// the bytes are not valid in it.
std::optional<std::string> iconvToUTF8(std::string_view s, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);
  std::string out(s.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(s.data());
  size_t inLeft = s.size();
  size_t done = 0;
  while (inLeft > 0) {
    char* o = out.data() + done;
    size_t outLeft = out.size() - done;
    size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
    done = static_cast<size_t>(o - out.data());
    if (rc != static_cast<size_t>(-1)) break;
    if (errno != E2BIG) return std::nullopt;
    out.resize(out.size() * 2);
  }
  out.resize(done);
  return out;
}

// The encoding named in the XML declaration, lower-cased; "" when none.
std::string declaredEncoding(std::string_view s) {
  if (!s.starts_with("<?xml")) return {};
  auto end = s.find("?>");
  std::string_view decl = s.substr(0, end);
  auto at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  auto q = decl.find_first_of("\"'", at);
  if (q == std::string_view::npos) return {};
  auto close = decl.find(decl[q], q + 1);
  if (close == std::string_view::npos) return {};
  return LowerASCII(decl.substr(q + 1, close - q - 1));
}

bool hasWideBOM(std::string_view s) {
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100; };
  return (b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF) ||
         (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF);
}

// The local part of an element name. Undeclared prefixes stay in libxml2's
// name ("dmarc:feedback"), declared ones are split off already; either way
// any namespace is accepted.
std::string_view localName(const xmlNode* n) {
  std::string_view name = n->name != nullptr ? reinterpret_cast<const char*>(n->name) : "";
  if (auto c = name.rfind(':'); c != std::string_view::npos) name.remove_prefix(c + 1);
  return name;
}

// The element's own character data, trimmed. Text of nested elements is not
// part of it; an entity reference stays as written.
std::string textOf(const xmlNode* el) {
  std::string out;
  for (const xmlNode* c = el->children; c != nullptr; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr) {
      out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ENTITY_REF_NODE && c->name != nullptr) {
      out += '&';
      out += reinterpret_cast<const char*>(c->name);
      out += ';';
    }
  }
  return std::string(TrimSpace(out));
}

template <typename Fn>
void eachElement(const xmlNode* parent, Fn&& fn) {
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) fn(c, localName(c));
  }
}

// A count: an optionally signed decimal integer; empty is 0.
Result<int64_t> parseCount(const std::string& text, size_t recordNo) {
  if (text.empty()) return int64_t{0};
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || digits.starts_with('-') != text.starts_with('-') || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return Fail(Error(fmt::format("record {}: count {} is not an integer", recordNo, Quote(text))));
  }
  return v;
}

Result<ReportRow> parseRecord(const xmlNode* rec, size_t recordNo) {
  ReportRow row;
  std::string count;
  bool haveDKIM = false, haveSPF = false;
  eachElement(rec, [&](const xmlNode* part, std::string_view name) {
    if (name == "row") {
      eachElement(part, [&](const xmlNode* f, std::string_view n) {
        if (n == "source_ip") row.SourceIP = textOf(f);
        else if (n == "count") count = textOf(f);
        else if (n == "policy_evaluated") {
          eachElement(f, [&](const xmlNode* p, std::string_view pn) {
            if (pn == "disposition") row.Disposition = textOf(p);
            else if (pn == "dkim") row.DKIMResult = textOf(p);
            else if (pn == "spf") row.SPFResult = textOf(p);
          });
        }
      });
    } else if (name == "auth_results") {
      // Only the first dkim and the first spf result name a domain.
      eachElement(part, [&](const xmlNode* a, std::string_view an) {
        bool dkim = an == "dkim" && !haveDKIM;
        bool spf = an == "spf" && !haveSPF;
        if (!dkim && !spf) return;
        std::string domain;
        eachElement(a, [&](const xmlNode* d, std::string_view dn) {
          if (dn == "domain") domain = textOf(d);
        });
        if (dkim) row.DKIMDomain = std::move(domain), haveDKIM = true;
        else row.SPFDomain = std::move(domain), haveSPF = true;
      });
    }
  });
  auto n = parseCount(count, recordNo);
  if (!n) return Fail(n.error());
  row.Count = *n;
  if (row.Disposition.empty()) row.Disposition = "none";
  return row;
}

Error parseError(std::string_view inner) { return Error(kParseError, fmt::format("dmarc: parse error: {}", inner)); }

}  // namespace

platform::Time parseEpoch(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::string_view digits = t.starts_with('+') ? t.substr(1) : t;
  int64_t sec = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sec);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (t.starts_with('+') && digits.starts_with('-')))
    return {};
  // What 64-bit nanoseconds can hold (about 1678..2261); beyond that the
  // value cannot be a real report period.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (sec > kLimit || sec < -kLimit) return {};
  return platform::Time::Unix(sec);
}

Result<Report> parseXML(std::string_view xml) {
  initLibxml();
  if (xml.size() > static_cast<size_t>(INT32_MAX) / 2) return Fail(Error("document too large"));

  // Text in UTF-16 or UTF-32 (marked by its byte order mark) is left to
  // libxml2 as it is. Everything else is turned into UTF-8 here and parsed
  // with the declaration ignored:
  //  - well-formed UTF-8 stays as it is, whatever the declaration says (many
  //    senders declare a legacy charset and write UTF-8);
  //  - otherwise the declared charset is decoded (iconv), or ISO-8859-1 when
  //    the document claims UTF-8 or nothing or the declared decoding fails,
  //    so stored text is always valid UTF-8.
  // The encoding is never handed to libxml2 itself: with a converter in its
  // input, a document above 10 MB trips its lookup limit, which only
  // XML_PARSE_HUGE (and with it weaker entity limits) would lift.
  int options = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::string converted;
  std::string_view text = xml;
  if (!hasWideBOM(xml)) {
    options |= XML_PARSE_IGNORE_ENC;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // White space around the document means nothing, and a long run of it
    // would trip the same lookup limit.
    text = TrimSpace(text);
    if (!validUTF8(text)) {
      auto declared = declaredEncoding(text);
      std::optional<std::string> decoded;
      if (!declared.empty() && declared != "utf-8" && declared != "utf8") decoded = iconvToUTF8(text, declared);
      converted = decoded ? std::move(*decoded) : latin1ToUTF8(text);
      text = converted;
    }
  }

  if (text.size() > static_cast<size_t>(INT32_MAX)) return Fail(Error("document too large"));

  Problems problems;
  tCurrent = &problems;
  xmlSetGenericErrorFunc(nullptr, ignoreGeneric);
  xmlSetStructuredErrorFunc(nullptr, collect);

  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
  if (!ctxt) {
    tCurrent = nullptr;
    return Fail(Error("cannot create an XML parser"));
  }
  ctxt->sax->serror = collect;
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
      xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr, options),
      xmlFreeDoc);
  const bool halted = ctxt->disableSAX != 0;
  tCurrent = nullptr;

  auto syntax = [](int line, const std::string& msg) {
    return Error(fmt::format("XML syntax error on line {}: {}", line, msg));
  };
  if (!problems.fatal.empty()) return Fail(syntax(problems.fatalLine, problems.fatal));
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr) {
    if (problems.first.empty()) return Fail(Error("document is empty"));
    return Fail(syntax(problems.firstLine, problems.first));
  }
  if (halted) return Fail(syntax(problems.firstLine, problems.first.empty() ? "parser stopped" : problems.first));
  if (localName(root) != "feedback")
    return Fail(Error(fmt::format("expected element type <feedback> but have <{}>", localName(root))));

  Report r;
  Status failed = Ok();
  size_t recordNo = 0;
  eachElement(root, [&](const xmlNode* el, std::string_view name) {
    if (!failed) return;
    if (name == "report_metadata") {
      eachElement(el, [&](const xmlNode* f, std::string_view n) {
        if (n == "org_name") r.OrgName = textOf(f);
        else if (n == "email") r.ReporterEmail = textOf(f);
        else if (n == "report_id") r.ReportID = textOf(f);
        else if (n == "date_range") {
          eachElement(f, [&](const xmlNode* d, std::string_view dn) {
            if (dn == "begin") r.DateRangeBegin = parseEpoch(textOf(d));
            else if (dn == "end") r.DateRangeEnd = parseEpoch(textOf(d));
          });
        }
      });
    } else if (name == "policy_published") {
      eachElement(el, [&](const xmlNode* f, std::string_view n) {
        if (n == "domain") r.Domain = LowerASCII(textOf(f));
        else if (n == "p") r.Policy = textOf(f);
        else if (n == "sp") r.SubdomainPolicy = textOf(f);
        else if (n == "pct") r.Percent = textOf(f);
      });
    } else if (name == "record") {
      auto row = parseRecord(el, ++recordNo);
      if (!row) failed = Fail(row.error());
      else r.Rows.push_back(std::move(*row));
    }
  });
  if (!failed) return Fail(failed.error());
  return r;
}

Result<Report> Parse(std::string_view body) {
  auto xml = unwrap(body);
  if (!xml) return Fail(parseError(xml.error().Text()));
  auto r = parseXML(*xml);
  if (!r) return Fail(parseError(r.error().Text()));
  if (r->Domain.empty() || r->ReportID.empty()) return Fail(parseError("missing report_metadata or policy_published"));
  return r;
}

std::vector<Record> rowsOf(const Report& r) {
  std::vector<Record> out;
  out.reserve(r.Rows.size());
  for (const auto& row : r.Rows) {
    Record rec;
    rec.ReportID = r.ReportID;
    rec.OrgName = r.OrgName;
    rec.ReporterEmail = r.ReporterEmail;
    rec.Domain = r.Domain;
    rec.DateRangeBegin = r.DateRangeBegin;
    rec.DateRangeEnd = r.DateRangeEnd;
    rec.SourceIP = row.SourceIP;
    rec.Count = row.Count;
    rec.Disposition = row.Disposition;
    rec.DKIMResult = row.DKIMResult;
    rec.SPFResult = row.SPFResult;
    rec.DKIMDomain = row.DKIMDomain;
    rec.SPFDomain = row.SPFDomain;
    rec.PolicyPublished = r.Policy;
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace orvane::dmarc
