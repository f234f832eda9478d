// Linked into every program and test program of a sanitized build
// (ORVANE_SANITIZE, ORVANE_TSAN).
//
// g++ loads ASan and UBSan as two runtimes; next to ASan, UBSan's log_path
// option has no effect, so its reports reach only stderr — and the stderr of
// a child process (orvane-api under test, say) is something a test may never
// look at. Every sanitizer ends each report with a one-line summary and
// hands it to this hook. Besides printing it as the default does, the hook
// appends it to $ORVANE_SANITIZER_LOG_DIR/summary.<program>.<pid>, which the
// sanitizer test scripts collect at the end of a run.
//
// It runs in the middle of a report: no allocation, only plain system calls.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Appends s to buf (capacity cap, always NUL-terminated).
void append(char* buf, size_t cap, const char* s) {
  size_t len = std::strlen(buf);
  while (*s != '\0' && len + 1 < cap) buf[len++] = *s++;
  buf[len] = '\0';
}

void appendNumber(char* buf, size_t cap, long v) {
  char digits[24];
  int i = 0;
  do {
    digits[i++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && i < 23);
  char out[24];
  int j = 0;
  while (i > 0) out[j++] = digits[--i];
  out[j] = '\0';
  append(buf, cap, out);
}

}  // namespace

extern "C" void __sanitizer_report_error_summary(const char* summary) {
  writeAll(2, summary, std::strlen(summary));
  writeAll(2, "\n", 1);
  const char* dir = std::getenv("ORVANE_SANITIZER_LOG_DIR");
  if (dir == nullptr || *dir == '\0') return;
  char path[4096] = "";
  append(path, sizeof path, dir);
  append(path, sizeof path, "/summary.");
  append(path, sizeof path, program_invocation_short_name);
  append(path, sizeof path, ".");
  appendNumber(path, sizeof path, static_cast<long>(::getpid()));
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  writeAll(fd, summary, std::strlen(summary));
  writeAll(fd, "\n", 1);
  ::close(fd);
}
