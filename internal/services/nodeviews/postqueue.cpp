// `postqueue -p` output, read apart from the rest of the package so that it
// can be exercised on its own (the fuzz target links only this file).
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/services/nodeviews/lines.hpp"
#include "internal/services/nodeviews/nodeviews.hpp"
#include "internal/platform/text.hpp"

namespace orvane::nodeviews {

namespace {

constexpr size_t kMaxQueueLine = 64 * 1024 - 1;

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A queue line's size column: decimal digits with an optional sign, else 0.
int64_t sizeOf(std::string_view word) {
  if (word.starts_with('+')) {
    word.remove_prefix(1);
    if (word.starts_with('-')) return 0;  // "+-1"
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v, 10);
  if (ec != std::errc() || p != word.data() + word.size() || word.empty()) return 0;
  return v;
}

}  // namespace

std::optional<std::vector<postQueueEntry>> parsePostqueue(std::string_view out) {
  std::optional<std::vector<postQueueEntry>> entries;
  eachLine(out, kMaxQueueLine, [&](std::string_view line) {
    // Heading ("-Queue ID- ..."), closing ("-- 3 Kbytes in 1 Request."),
    // "Mail queue is empty", and blank separators.
    if (line.starts_with("-") || line.starts_with("Mail queue") || TrimSpace(line).empty()) return;
    // A deferral reason sits on its own line in parentheses; it is not a
    // message however many words it has.
    if (line.starts_with("(")) return;
    auto words = fields(line);
    if (words.size() < 6) return;  // recipient and short status lines
    postQueueEntry e;
    std::string_view id = words[0];
    if (id.ends_with("*")) id.remove_suffix(1);
    e.QueueID = std::string(id);
    e.Size = sizeOf(words[1]);
    e.Timestamp = fmt::format("{} {} {} {}", words[2], words[3], words[4], words[5]);
    e.Sender = std::string(words.back());
    if (!entries) entries.emplace();
    entries->push_back(std::move(e));
  });
  return entries;
}

}  // namespace orvane::nodeviews
