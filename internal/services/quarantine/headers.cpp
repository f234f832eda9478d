#include "internal/services/quarantine/headers.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text.hpp"

namespace orvane::quarantine {

namespace fs = platform::fs;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// A field name: printable ASCII except the colon (RFC 5322 ftext).
bool fieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 33 || c > 126 || c == ':') return false;
  }
  return true;
}

}  // namespace

HeaderSection ParseHeaderSection(std::string_view text, bool complete) {
  HeaderSection out;
  bool open = false;  // the last field may still get continuation lines
  bool first = true;
  size_t pos = 0;
  for (;;) {
    if (pos >= text.size()) {
      // The end of the message ends the section; the end of a cut read
      // does not.
      out.Truncated = !complete;
      break;
    }
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos && !complete) {
      out.Truncated = true;  // a line cut short by the limit is left out
      break;
    }
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool wasFirst = first;
    first = false;
    if (line.empty()) break;
    if (blank(line.front())) {
      // Unfolding removes the line break only; the blanks stay.
      if (open) out.Fields.back().Value += line;
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name =
        colon == std::string_view::npos ? std::string_view() : TrimBlanks(line.substr(0, colon));
    if (!fieldName(name)) {
      if (wasFirst && line.starts_with("From ")) continue;
      break;
    }
    if (open) {
      auto& v = out.Fields.back().Value;
      v = std::string(TrimBlanks(v));
    }
    out.Fields.push_back({.Name = std::string(name), .Value = std::string(line.substr(colon + 1))});
    open = true;
  }
  if (open) {
    auto& v = out.Fields.back().Value;
    v = std::string(TrimBlanks(v));
  }
  return out;
}

Result<HeaderSection> ReadHeaderSection(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::PathError("open", path, errno));
  std::string buf;
  buf.reserve(std::min<size_t>(maxBytes, 64 << 10));
  bool eof = false;
  char chunk[16 << 10];
  while (buf.size() < maxBytes) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, maxBytes - buf.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(fs::PathError("read", path, err));
    }
    if (n == 0) {
      eof = true;
      break;
    }
    const size_t from = buf.size() < 3 ? 0 : buf.size() - 3;
    buf.append(chunk, static_cast<size_t>(n));
    // Most header sections end well before the limit: stop at the blank line.
    if (buf.find("\n\n", from) != std::string::npos || buf.find("\n\r\n", from) != std::string::npos) break;
  }
  if (!eof && buf.size() >= maxBytes) {
    // A file of exactly maxBytes is whole, not cut.
    char probe = 0;
    ssize_t n;
    do n = ::read(fd, &probe, 1);
    while (n < 0 && errno == EINTR);
    eof = n == 0;
  }
  ::close(fd);
  return ParseHeaderSection(buf, eof);
}

}  // namespace orvane::quarantine
