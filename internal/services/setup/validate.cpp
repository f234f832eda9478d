/*
 * Checks first-run setup input: it reads one mailbox address with a hand-written recursive-descent
 * parser, and it tests whether a text is a fully-qualified host name. parseAddress builds an
 * addrParser over the text and calls single. single first checks the whole input as UTF-8, then
 * tries a bare addr-spec. If that fails, it rewinds pos_ and reads an optional phrase followed by
 * an angle-addr. The consume* helpers share pos_: each one either advances it or returns an error.
 * Every byte at or above 0x80 passes the character classes. looksLikeFQDN stands apart and checks
 * only lengths and characters.
 */
#include "internal/services/setup/validate.hpp"

#include "internal/platform/text.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::setup {

namespace {

bool isWSP(unsigned char c) { return c == ' ' || c == '\t'; }
// Folding white space as it reaches us: line breaks may have been kept.
bool isFWS(unsigned char c) { return isWSP(c) || c == '\r' || c == '\n'; }
// Lets any byte of a multibyte sequence through the classes below; validUTF8, run once over the
// whole input, is what keeps those sequences well formed.
bool isUTF8(unsigned char c) { return c >= 0x80; }

bool isAtext(unsigned char c) {
  if (isUTF8(c)) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '/': case '=': case '?': case '^': case '_': case '`': case '{':
    case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}
bool isVchar(unsigned char c) { return (c >= 33 && c <= 126) || isUTF8(c); }
bool isQtext(unsigned char c) { return isVchar(c) && c != '"' && c != '\\'; }
bool isCtext(unsigned char c) { return isVchar(c) && c != '(' && c != ')' && c != '\\'; }
bool isDtext(unsigned char c) { return isVchar(c) && c != '[' && c != ']' && c != '\\'; }

// The lead byte gives the count of continuation bytes (1 to 3), and their low six bits are shifted
// into cp. For example, "\xC3\xA9" gives n=1 and cp = (0x03<<6)|0x29 = 0xE9, which is accepted;
// "\xC0\x80" decodes to 0 and is rejected as overlong. A stray continuation byte (0x80-0xBF) or a
// lead of 0xF8 or above fails at once.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut short by the end of the text fails here instead of reading past it.
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    // Skips the lead byte plus its n continuation bytes.
    i += n + 1;
  }
  return true;
}

Error mailError(std::string_view text) { return Error(std::string("mail: ") + std::string(text)); }

// A recursive-descent reader over the address text. Each consume* method
// either advances past what it read or fails; the caller resets pos_ when it
// wants to try another reading.
class addrParser {
 public:
  explicit addrParser(std::string_view s) : s_(s) {}

  Result<Mailbox> single() {
    if (!validUTF8(s_)) return Fail(mailError("invalid UTF-8 in address"));
    if (auto st = skipCFWS(); !st) return Fail(st.error());
    if (empty()) return Fail(mailError("no address"));
    const size_t start = pos_;

    // A bare addr-spec is the stricter grammar: try it first.
    // A display name cannot hold a bare "@", so an addr-spec that reads
    // cleanly is the whole mailbox, and anything after it is a second one.
    auto spec = consumeAddrSpec();
    if (spec) {
      if (auto st = skipCFWS(); !st) return Fail(st.error());
      // A bare addr-spec has no display name, so Name stays empty.
      if (empty()) return Mailbox{{}, *spec};
      return Fail(trailing());
    }
    // Kept so that this error can still be reported after the name-addr reading fails, when the
    // input looks like it was meant as an addr-spec.
    const Error specErr = spec.error();
    // Back to just past the leading CFWS, so the second reading starts where the first one did.
    pos_ = start;

    // name-addr = [display-name] angle-addr
    Mailbox box;
    if (peek() != '<') {
      auto name = consumePhrase();
      if (!name) return Fail(looksLikeAddrSpec(start) ? specErr : name.error());
      box.Name = std::move(*name);
      if (auto st = skipCFWS(); !st) return Fail(st.error());
    }
    // A colon after the phrase is group syntax ("Team: a@b;"), which this parser refuses.
    if (!empty() && peek() == ':') return Fail(mailError("expected single address, got a group"));
    if (empty() || peek() != '<') {
      // For "john@", the addr-spec reading fails with "no domain in addr-spec". The phrase reads
      // "john" and stops at "@", and because an "@" with no "<" follows start, that first error is
      // the one returned.
      if (looksLikeAddrSpec(start)) return Fail(specErr);
      bool atext = !box.Name.empty();
      // A name made only of atext and dots, such as "john", reads as an address missing its "@".
      // "John Smith" holds a space, so it gets "no angle-addr".
      for (unsigned char c : box.Name) atext = atext && (isAtext(c) || c == '.');
      return Fail(mailError(atext ? "missing '@' or angle-addr" : "no angle-addr"));
    }
    // Steps past "<"; consumeAddrSpec skips any CFWS inside the brackets itself.
    ++pos_;
    auto inner = consumeAddrSpec();
    if (!inner) return Fail(inner.error());
    if (auto st = skipCFWS(); !st) return Fail(st.error());
    if (empty() || peek() != '>') return Fail(mailError("unclosed angle-addr"));
    ++pos_;
    if (auto st = skipCFWS(); !st) return Fail(st.error());
    if (!empty()) return Fail(trailing());
    box.Spec = std::move(*inner);
    return box;
  }

 private:
  bool empty() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  Error trailing() const {
    // Quotes everything from pos_ on. For "a@b, c@d", pos_ stands at ",", so the message shows ",
    // c@d".
    return Error(std::string("mail: expected single address, got ") + Quote(s_.substr(pos_)));
  }

  // The input from start on holds an "@" before any "<": it was meant as an
  // addr-spec, so that reading's error tells the user more.
  bool looksLikeAddrSpec(size_t start) const {
    auto rest = s_.substr(start);
    auto at = rest.find('@');
    // npos is larger than any index, so input with no "<" at all counts as having its "<" after
    // the "@".
    return at != std::string_view::npos && rest.find('<') > at;
  }

  // CFWS: white space and (possibly nested) comments.
  Status skipCFWS() {
    // Alternates runs of white space and whole comments until neither comes next.
    for (;;) {
      while (!empty() && isFWS(peek())) ++pos_;
      if (empty() || peek() != '(') return Ok();
      if (auto st = skipComment(); !st) return st;
    }
  }

  Status skipComment() {
    // Expects pos_ at "("; depth counts nesting, so "(a (b) c)" ends only at its last ")".
    int depth = 0;
    while (!empty()) {
      const unsigned char c = peek();
      if (c == '(') {
        ++depth;
        ++pos_;
      } else if (c == ')') {
        ++pos_;
        if (--depth == 0) return Ok();
      } else if (c == '\\') {
        // A backslash as the last byte ends the loop and gives the unclosed-comment error.
        if (pos_ + 1 >= s_.size()) break;
        const auto q = static_cast<unsigned char>(s_[pos_ + 1]);
        if (!isVchar(q) && !isWSP(q)) return Fail(mailError("bad character in comment"));
        pos_ += 2;
      } else if (isCtext(c) || isFWS(c)) {
        ++pos_;
      } else {
        return Fail(mailError("bad character in comment"));
      }
    }
    return Fail(mailError("misformatted parenthetical comment"));
  }

  // 1*atext *("." 1*atext); with dots false, a plain atom.
  Result<std::string> consumeAtom(bool dots, std::string_view what) {
    const size_t start = pos_;
    // Starting true makes a leading dot fail at once, and a second dot in a row fails the same
    // way; the check after the loop catches a trailing dot. For example, "a..b" fails at the
    // second dot and "a." fails after the loop.
    bool lastDot = true;  // no dot at the start
    while (!empty()) {
      const unsigned char c = peek();
      if (isAtext(c)) {
        lastDot = false;
      } else if (dots && c == '.') {
        if (lastDot) return Fail(mailError(fmt::format("invalid dot in {}", what)));
        lastDot = true;
      } else {
        break;
      }
      ++pos_;
    }
    // Nothing was read, for example when the text starts with "@" or ",".
    if (pos_ == start) return Fail(mailError(fmt::format("no {}", what)));
    if (lastDot) return Fail(mailError(fmt::format("invalid dot in {}", what)));
    return std::string(s_.substr(start, pos_ - start));
  }

  // DQUOTE *([FWS] qcontent) [FWS] DQUOTE; returns the unquoted text.
  Result<std::string> consumeQuoted() {
    // Precondition: pos_ is at the opening quote. A quoted-pair adds only its second character to
    // the output, and folding white space is copied as it stands.
    ++pos_;  // the opening quote
    std::string out;
    while (!empty()) {
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) break;
        const auto q = static_cast<unsigned char>(s_[pos_ + 1]);
        if (!isVchar(q) && !isWSP(q)) return Fail(mailError("bad character in quoted-string"));
        out.push_back(static_cast<char>(q));
        pos_ += 2;
        continue;
      }
      if (!isQtext(c) && !isFWS(c)) return Fail(mailError("bad character in quoted-string"));
      out.push_back(static_cast<char>(c));
      ++pos_;
    }
    return Fail(mailError("unclosed quoted-string"));
  }

  // "[" *([FWS] dtext) [FWS] "]"
  Result<std::string> consumeDomainLiteral() {
    const size_t start = pos_;
    ++pos_;
    while (!empty()) {
      const unsigned char c = peek();
      if (c == ']') {
        ++pos_;
        // Returns the raw text, brackets included. A backslash is not dtext, so escapes inside the
        // literal are refused.
        return std::string(s_.substr(start, pos_ - start));
      }
      if (!isDtext(c) && !isFWS(c)) return Fail(mailError("bad character in domain-literal"));
      ++pos_;
    }
    return Fail(mailError("unclosed domain-literal"));
  }

  // local-part "@" domain, each part with optional CFWS around it.
  Result<std::string> consumeAddrSpec() {
    if (auto st = skipCFWS(); !st) return Fail(st.error());
    if (empty()) return Fail(mailError("no addr-spec"));
    std::string local;
    if (peek() == '"') {
      auto q = consumeQuoted();
      if (!q) return q;
      // A quoted local part must hold at least one character.
      if (q->empty()) return Fail(mailError("empty quoted local part"));
      // Gives the canonical form, so "\"john\"@x" comes out as "john@x".
      local = quoteLocal(*q);
    } else {
      auto a = consumeAtom(true, "local part");
      if (!a) return a;
      local = std::move(*a);
    }
    if (auto st = skipCFWS(); !st) return Fail(st.error());
    if (empty() || peek() != '@') return Fail(mailError("missing @ in addr-spec"));
    ++pos_;
    if (auto st = skipCFWS(); !st) return Fail(st.error());
    if (empty()) return Fail(mailError("no domain in addr-spec"));
    std::string domain;
    if (peek() == '[') {
      auto d = consumeDomainLiteral();
      if (!d) return d;
      domain = std::move(*d);
    } else {
      auto d = consumeAtom(true, "domain");
      if (!d) return d;
      domain = std::move(*d);
    }
    return local + "@" + domain;
  }

  // A quoted local part in its canonical form: bare when it is a dot-atom,
  // else quoted with backslashes before '"' and '\'.
  static std::string quoteLocal(std::string_view s) {
    // Same dot rules as consumeAtom. If any one fails, the text is quoted: "a b" becomes "\"a
    // b\"", and a"b becomes "\"a\\\"b\"".
    bool atom = !s.empty() && s.front() != '.' && s.back() != '.' &&
                s.find("..") == std::string_view::npos;
    for (unsigned char c : s) atom = atom && (isAtext(c) || c == '.');
    if (atom) return std::string(s);
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    return out;
  }

  // phrase = 1*word, word = atom / quoted-string; "." is taken inside words
  // as the obsolete syntax allows ("John Q. Public").
  Result<std::string> consumePhrase() {
    std::vector<std::string> words;
    for (;;) {
      if (auto st = skipCFWS(); !st) return Fail(st.error());
      if (empty()) break;
      const unsigned char c = peek();
      if (c == '"') {
        auto q = consumeQuoted();
        if (!q) return q;
        words.push_back(std::move(*q));
      } else if (isAtext(c) || c == '.') {
        const size_t start = pos_;
        while (!empty() && (isAtext(peek()) || peek() == '.')) ++pos_;
        words.emplace_back(s_.substr(start, pos_ - start));
      } else {
        // Usually "<"; anything the phrase cannot hold ends it, and the caller decides whether
        // that is an error.
        break;
      }
    }
    if (words.empty()) return Fail(mailError("empty phrase"));
    std::string out;
    // Words are joined with single spaces whatever CFWS lay between them: "John  \"Q.\" Public <"
    // gives "John Q. Public".
    for (const auto& w : words) {
      if (!out.empty()) out.push_back(' ');
      out += w;
    }
    return out;
  }

  // A view of the caller's text, so the text must outlive the parser; parseAddress uses the parser
  // only within the call.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Mailbox> parseAddress(std::string_view s) { return addrParser(s).single(); }

bool looksLikeFQDN(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  s = TrimSpace(s);
  // A single label such as "localhost" fails, because it has no dot.
  if (s.empty() || s.size() > 253 || s.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches empty labels ("a..b", ".a"), labels over 63 bytes, and a hyphen at either end
    // ("-a.com").
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    // The last label has been checked, and each one before it passed.
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace orvane::setup
