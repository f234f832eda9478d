#pragma once
// multipart/form-data (RFC 7578 on RFC 2046 framing): the boundary from a
// Content-Type value, a push parser that takes the body in chunks of any
// size, and Parse, which builds a Form from a body held in memory.
//
//   auto boundary = multipart::FormDataBoundary(req.Header().Get("Content-Type"));
//   if (!boundary) return http::ErrorJSON(400, boundary.error().Text());
//   auto form = multipart::Parse(req.Body(), *boundary, {.MaxBytes = 64 << 20});
//   const multipart::Part* meta = form->Value("meta");
//   const multipart::Part* body = form->File("body");
//
// Strict: a body must hold at least one delimiter line and end with the
// closing delimiter; header lines must be well formed; Content-Disposition
// parameters must parse. The preamble before the first delimiter and the
// epilogue after the closing one are ignored. The line ending (CRLF, or a
// bare LF throughout) is taken from the first delimiter line. Part bodies
// are passed through as sent (no Content-Transfer-Encoding decoding).
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors.hpp"

namespace orvane::platform::multipart {

// Every error of this package carries one of these kinds.
inline const ErrorKind kNotMultipart{"request Content-Type isn't multipart/form-data"};
inline const ErrorKind kNoBoundary{"no multipart boundary param in Content-Type"};
inline const ErrorKind kMalformed{"malformed multipart body"};
inline const ErrorKind kTooLarge{"multipart body too large"};

// A header value of the form `token/token; key=value; key="quoted value"`
// or `token; ...` (Content-Disposition). Parameter names are lower-cased;
// values are unquoted; `key*=charset'lang'percent-encoded` (RFC 2231,
// UTF-8 or US-ASCII) is decoded and stored under `key`.
struct HeaderValue {
  std::string Value;  // the part before the first ';', lower-cased
  std::vector<std::pair<std::string, std::string>> Params;

  // The parameter's value; "" when absent.
  std::string_view Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};
// Errors (kind kMalformed) name what is wrong: "multipart: invalid
// parameter in \"...\"", duplicate parameters, unterminated quotes.
Result<HeaderValue> ParseHeaderValue(std::string_view s);

// The boundary of a multipart/form-data Content-Type. kNotMultipart for
// another media type (or none), kNoBoundary when the parameter is missing or
// empty, kMalformed for an unparsable value or a boundary that breaks RFC
// 2046 (over 70 characters, characters outside its set, a trailing space).
Result<std::string> FormDataBoundary(std::string_view contentType);

struct Limits {
  size_t MaxBytes = size_t{64} << 20;    // the whole body
  size_t MaxParts = 1000;                // parts in one body
  size_t MaxHeaderBytes = 16 * 1024;     // the header block of one part
};

// The header block of one part.
struct PartHeader {
  std::vector<std::pair<std::string, std::string>> Fields;  // in order, names as sent
  std::string Name;      // "name" of a form-data Content-Disposition; "" otherwise
  std::string FileName;  // "filename" of the Content-Disposition
  bool HasFileName = false;

  // First value of the header (case-insensitive name); "" when absent.
  std::string_view Get(std::string_view name) const;
  // A file part: one whose Content-Disposition names a non-empty filename.
  bool IsFile() const { return !FileName.empty(); }
};

// Receives what the parser finds, in order: OnPart, any number of OnData,
// OnPartEnd; then the next part. An error returned here stops the parser
// and comes back from Feed.
class Events {
 public:
  virtual ~Events() = default;
  virtual Status OnPart(const PartHeader& header) = 0;
  // A piece of the current part's body; the view is valid during the call.
  virtual Status OnData(std::string_view data) = 0;
  virtual Status OnPartEnd() = 0;
};

// Push parser. Feed the body in chunks of any size, then call Finish.
// Bytes that may still turn out to be a delimiter are held back between
// calls (a few bytes of a possible delimiter line, or a header block up to
// its limit); everything else is passed on at once. Body bytes are handed
// over as views into the fed chunk while nothing is held back, so a body
// fed in one piece is never copied. After an error the parser stays failed.
class Parser {
 public:
  Parser(std::string boundary, Events& events, Limits limits = {});
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Status Feed(std::string_view chunk);
  // End of input: fails ("multipart: missing final boundary", or "multipart:
  // no boundary line found" when not even the first delimiter was seen)
  // unless the closing delimiter was seen.
  Status Finish();
  // The closing delimiter has been seen.
  bool Done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Part {
  PartHeader Header;
  // The part's bytes: a view into the parsed body where they lie there in
  // one piece, else into storage owned by the Form.
  std::string_view Body;
  bool IsFile() const { return Header.IsFile(); }
};

// A parsed body. Its views point into the body given to Parse, so that must
// outlive the Form. Movable, not copyable.
class Form {
 public:
  Form() = default;
  Form(Form&&) = default;
  Form& operator=(Form&&) = default;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  std::vector<Part> Parts;  // in order; parts without a name included

  // The first part with this name that is not a file; nullptr when none.
  const Part* Value(std::string_view name) const;
  // The first file part with this name; nullptr when none.
  const Part* File(std::string_view name) const;

 private:
  friend class FormBuilder;
  std::deque<std::string> owned_;
};

// Parses a whole body under limits.MaxBytes (kTooLarge beyond it).
Result<Form> Parse(std::string_view body, std::string_view boundary, Limits limits = {});

}  // namespace orvane::platform::multipart
