// The multipart/form-data parser: boundaries from Content-Type values,
// framing edge cases, strictness, limits, and chunked feeding giving the
// same parts as one piece.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/multipart/multipart.hpp"

namespace orvane::platform::multipart {
namespace {

// One Content-Type value and what FormDataBoundary should make of it.
struct BoundaryCase {
  std::string contentType;
  std::string want;            // boundary when ok
  const ErrorKind* kind;       // nullptr: success
};

// Type and parameter names match in any case, and quoted values may hold blanks, ':' and '='. A
// boundary of 70 characters passes but 71 does not. A repeated boundary, a bare parameter name, a
// value ending in a blank or holding '{', an unclosed quote or an empty subtype are all
// kMalformed. Another type or a missing or empty boundary get their own kinds.
TEST(FormDataBoundary, Table) {
  const std::vector<BoundaryCase> cases = {
      {"multipart/form-data; boundary=abc123", "abc123", nullptr},
      {"multipart/form-data;boundary=abc123", "abc123", nullptr},
      {"Multipart/Form-Data; BOUNDARY=MixedCase", "MixedCase", nullptr},
      {R"(multipart/form-data; boundary="quoted boundary:with=chars")", "quoted boundary:with=chars", nullptr},
      {R"(multipart/form-data; charset=utf-8; boundary="x"; )", "x", nullptr},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b'), nullptr},
      {"", "", &kNotMultipart},
      {"application/json", "", &kNotMultipart},
      {"multipart/mixed; boundary=abc", "", &kNotMultipart},
      {"text/plain; boundary=abc", "", &kNotMultipart},
      {"multipart/form-data", "", &kNoBoundary},
      {"multipart/form-data; boundary=\"\"", "", &kNoBoundary},
      {"multipart/form-data; name=x", "", &kNoBoundary},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "", &kMalformed},
      {R"(multipart/form-data; boundary="trailing ")", "", &kMalformed},
      {R"(multipart/form-data; boundary="a{b")", "", &kMalformed},
      {R"(multipart/form-data; boundary="unterminated)", "", &kMalformed},
      {"multipart/form-data; boundary=a; boundary=b", "", &kMalformed},
      {"multipart/form-data; boundary", "", &kMalformed},
      {"multipart/; boundary=x", "", &kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto b = FormDataBoundary(c.contentType);
    if (c.kind == nullptr) {
      ASSERT_TRUE(b.has_value()) << b.error().Text();
      EXPECT_EQ(*b, c.want);
    } else {
      ASSERT_FALSE(b.has_value()) << *b;
      EXPECT_TRUE(b.error().Is(*c.kind)) << b.error().Text();
    }
  }
  // The texts of the two most basic refusals are pinned exactly.
  EXPECT_EQ(FormDataBoundary("application/json").error().Text(), "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(FormDataBoundary("multipart/form-data").error().Text(), "no multipart boundary param in Content-Type");
}

// Quoted values keep backslash-escaped quotes without the backslashes, and filename* in RFC 2231
// form (charset, empty language, percent-encoded bytes) replaces the plain filename given before
// it.
TEST(ParseHeaderValue, ParametersAndRFC2231) {
  auto v = ParseHeaderValue(R"(form-data; name="meta"; filename="a \"b\".eml")");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Value, "form-data");
  EXPECT_EQ(v->Param("name"), "meta");
  EXPECT_EQ(v->Param("filename"), R"(a "b".eml)");
  EXPECT_FALSE(v->HasParam("size"));

  auto ext = ParseHeaderValue("form-data; name=body; filename=\"fallback.eml\"; filename*=UTF-8''caf%C3%A9%20mail.eml");
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_EQ(ext->Param("filename"), "caf\xC3\xA9 mail.eml");
  EXPECT_EQ(ext->Param("name"), "body");

  // An unclosed quote, an empty parameter name, an unquoted value with a blank, no main value, a
  // latin9 charset in filename* and a bad percent escape all give kMalformed.
  for (std::string_view bad : {"form-data; name=\"x", "form-data; =x", "form-data; name=a b", "; name=x",
                               "form-data; filename*=latin9''x", "form-data; filename*=UTF-8''%zz"}) {
    SCOPED_TRACE(bad);
    auto r = ParseHeaderValue(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kMalformed)) << r.error().Text();
  }
}

// A part as the tests compare them.
struct Seen {
  // A flattened part: name and file name from Content-Disposition, the body bytes, whether it
  // counts as a file, and its Content-Type.
  std::string name, filename, body;
  bool file = false;
  std::string contentType;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// PrintToString shows the body with escapes, so CR, LF and binary bytes stay readable in failure
// output.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{name=" << s.name << " filename=" << s.filename << " file=" << s.file << " body=" << testing::PrintToString(s.body) << "}";
}

// Copies each body out of its view so the result can outlive the Form.
std::vector<Seen> seen(const Form& f) {
  std::vector<Seen> out;
  for (const auto& p : f.Parts) {
    out.push_back({p.Header.Name, p.Header.FileName, std::string(p.Body), p.IsFile(),
                   std::string(p.Header.Get("content-type"))});
  }
  return out;
}

// Records the events of a chunked run.
class Recorder final : public Events {
 public:
  // Also checks the event order the Parser must keep: OnPart, then any number of OnData calls,
  // then OnPartEnd, with no part opened inside another.
  std::vector<Seen> parts;
  Status OnPart(const PartHeader& h) override {
    EXPECT_FALSE(open_) << "OnPart inside a part";
    open_ = true;
    parts.push_back({h.Name, h.FileName, "", h.IsFile(), std::string(h.Get("Content-Type"))});
    return Ok();
  }
  Status OnData(std::string_view d) override {
    EXPECT_TRUE(open_) << "OnData outside a part";
    // The parser must never report an empty slice of data.
    EXPECT_FALSE(d.empty());
    parts.back().body.append(d);
    return Ok();
  }
  Status OnPartEnd() override {
    EXPECT_TRUE(open_);
    open_ = false;
    return Ok();
  }

 private:
  bool open_ = false;
};

// Feeds body in slices of chunk bytes, the last possibly shorter, and returns at the first error;
// the parts gathered must match what Parse gives for the whole body.
Result<std::vector<Seen>> parseChunked(std::string_view body, std::string_view boundary, size_t chunk,
                                       Limits limits = {}) {
  Recorder r;
  Parser p(std::string(boundary), r, limits);
  for (size_t i = 0; i < body.size(); i += chunk) {
    if (auto st = p.Feed(body.substr(i, chunk)); !st) return Fail(st.error());
  }
  // Finish reports what only shows once the input is known to be complete, such as a body ending
  // without its closing delimiter; after a good Finish the parser must be Done.
  if (auto st = p.Finish(); !st) return Fail(st.error());
  EXPECT_TRUE(p.Done());
  return r.parts;
}

struct BodyCase {
  std::string label;
  std::string body;
  std::vector<Seen> want;
};

// Used as the boundary of every good body, so its delimiter line is "--XyZ-boundary".
const std::string kB = "XyZ-boundary";

// The line end just before a delimiter belongs to the delimiter, so
// "...\r\n.\r\n\r\n--XyZ-boundary" leaves ".\r\n" in the body. Text before the first delimiter and
// after the closing one is dropped, ghost part included. A lone LF works as a line end too. An
// empty filename gives a value, not a file. A disposition other than form-data gives no name. A
// body with only the closing delimiter has no parts.
std::vector<BodyCase> goodBodies() {
  return {
      {"meta value and body file, CRLF",
       "--XyZ-boundary\r\n"
       "Content-Disposition: form-data; name=\"meta\"\r\n"
       "\r\n"
       "{\"sender\":\"a@x\"}\r\n"
       "--XyZ-boundary\r\n"
       "Content-Disposition: form-data; name=\"body\"; filename=\"m.eml\"\r\n"
       "Content-Type: message/rfc822\r\n"
       "\r\n"
       "Subject: hi\r\n\r\nline one\r\n.\r\n\r\n"
       "--XyZ-boundary--\r\n",
       {{"meta", "", "{\"sender\":\"a@x\"}", false, ""},
        {"body", "m.eml", "Subject: hi\r\n\r\nline one\r\n.\r\n", true, "message/rfc822"}}},
      {"preamble and epilogue are ignored",
       "This is the preamble.\r\n--XyZ-boundary is mentioned here but not at a line start\r\n"
       "--XyZ-boundary\r\n"
       "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
       "1\r\n"
       "--XyZ-boundary--\r\n"
       "epilogue\r\n--XyZ-boundary\r\nContent-Disposition: form-data; name=\"ghost\"\r\n\r\nno\r\n",
       {{"a", "", "1", false, ""}}},
      {"bare LF line endings throughout",
       "--XyZ-boundary\n"
       "Content-Disposition: form-data; name=\"a\"\n\n"
       "x\r\ny\n"
       "--XyZ-boundary\n"
       "Content-Disposition: form-data; name=\"b\"\n\n"
       "z\n"
       "--XyZ-boundary--",
       {{"a", "", "x\r\ny", false, ""}, {"b", "", "z", false, ""}}},
      {"transport padding after the delimiter, no epilogue line end",
       "--XyZ-boundary  \t\r\n"
       "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
       "v\r\n"
       "--XyZ-boundary \r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n"
       "w\r\n"
       "--XyZ-boundary--",
       {{"a", "", "v", false, ""}, {"b", "", "w", false, ""}}},
      {"empty bodies, with and without their own line end",
       "--XyZ-boundary\r\n"
       "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
       "--XyZ-boundary\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n"
       "\r\n"
       "--XyZ-boundary\r\n"
       "Content-Disposition: form-data; name=\"c\"\r\n\r\n"
       "\r\n\r\n"
       "--XyZ-boundary--\r\n",
       {{"a", "", "", false, ""}, {"b", "", "", false, ""}, {"c", "", "\r\n", false, ""}}},
      {"delimiter look-alikes stay in the body",
       "--XyZ-boundary\r\n"
       "Content-Disposition: form-data; name=\"body\"; filename=\"f\"\r\n\r\n"
       "a --XyZ-boundary b\r\n--XyZ-boundaryX\r\n--XyZ-boundary-x\r\n\r\n--XyZ-boundar\r\n-\r\n"
       "--XyZ-boundary--\r\n",
       {{"body", "f", "a --XyZ-boundary b\r\n--XyZ-boundaryX\r\n--XyZ-boundary-x\r\n\r\n--XyZ-boundar\r\n-", true,
         ""}}},
      {"folded header, header names in any case, RFC 2231 file name, no disposition",
       "--XyZ-boundary\r\n"
       "content-disposition: form-data;\r\n"
       "\tname=\"body\"; filename*=UTF-8''r%C3%A9sum%C3%A9.eml\r\n"
       "CONTENT-TYPE: text/plain\r\n\r\n"
       "r\r\n"
       "--XyZ-boundary\r\n"
       "Content-Type: text/plain\r\n\r\n"
       "anonymous\r\n"
       "--XyZ-boundary\r\n"
       "Content-Disposition: attachment; name=\"notform\"\r\n\r\n"
       "n\r\n"
       "--XyZ-boundary--\r\n",
       {{"body", "r\xC3\xA9sum\xC3\xA9.eml", "r", true, "text/plain"},
        {"", "", "anonymous", false, "text/plain"},
        {"", "", "n", false, ""}}},
      {"an empty filename makes a value, binary bytes pass through",
       "--XyZ-boundary\r\n"
       "Content-Disposition: form-data; name=\"meta\"; filename=\"\"\r\n\r\n" +
           std::string("\0\xff\r\x80\n", 5) +
           "\r\n"
           "--XyZ-boundary--\r\n",
       {{"meta", "", std::string("\0\xff\r\x80\n", 5), false, ""}}},
      {"closing delimiter only",
       "--XyZ-boundary--\r\n",
       {}},
  };
}

// Every body must give the same parts in one piece and in slices as small as one byte, which puts
// each delimiter, line end and header across slice edges.
TEST(Parse, GoodBodiesInOnePieceAndInChunks) {
  for (const auto& c : goodBodies()) {
    SCOPED_TRACE(c.label);
    auto form = Parse(c.body, kB);
    ASSERT_TRUE(form) << form.error().Text();
    EXPECT_EQ(seen(*form), c.want);
    for (size_t chunk : {1, 2, 3, 5, 7, 13, 64}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      auto parts = parseChunked(c.body, kB, chunk);
      ASSERT_TRUE(parts) << parts.error().Text();
      EXPECT_EQ(*parts, c.want);
    }
  }
}

// A body of 200000 bytes makes a copy easy to notice.
TEST(Parse, BodiesFedInOnePieceAreViewsIntoTheInput) {
  std::string file(200000, 'm');
  std::string body = "--" + kB + "\r\nContent-Disposition: form-data; name=\"body\"; filename=\"x\"\r\n\r\n" + file +
                     "\r\n--" + kB + "--\r\n";
  auto form = Parse(body, kB);
  ASSERT_TRUE(form) << form.error().Text();
  const Part* p = form->File("body");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Body.size(), file.size());
  auto at = reinterpret_cast<uintptr_t>(p->Body.data());
  auto begin = reinterpret_cast<uintptr_t>(body.data());
  // The address check shows Body points into the input string, which must therefore outlive the
  // Form.
  EXPECT_TRUE(at >= begin && at + p->Body.size() <= begin + body.size()) << "body was copied";
  // A moved Form keeps its views valid.
  Form moved = std::move(*form);
  // The views point into body, not into the Form, so moving the Form leaves them valid.
  EXPECT_EQ(moved.File("body")->Body, file);
}

// Value looks only at non-file parts and File only at file parts, so "meta" finds a different part
// in each; with repeated names the first match wins.
TEST(Form, ValuesAndFilesAreLookedUpSeparately) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"meta\"; filename=\"meta.json\"\r\n\r\nfile-meta\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"body\"\r\n\r\nvalue-body\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\nfirst\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\nsecond\r\n"
      "--b--\r\n";
  auto form = Parse(body, "b");
  ASSERT_TRUE(form) << form.error().Text();
  ASSERT_NE(form->Value("meta"), nullptr);
  EXPECT_EQ(form->Value("meta")->Body, "first");
  EXPECT_EQ(form->File("meta")->Body, "file-meta");
  EXPECT_EQ(form->File("body"), nullptr);
  EXPECT_EQ(form->Value("body")->Body, "value-body");
  EXPECT_EQ(form->Value("missing"), nullptr);
}

struct BadCase {
  std::string label;
  std::string body;
  const ErrorKind* kind;
  std::string text;  // exact error text when not empty
  Limits limits{};
};

// Each case must fail with the same kind both in one piece and in slices of 1, 4 and 9 bytes, and
// its text is compared only where one is given. A header block over MaxHeaderBytes is kMalformed,
// while too many parts and too many bytes are kTooLarge. The 20-byte limit is checked against the
// whole input, and the one part alone is already 52 bytes.
TEST(Parse, MalformedBodiesAreRefusedWithClearErrors) {
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  const std::vector<BadCase> cases = {
      {"missing final boundary", part, &kMalformed, "multipart: missing final boundary"},
      {"cut inside the headers", "--b\r\nContent-Disposition: form-da", &kMalformed,
       "multipart: missing final boundary"},
      {"closing delimiter cut short", part + "--b-", &kMalformed, "multipart: missing final boundary"},
      {"delimiter without closing dashes at the end", part + "--b", &kMalformed, "multipart: missing final boundary"},
      {"no boundary line at all", "just some text\r\n", &kMalformed, "multipart: no boundary line found"},
      {"empty body", "", &kMalformed, "multipart: no boundary line found"},
      {"other boundary", "--c\r\n\r\nx\r\n--c--\r\n", &kMalformed, "multipart: no boundary line found"},
      {"header line without colon", "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--\r\n", &kMalformed,
       "multipart: malformed MIME header line: \"Content-Disposition form-data\""},
      {"continuation before any header", "--b\r\n folded\r\n\r\nx\r\n--b--\r\n", &kMalformed, ""},
      {"bad Content-Disposition", "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--b--\r\n",
       &kMalformed, ""},
      {"too many parts", part + part + part + "--b--\r\n", &kTooLarge, "multipart: too many parts",
       Limits{.MaxParts = 2}},
      {"header block too large", "--b\r\nX-Long: " + std::string(300, 'h') + "\r\n\r\nx\r\n--b--\r\n", &kMalformed,
       "multipart: part header too large", Limits{.MaxHeaderBytes = 256}},
      {"body over the byte limit", part + "--b--\r\n", &kTooLarge, "multipart: body larger than 20 bytes",
       Limits{.MaxBytes = 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto form = Parse(c.body, "b", c.limits);
    ASSERT_FALSE(form);
    EXPECT_TRUE(form.error().Is(*c.kind)) << form.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(form.error().Text(), c.text);
    }
    for (size_t chunk : {1, 4, 9}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      auto parts = parseChunked(c.body, "b", chunk, c.limits);
      ASSERT_FALSE(parts);
      EXPECT_TRUE(parts.error().Is(*c.kind)) << parts.error().Text();
    }
  }
}

// Once OnPart fails the parser stops at once, so the second part is never announced; every later
// Feed and Finish fails as well and Done stays false.
TEST(Parser, StaysFailedAndStopsOnAnEventError) {
  class Refuse final : public Events {
   public:
    int parts = 0;
    Status OnPart(const PartHeader&) override {
      ++parts;
      return Failf("no parts wanted");
    }
    Status OnData(std::string_view) override { return Ok(); }
    Status OnPartEnd() override { return Ok(); }
  } refuse;
  Parser p("b", refuse);
  auto st = p.Feed("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--b\r\n\r\nw\r\n--b--\r\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no parts wanted");
  EXPECT_EQ(refuse.parts, 1);
  EXPECT_FALSE(p.Feed("more"));
  EXPECT_FALSE(p.Finish());
  EXPECT_FALSE(p.Done());
}

// MaxBytes counts across Feed calls: 5 + 5 bytes reach exactly 10, which is allowed, and the
// eleventh byte is refused.
TEST(Parser, ByteLimitCountsEveryChunk) {
  Recorder r;
  Parser p("b", r, {.MaxBytes = 10});
  ASSERT_TRUE(p.Feed("--b\r\n"));
  ASSERT_TRUE(p.Feed("\r\nabc"));  // 10 bytes so far
  auto st = p.Feed("c");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kTooLarge));
}

}  // namespace
}  // namespace orvane::platform::multipart
