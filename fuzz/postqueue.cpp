// `postqueue -p` output as the mail-queue view reads it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/nodeviews/nodeviews.hpp"

namespace {

using namespace orvane;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool word(std::string_view s) {
  for (char c : s)
    if (blank(c)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out = fuzz::AsText(data, size);
  const auto entries = nodeviews::parsePostqueue(out);
  if (!entries) return 0;
  // An empty queue is null, never an empty list.
  FUZZ_CHECK(!entries->empty());
  size_t lines = 1;
  for (char c : out) lines += c == '\n';
  FUZZ_CHECK(entries->size() <= lines);
  for (const auto& e : *entries) {
    FUZZ_CHECK(word(e.QueueID) && word(e.Sender) && !e.Sender.empty());
    // Four words joined by single blanks.
    size_t blanks = 0;
    for (char c : e.Timestamp) blanks += c == ' ';
    FUZZ_CHECK(blanks == 3 && !e.Timestamp.starts_with(' ') && !e.Timestamp.ends_with(' ') &&
               e.Timestamp.find("  ") == std::string::npos);
    FUZZ_CHECK(out.find(e.QueueID) != std::string_view::npos && out.find(e.Sender) != std::string_view::npos);
  }
  // The answer body must be JSON.
  FUZZ_CHECK(platform::json::Parse(platform::json::Encode(*entries)).has_value());
  return 0;
}
