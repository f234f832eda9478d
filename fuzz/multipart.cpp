// multipart/form-data. The first input line is either a Content-Type value
// (when it names a media type) or the boundary itself; the rest is the body.
// The body is parsed whole by Parse and again through the push parser in
// chunks of input-chosen sizes: both must agree on outcome and parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/platform/multipart/multipart.hpp"

namespace {

using namespace orvane;
namespace mp = platform::multipart;

struct Seen {
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Name, FileName;
  std::string Body;
  bool Ended = false;
};

class Collector final : public mp::Events {
 public:
  std::vector<Seen> Parts;
  Status OnPart(const mp::PartHeader& h) override {
    if (!Parts.empty()) FUZZ_CHECK(Parts.back().Ended);
    Parts.push_back(Seen{h.Fields, h.Name, h.FileName, {}, false});
    return Ok();
  }
  Status OnData(std::string_view d) override {
    FUZZ_CHECK(!Parts.empty() && !Parts.back().Ended);
    Parts.back().Body.append(d);
    return Ok();
  }
  Status OnPartEnd() override {
    FUZZ_CHECK(!Parts.empty() && !Parts.back().Ended);
    Parts.back().Ended = true;
    return Ok();
  }
};

// Chunk sizes from a small generator seeded by the input, so a crash
// reproduces from the input alone.
struct Splitter {
  uint64_t state;
  size_t Next(size_t left) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const size_t pick = static_cast<size_t>(state >> 33);
    // Mostly tiny chunks, which cut delimiters and header lines apart.
    const size_t n = (pick & 3) == 0 ? pick % 512 + 1 : pick % 7 + 1;
    return n < left ? n : left;
  }
};

uint64_t seedOf(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  std::string_view first = fuzz::TakeLine(in);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const std::string_view body = in;

  std::string boundary;
  if (first.find('/') != std::string_view::npos) {
    auto b = mp::FormDataBoundary(first);
    if (!b) {
      FUZZ_CHECK(b.error().Is(mp::kNotMultipart) || b.error().Is(mp::kNoBoundary) || b.error().Is(mp::kMalformed));
      return 0;
    }
    FUZZ_CHECK(!b->empty() && b->size() <= 70 && b->back() != ' ');
    boundary = std::move(*b);
  } else {
    boundary = std::string(first);
    // Header values of any shape must parse or fail cleanly.
    if (auto hv = mp::ParseHeaderValue(first); hv) {
      for (const auto& [k, v] : hv->Params) FUZZ_CHECK(hv->HasParam(k));
    }
  }

  const mp::Limits limits{.MaxBytes = 1 << 20, .MaxParts = 16, .MaxHeaderBytes = 512};
  auto form = mp::Parse(body, boundary, limits);

  Collector c;
  mp::Parser p(boundary, c, limits);
  Status st = Ok();
  Splitter split{seedOf(body)};
  for (std::string_view rest = body; st && !rest.empty();) {
    const size_t n = split.Next(rest.size());
    // A copy, so that views the parser keeps across calls would show up as
    // use-after-free.
    std::string chunk(rest.substr(0, n));
    rest.remove_prefix(n);
    st = p.Feed(chunk);
  }
  if (st) st = p.Finish();

  FUZZ_CHECK(form.has_value() == st.has_value());
  if (!form) {
    FUZZ_CHECK(form.error().Is(mp::kMalformed) || form.error().Is(mp::kTooLarge));
    FUZZ_CHECK(form.error().Text() == st.error().Text());
    return 0;
  }
  FUZZ_CHECK(p.Done());
  FUZZ_CHECK(form->Parts.size() == c.Parts.size());
  FUZZ_CHECK(form->Parts.size() <= limits.MaxParts);
  for (size_t i = 0; i < c.Parts.size(); ++i) {
    const auto& a = form->Parts[i];
    const auto& b = c.Parts[i];
    FUZZ_CHECK(b.Ended);
    FUZZ_CHECK(a.Header.Fields == b.Fields);
    FUZZ_CHECK(a.Header.Name == b.Name && a.Header.FileName == b.FileName);
    FUZZ_CHECK(a.Body == b.Body);
    // A body never reaches past the input.
    FUZZ_CHECK(a.Body.size() <= body.size());
    if (a.IsFile()) FUZZ_CHECK(form->File(a.Header.Name) != nullptr);
    else FUZZ_CHECK(form->Value(a.Header.Name) != nullptr);
  }
  return 0;
}
