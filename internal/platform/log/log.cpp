#include "internal/platform/log/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "internal/platform/json/writer.hpp"

namespace orvane::platform::log {

namespace {

// Whether fd is the journal's stream that systemd connected us to:
// JOURNAL_STREAM holds "<device>:<inode>" of it. A descriptor that was
// redirected elsewhere (a pipe, a file) does not match.
bool isJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

struct Output {
  std::mutex mu;
  int fd = STDERR_FILENO;
  bool journal = isJournalStream(STDERR_FILENO);
  std::function<void(std::string_view)> sink;
};

Output& output() {
  // Leaked on purpose: threads still logging during exit must not meet a
  // destroyed mutex.
  static Output* o = new Output;
  return *o;
}

// The syslog priority journald reads from a line's start and strips, so
// that `journalctl -p warning` filters by level while the stored message
// stays the JSON record.
std::string_view journalPrefix(Level l) {
  switch (l) {
    case Level::Debug: return "<7>";
    case Level::Info: return "<6>";
    case Level::Warn: return "<4>";
    case Level::Error: return "<3>";
  }
  return "<6>";
}

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void writeValue(json::Writer& w, const Attr::Val& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) w.Null();
        else if constexpr (std::is_same_v<X, std::string>) w.String(x);
        else if constexpr (std::is_same_v<X, int64_t>) w.Int(x);
        else if constexpr (std::is_same_v<X, uint64_t>) w.Uint(x);
        else if constexpr (std::is_same_v<X, double>) w.Double(x);
        else if constexpr (std::is_same_v<X, bool>) w.Bool(x);
        else if constexpr (std::is_same_v<X, platform::Time>) w.String(FormatRFC3339Nano(x));
        else {
          w.BeginArray();
          for (const auto& s : x) w.String(s);
          w.EndArray();
        }
      },
      v);
}

// One write(2) for the whole line; the loop only finishes a write that a
// signal or a full pipe cut short.
void writeAll(int fd, std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatRecord(platform::Time t, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  json::Writer w;
  w.BeginObject();
  w.Key("time").String(FormatRFC3339NanoLocal(t));
  w.Key("level").String(levelName(level));
  w.Key("msg").String(msg);
  for (const auto& a : attrs) {
    w.Key(a.Key);
    writeValue(w, a.Value);
  }
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::Info) return;
  const std::string line = FormatRecord(platform::Time::Now(), level, msg, attrs);
  Output& o = output();
  std::lock_guard lock(o.mu);
  if (o.sink) o.sink(line);
  else if (o.journal) writeAll(o.fd, std::string(journalPrefix(level)) + line);
  else writeAll(o.fd, line);
}

void SetOutput(int fd) {
  Output& o = output();
  std::lock_guard lock(o.mu);
  o.sink = nullptr;
  o.fd = fd;
  o.journal = isJournalStream(fd);
}

void SetOutput(std::function<void(std::string_view line)> sink) {
  Output& o = output();
  std::lock_guard lock(o.mu);
  o.sink = std::move(sink);
}

void ResetOutput() { SetOutput(STDERR_FILENO); }

}  // namespace orvane::platform::log
