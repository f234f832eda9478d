/*
 * Parses multipart/form-data. ParseHeaderValue splits a header value into a lower-cased value and
 * its parameters, decoding RFC 2231 `key*` forms, and FormDataBoundary uses it to take the
 * boundary from a Content-Type. Parser::Impl is a state machine (Preamble, Headers, Body, then
 * Epilogue, or Failed, which sticks) that Feed drives through process over each chunk. Bytes that
 * might still start a delimiter are kept in `held` and run again with the next chunk or by Finish.
 * Each part is reported to an Events sink as OnPart, OnData pieces and OnPartEnd. FormBuilder is
 * such a sink that fills a Form, and Parse feeds one in-memory body through it.
 */
#include "internal/platform/multipart/multipart.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/text.hpp"

namespace orvane::platform::multipart {

namespace {

// Wraps the text as a kMalformed error, so any Result-returning function here can simply `return
// malformed(...)`.
std::unexpected<Error> malformed(std::string text) { return Fail(Error(kMalformed, std::move(text))); }

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// RFC 2045 token characters.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Space, control bytes, DEL and every byte of 0x80 or above are rejected before the separator
  // check, so tokens are plain printable ASCII.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Consumes the longest run of token characters from the front of `s`, advancing `s` past it. The
// result is empty when `s` starts with a non-token character, and then `s` is left as it was.
std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// RFC 2231 extended value: charset'language'percent-encoded.
Result<std::string> decodeExtended(std::string_view v) {
  // Both single quotes are required. For example "utf-8''caf%C3%A9" gives q1 = 5 and q2 = 6, so
  // the charset is "utf-8", the language is empty, and decoding starts at index 7.
  auto q1 = v.find('\'');
  auto q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return malformed(fmt::format("multipart: invalid extended parameter value {}", Quote(v)));
  auto charset = LowerASCII(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii")
    return malformed(fmt::format("multipart: unsupported charset {}", Quote(charset)));
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both hex digits must lie inside `v`, so a "%4" at the very end gives -1 and the value is
    // malformed. "%C3" becomes 12 * 16 + 3 = 195.
    int hi = i + 2 < v.size() ? HexDigitValue(v[i + 1]) : -1;
    int lo = i + 2 < v.size() ? HexDigitValue(v[i + 2]) : -1;
    if (hi < 0 || lo < 0) return malformed(fmt::format("multipart: invalid percent-encoding in {}", Quote(v)));
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Steps over the two hex digits; the loop's own ++i then moves on to the next character.
    i += 2;
  }
  return out;
}

// bchars of RFC 2046 (a space only inside).
bool validBoundary(std::string_view b) {
  // A boundary must be 1 to 70 characters long and may not end in a space. So "a b" passes and "ab
  // " fails.
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  static constexpr std::string_view kExtra = "'()+_,-./:=? ";
  return std::all_of(b.begin(), b.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Header values
// ---------------------------------------------------------------------------

std::string_view HeaderValue::Param(std::string_view name) const {
  // Matches the name exactly, so callers pass lower-case names, as ParseHeaderValue stores them.
  // An absent parameter and an empty value both give "", and HasParam tells them apart.
  for (const auto& [k, v] : Params) {
    if (k == name) return v;
  }
  return {};
}

bool HeaderValue::HasParam(std::string_view name) const {
  return std::any_of(Params.begin(), Params.end(), [&](const auto& p) { return p.first == name; });
}

Result<HeaderValue> ParseHeaderValue(std::string_view s) {
  const std::string_view whole = s;
  HeaderValue out;
  s = skipSpace(s);
  auto semi = s.find(';');
  // The value is whatever comes before the first ';', trimmed. A ';' inside a later quoted
  // parameter does not matter here, because only the first one splits.
  auto head = TrimSpace(s.substr(0, semi));
  if (head.empty()) return malformed(fmt::format("multipart: no value in {}", Quote(whole)));
  // "type/subtype" or a single token (a disposition type).
  auto slash = head.find('/');
  auto isToken = [](std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), isTokenChar); };
  // The value is either one token or two non-empty tokens around the first '/'. "form-data"
  // passes, while "text/" and "/plain" fail.
  if (slash == std::string_view::npos ? !isToken(head) : !isToken(head.substr(0, slash)) || !isToken(head.substr(slash + 1)))
    return malformed(fmt::format("multipart: invalid value {}", Quote(head)));
  out.Value = LowerASCII(head);
  // From here on `s` is either empty or starts at a ';', which is what the loop below expects each
  // time round.
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi);

  // Extended parameters are set aside and merged only after all parameters have been read, so they
  // override plain ones whatever order they came in.
  std::vector<std::pair<std::string, std::string>> extended;
  while (!s.empty()) {
    // s starts at ';'.
    s.remove_prefix(1);
    s = skipSpace(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    auto key = takeToken(s);
    s = skipSpace(s);
    // A key must be followed, after optional blanks, by '='. So "; foo" and "; =x" are both
    // malformed.
    if (key.empty() || s.empty() || s.front() != '=')
      return malformed(fmt::format("multipart: invalid parameter in {}", Quote(whole)));
    s.remove_prefix(1);
    s = skipSpace(s);
    std::string value;
    // In a quoted string a backslash takes the next character literally. A backslash at the very
    // end of input is kept, but the string stays unclosed and is rejected.
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && !s.empty()) {
          c = s.front();
          s.remove_prefix(1);
        }
        value.push_back(c);
      }
      if (!closed) return malformed(fmt::format("multipart: unterminated quoted string in {}", Quote(whole)));
    } else {
      auto tok = takeToken(s);
      if (tok.empty()) return malformed(fmt::format("multipart: invalid parameter in {}", Quote(whole)));
      value.assign(tok);
    }
    s = skipSpace(s);
    // After a value only blanks and then ';' or the end may follow. So `a=b c` is malformed.
    if (!s.empty() && s.front() != ';')
      return malformed(fmt::format("multipart: invalid parameter in {}", Quote(whole)));

    std::string k = LowerASCII(key);
    // Duplicates are found on the lower-cased name within the plain list or the extended list. So
    // "Name" with "name" fails, while "name" with "name*" is allowed and merged below.
    if (out.HasParam(k) || std::any_of(extended.begin(), extended.end(), [&](const auto& p) { return p.first == k; }))
      return malformed(fmt::format("multipart: duplicate parameter {} in {}", Quote(k), Quote(whole)));
    // A key ending in '*' keeps its '*' until the merge, so it cannot collide with the plain key
    // during the duplicate check.
    if (k.ends_with('*')) {
      auto decoded = decodeExtended(value);
      if (!decoded) return Fail(decoded.error());
      extended.emplace_back(std::move(k), std::move(*decoded));
    } else {
      out.Params.emplace_back(std::move(k), std::move(value));
    }
  }
  // The extended form wins over the plain one of the same name.
  for (auto& [k, v] : extended) {
    // Drops the trailing '*', so "filename*" becomes "filename". An existing plain entry is
    // overwritten in place and keeps its position; otherwise the decoded value is appended at the
    // end.
    std::string plain = k.substr(0, k.size() - 1);
    auto it = std::find_if(out.Params.begin(), out.Params.end(), [&](const auto& p) { return p.first == plain; });
    if (it != out.Params.end()) it->second = std::move(v);
    else out.Params.emplace_back(std::move(plain), std::move(v));
  }
  return out;
}

Result<std::string> FormDataBoundary(std::string_view contentType) {
  // A missing or blank Content-Type is reported as kNotMultipart rather than as a malformed value.
  if (TrimSpace(contentType).empty()) return Fail(kNotMultipart);
  auto v = ParseHeaderValue(contentType);
  if (!v) return Fail(v.error());
  // The value is lower-cased by ParseHeaderValue, so "Multipart/Form-Data" is accepted. A
  // `boundary=""` reaches the empty check below and gives kNoBoundary.
  if (v->Value != "multipart/form-data") return Fail(kNotMultipart);
  auto b = v->Param("boundary");
  if (b.empty()) return Fail(kNoBoundary);
  if (!validBoundary(b)) return malformed(fmt::format("multipart: invalid boundary {}", Quote(b)));
  return std::string(b);
}

std::string_view PartHeader::Get(std::string_view name) const {
  for (const auto& [k, v] : Fields) {
    // Compares names case-insensitively and returns the first field that matches, because Fields
    // keeps the header names as they were sent.
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------

struct Parser::Impl {
  // Failed is terminal: every later process, feed, Feed and Finish call returns the stored
  // `failure`.
  enum class State { Preamble, Headers, Body, Epilogue, Failed };

  std::string dashBoundary;  // "--" + boundary
  Events& events;
  Limits limits;
  State state = State::Preamble;
  std::string nl = "\r\n";  // the line ending, settled by the first delimiter line
  std::string delim;        // nl + dashBoundary
  bool bodyStart = false;   // nothing of the current part's body seen yet
  bool preambleLineStart = true;  // the preamble bytes at hand begin a line
  // `total` counts every byte fed so far, checked against MaxBytes. `parts` counts the parts
  // begun, checked against MaxParts.
  size_t total = 0, parts = 0;
  std::string held;         // bytes kept back between calls
  PartHeader header;        // the header block being read
  // Bytes of the current part's header block read so far, line ends included, checked against
  // MaxHeaderBytes.
  size_t headerBytes = 0;
  Error failure;

  // `delim` is built from `nl` and `dashBoundary`, which are declared earlier and so already
  // initialised. It starts out using CRLF until preamble learns the real line ending.
  Impl(std::string boundary, Events& ev, Limits l)
      : dashBoundary("--" + std::move(boundary)), events(ev), limits(l), delim(nl + dashBoundary) {}

  // Records the error and moves to Failed, so the same error comes back from every later call.
  std::unexpected<Error> fail(Error e) {
    state = State::Failed;
    failure = e;
    return Fail(std::move(e));
  }

  // What follows "--boundary" (rest): 0 = more bytes are needed to tell,
  // -1 = not a delimiter after all, else the length of "--" (closing set)
  // or of the transport padding plus the line end. With learnNL the line
  // end found (CRLF or LF) becomes the body's line ending.
  long afterDelimiter(std::string_view rest, bool atEnd, bool& closing, bool learnNL) {
    closing = false;
    if (rest.starts_with("--")) {
      closing = true;
      return 2;
    }
    // A lone "-" may be the first half of a closing "--", so it is undecided until input ends.
    if (rest == "-") return atEnd ? -1 : 0;
    size_t i = 0;
    while (i < rest.size() && isSpace(rest[i])) ++i;
    auto tail = rest.substr(i);
    if (learnNL) {
      if (tail.starts_with("\r\n")) {
        nl = "\r\n";
        return static_cast<long>(i + 2);
      }
      if (tail.starts_with("\n")) {
        nl = "\n";
        return static_cast<long>(i + 1);
      }
      // An empty tail or a lone "\r" may still grow into CRLF or LF. So the answer waits for more
      // bytes, or is -1 once input has ended.
      if (tail.empty() || tail == "\r") return atEnd ? -1 : 0;
      return -1;
    }
    if (tail.starts_with(nl)) return static_cast<long>(i + nl.size());
    // The tail may be a prefix of the learned line ending, such as "\r" when `nl` is CRLF. Then it
    // waits, or gives -1 at the end of input.
    if (tail.size() < nl.size() && std::string_view(nl).starts_with(tail)) return atEnd ? -1 : 0;
    return -1;
  }

  // Consumes what it can of `in`; returns how many bytes it used. The rest
  // is kept for the next call.
  Result<size_t> process(std::string_view in, bool atEnd) {
    // Each state works on in[pos..] and either moves `pos` and the state on, returning nullopt so
    // the loop continues in the new state, or returns how much of `in` was consumed. That count is
    // how feed knows what to hold back.
    size_t pos = 0;
    for (;;) {
      Step step;
      switch (state) {
        case State::Failed:
          return Fail(failure);
        case State::Epilogue:
          // Everything after the closing delimiter is consumed and ignored.
          return in.size();
        case State::Preamble:
          step = preamble(in, pos, atEnd);
          break;
        case State::Headers:
          step = headerLine(in, pos);
          break;
        case State::Body:
          step = body(in, pos, atEnd);
          break;
      }
      if (step) return std::move(*step);
    }
  }

  // What one state made of in[pos..]: nothing when it moved pos on (and
  // perhaps the state) and the next state goes on, else what process
  // returns.
  using Step = std::optional<Result<size_t>>;

  // Before the first delimiter line: "--boundary" at the start of the body
  // or of a line, then padding and the line end (or "--").
  Step preamble(std::string_view in, size_t& pos, bool atEnd) {
    std::string_view rest = in.substr(pos);
    size_t from = 0;
    for (;;) {
      size_t at = rest.find(dashBoundary, from);
      if (at == std::string_view::npos) {
        // Drop all but what may begin a delimiter.
        size_t keep = atEnd ? 0 : std::min(rest.size(), dashBoundary.size() - 1);
        size_t cut = rest.size() - keep;
        // Remembers whether the next unseen byte starts a line; when nothing is cut the earlier
        // answer still holds.
        if (cut > 0) preambleLineStart = rest[cut - 1] == '\n';
        return pos + cut;
      }
      // A match counts only at a line start. At offset 0 the answer carried over from earlier
      // calls is used.
      bool lineStart = at > 0 ? rest[at - 1] == '\n' : preambleLineStart;
      if (!lineStart) {
        from = at + 1;
        continue;
      }
      bool closing = false;
      long n = afterDelimiter(rest.substr(at + dashBoundary.size()), atEnd, closing, true);
      // Undecided: the bytes before the match are consumed and the match itself is held and tried
      // again with more input. It started a line, so `preambleLineStart` stays true.
      if (n == 0) {
        preambleLineStart = true;
        return pos + at;
      }
      if (n < 0) {
        from = at + 1;
        continue;
      }
      // Rebuilt now that afterDelimiter, with learnNL set, has fixed `nl` for the rest of the
      // body.
      delim = nl + dashBoundary;
      pos += at + dashBoundary.size() + static_cast<size_t>(n);
      // A closing delimiter as the very first delimiter line gives a body with no parts.
      if (closing) {
        state = State::Epilogue;
        return in.size();
      }
      if (auto st = beginPart(); !st) return Fail(st.error());
      return std::nullopt;
    }
  }

  // One line of a part's header block; the blank line ends it.
  Step headerLine(std::string_view in, size_t& pos) {
    std::string_view rest = in.substr(pos);
    auto eol = rest.find('\n');
    if (eol == std::string_view::npos) {
      // A header line not yet ended is counted against the limit too, so an endless header fails
      // instead of being held without bound. Otherwise the partial line stays held.
      if (headerBytes + rest.size() > limits.MaxHeaderBytes)
        return fail(Error(kMalformed, "multipart: part header too large"));
      return pos;
    }
    headerBytes += eol + 1;
    if (headerBytes > limits.MaxHeaderBytes) return fail(Error(kMalformed, "multipart: part header too large"));
    auto line = rest.substr(0, eol);
    // Header lines may end in CRLF or bare LF, whatever `nl` was learned.
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos += eol + 1;
    if (line.empty()) {
      if (auto st = endHeaders(); !st) return Fail(st.error());
      return std::nullopt;
    }
    // A line starting with a blank continues the previous field: it is trimmed and appended after
    // one space. A continuation with no field before it is malformed.
    if (isSpace(line.front())) {
      if (header.Fields.empty())
        return fail(Error(kMalformed, fmt::format("multipart: malformed MIME header initial line: {}", Quote(line))));
      auto& v = header.Fields.back().second;
      v += ' ';
      v += TrimSpace(line);
      return std::nullopt;
    }
    auto colon = line.find(':');
    // A line without ':' gets an empty name and is rejected as malformed.
    auto name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar))
      return fail(Error(kMalformed, fmt::format("multipart: malformed MIME header line: {}", Quote(line))));
    header.Fields.emplace_back(std::string(name), std::string(TrimSpace(line.substr(colon + 1))));
    return std::nullopt;
  }

  // A part's body up to the next delimiter line.
  Step body(std::string_view in, size_t& pos, bool atEnd) {
    std::string_view rest = in.substr(pos);
    // An empty part may put its delimiter right after the blank line,
    // without a line end of its own.
    if (bodyStart) {
      // At body start, input shorter than "--boundary" that could still become it is held, unless
      // input has ended.
      if (rest.size() < dashBoundary.size() && std::string_view(dashBoundary).starts_with(rest) && !atEnd)
        return pos;
      // If what follows "--boundary" is not a delimiter end (n < 0), the bytes are treated as body
      // data by the normal search below.
      if (rest.starts_with(dashBoundary)) {
        bool closing = false;
        long n = afterDelimiter(rest.substr(dashBoundary.size()), atEnd, closing, false);
        if (n == 0) return pos;
        if (n > 0) {
          pos += dashBoundary.size() + static_cast<size_t>(n);
          if (auto st = endPart(closing); !st) return Fail(st.error());
          return std::nullopt;
        }
      }
    }
    size_t from = 0;
    for (;;) {
      size_t at = rest.find(delim, from);
      if (at == std::string_view::npos) {
        // Everything except a possible start of the delimiter.
        size_t keep = std::min(rest.size(), delim.size() - 1);
        if (atEnd) keep = 0;
        size_t give = rest.size() - keep;
        if (auto st = data(rest.substr(0, give)); !st) return Fail(st.error());
        return pos + give;
      }
      bool closing = false;
      long n = afterDelimiter(rest.substr(at + delim.size()), atEnd, closing, false);
      // The body up to the candidate is handed over, and the candidate itself is held until more
      // input decides it.
      if (n == 0) {
        if (auto st = data(rest.substr(0, at)); !st) return Fail(st.error());
        return pos + at;
      }
      if (n < 0) {
        // A look-alike such as "\r\n--XYZabc" is body data; the search resumes one byte further
        // on.
        from = at + 1;
        continue;
      }
      // The line end before the delimiter belongs to the delimiter, so it is not part of the body
      // handed over.
      if (auto st = data(rest.substr(0, at)); !st) return Fail(st.error());
      pos += at + delim.size() + static_cast<size_t>(n);
      if (auto st = endPart(closing); !st) return Fail(st.error());
      return std::nullopt;
    }
  }

  Status data(std::string_view d) {
    // Empty pieces are never delivered. A delivered piece clears `bodyStart`, so the no-line-end
    // shortcut in body applies only before any data.
    if (d.empty()) return Ok();
    bodyStart = false;
    if (auto st = events.OnData(d); !st) return fail(st.error());
    return Ok();
  }

  Status beginPart() {
    // Counting happens when a part begins, so with MaxParts 1000 the 1001st delimiter fails before
    // its headers are read.
    if (++parts > limits.MaxParts) return fail(Error(kTooLarge, "multipart: too many parts"));
    header = PartHeader{};
    headerBytes = 0;
    state = State::Headers;
    return Ok();
  }

  Status endHeaders() {
    // Content-Disposition is optional. Name is taken only for the "form-data" type, while FileName
    // and HasFileName come from any type. A `filename=""` sets HasFileName, yet IsFile stays
    // false.
    if (auto cd = header.Get("Content-Disposition"); !cd.empty()) {
      auto v = ParseHeaderValue(cd);
      if (!v) return fail(v.error().Wrap("multipart: Content-Disposition"));
      if (v->Value == "form-data") header.Name = std::string(v->Param("name"));
      header.HasFileName = v->HasParam("filename");
      header.FileName = std::string(v->Param("filename"));
    }
    // The state is set before OnPart, so an error from the callback still ends in Failed through
    // fail.
    state = State::Body;
    bodyStart = true;
    if (auto st = events.OnPart(header); !st) return fail(st.error());
    return Ok();
  }

  Status endPart(bool closing) {
    // OnPartEnd runs before the next part begins, which keeps the Events order promised in the
    // header.
    if (auto st = events.OnPartEnd(); !st) return fail(st.error());
    if (closing) {
      state = State::Epilogue;
      return Ok();
    }
    return beginPart();
  }

  Status feed(std::string_view chunk, bool atEnd) {
    if (state == State::Failed) return Fail(failure);
    // Subtracting min(total, MaxBytes) cannot underflow. With MaxBytes 100 and total 90, an
    // 11-byte chunk fails because 11 > 10.
    if (chunk.size() > limits.MaxBytes - std::min(total, limits.MaxBytes))
      return fail(Error(kTooLarge, fmt::format("multipart: body larger than {} bytes", limits.MaxBytes)));
    // With nothing held, the chunk is processed as it is, so OnData views point into the caller's
    // chunk. Only the unused tail is copied into `held`.
    if (held.empty()) {
      auto used = process(chunk, atEnd);
      // The chunk counts toward `total` even when processing fails.
      total += chunk.size();
      if (!used) return Fail(used.error());
      held.assign(chunk.substr(*used));
    } else {
      held.append(chunk);
      // The held bytes and the new chunk are joined into `work`, and OnData views point into it,
      // valid only during the call. `held` is emptied first because it is refilled from `work`
      // afterwards.
      std::string work = std::move(held);
      held.clear();
      auto used = process(work, atEnd);
      total += chunk.size();
      if (!used) return Fail(used.error());
      held.assign(std::string_view(work).substr(*used));
    }
    return Ok();
  }
};

Parser::Parser(std::string boundary, Events& events, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(boundary), events, limits)) {}
// Defined here, where Impl is a complete type, as unique_ptr's deleter requires.
Parser::~Parser() = default;

Status Parser::Feed(std::string_view chunk) {
  // An empty chunk does no work; it only reports a failure that has already happened.
  if (chunk.empty()) return impl_->state == Impl::State::Failed ? Status(Fail(impl_->failure)) : Ok();
  return impl_->feed(chunk, false);
}

Status Parser::Finish() {
  auto& s = *impl_;
  if (s.state == Impl::State::Failed) return Fail(s.failure);
  // Held bytes are decided with atEnd set. A held "\r\n--XYZ" with nothing after it becomes body
  // data, and the parser then ends in Body and reports a missing final boundary.
  if (!s.held.empty() && s.state != Impl::State::Epilogue) {
    // Decide what was held back now that no more can come.
    std::string work = std::move(s.held);
    s.held.clear();
    auto used = s.process(work, true);
    if (!used) return Fail(used.error());
  }
  switch (s.state) {
    case Impl::State::Epilogue:
      return Ok();
    case Impl::State::Preamble:
      return s.fail(Error(kMalformed, "multipart: no boundary line found"));
    case Impl::State::Failed:
      return Fail(s.failure);
    // Headers or Body: a part was open when input ended.
    default:
      return s.fail(Error(kMalformed, "multipart: missing final boundary"));
  }
}

bool Parser::Done() const { return impl_->state == Impl::State::Epilogue; }

// ---------------------------------------------------------------------------
// Form
// ---------------------------------------------------------------------------

const Part* Form::Value(std::string_view name) const {
  for (const auto& p : Parts) {
    // The first match wins, found by a linear scan. A part with `filename=""` counts as a value,
    // since IsFile needs a non-empty name.
    if (!p.IsFile() && p.Header.Name == name) return &p;
  }
  return nullptr;
}

const Part* Form::File(std::string_view name) const {
  for (const auto& p : Parts) {
    if (p.IsFile() && p.Header.Name == name) return &p;
  }
  return nullptr;
}

// Collects the parts; keeps a body as a view into the input while its
// pieces arrive back to back, and copies it otherwise.
class FormBuilder final : public Events {
 public:
  FormBuilder(Form& f, std::string_view input) : form_(f), input_(input) {}

  // A new part starts empty and in view mode. Its Part is appended before any data, so OnData can
  // always write to back().
  Status OnPart(const PartHeader& h) override {
    form_.Parts.push_back(Part{h, {}});
    copy_ = nullptr;
    return Ok();
  }
  Status OnData(std::string_view d) override {
    auto& body = form_.Parts.back().Body;
    // Pieces handed over from the parser's own buffer are not in the input.
    auto addr = [](const char* c) { return reinterpret_cast<uintptr_t>(c); };
    // Compares addresses to tell whether the piece lies wholly inside the input given to Parse.
    // Pieces from held bytes, such as those decided in Finish, do not.
    bool inInput = addr(d.data()) >= addr(input_.data()) &&
                   addr(d.data()) + d.size() <= addr(input_.data()) + input_.size();
    if (copy_ != nullptr) {
      copy_->append(d);
      // The view is refreshed after every append, because append may reallocate the string.
      body = *copy_;
    } else if (body.empty() && inInput) {
      body = d;
    } else if (inInput && body.data() + body.size() == d.data()) {
      body = std::string_view(body.data(), body.size() + d.size());
    } else {
      // Otherwise the body so far is copied into a new owned string, and the part keeps copying
      // until it ends. A deque does not move its elements when one is added at the end, so earlier
      // parts' views stay valid.
      copy_ = &form_.owned_.emplace_back(body);
      copy_->append(d);
      body = *copy_;
    }
    return Ok();
  }
  Status OnPartEnd() override {
    copy_ = nullptr;
    return Ok();
  }

 private:
  Form& form_;
  std::string_view input_;
  // The owned string of the current part once it has switched to copying; null while the part is
  // still a view.
  std::string* copy_ = nullptr;
};

Result<Form> Parse(std::string_view body, std::string_view boundary, Limits limits) {
  Form form;
  FormBuilder builder(form, body);
  Parser p(std::string(boundary), builder, limits);
  // The whole body is fed as one chunk, so most bodies become views into it; feed applies
  // limits.MaxBytes.
  if (auto st = p.Feed(body); !st) return Fail(st.error());
  if (auto st = p.Finish(); !st) return Fail(st.error());
  return form;
}

}  // namespace orvane::platform::multipart
