#pragma once
// Line-by-line reading of a command's output (package-internal).
#include <cstddef>
#include <string_view>

namespace orvane::nodeviews {

// Calls fn for each line (without "\n" or a trailing "\r"); a line longer
// than maxLine ends the reading, as a line scanner with that buffer does.
template <typename F>
void eachLine(std::string_view text, size_t maxLine, F&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > maxLine) return;
    fn(line);
  }
}

}  // namespace orvane::nodeviews
