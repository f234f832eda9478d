/*
 * Tests the structured logger end to end: each record is one JSON line with time, level and msg
 * first and attributes in call order. Records go to a function sink, a file descriptor or standard
 * error. Capture and ZoneGuard give a test a collecting sink and a fixed TZ, and restore both in
 * their destructors. Further tests pin the time format per zone, check escaping and level
 * filtering, and show that concurrent writers neither split records nor enter the sink together. A
 * last group shows that a <N> priority prefix appears only when JOURNAL_STREAM names the output
 * descriptor.
 */
#include "internal/platform/log/log.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json/value.hpp"

namespace orvane::platform::log {
namespace {

namespace json = platform::json;

// Collects records through the function sink; restores stderr afterwards.
class Capture {
 public:
  // The sink may run on logging threads while Lines reads, so both sides take mu_.
  Capture() {
    SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink captures this, so it must be unhooked before the object goes away.
  ~Capture() { ResetOutput(); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library re-read TZ so local-time conversions use the new zone.
    tzset();
  }
  ~ZoneGuard() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.Members()) keys.push_back(m.Key);
  return keys;
}

TEST(Log, LineShapeAndAttributeOrder) {
  // In POSIX TZ syntax the offset sign is inverted, so IST-5:30 means UTC+05:30.
  ZoneGuard zone("IST-5:30");
  Capture cap;
  // The at attribute is written in UTC with its fraction trimmed, so 1,000,000 ns becomes .001,
  // unlike the record's own time, which uses the local zone.
  Info("orvane-api listening", {String("addr", "127.0.0.1:8080"), String("version", "0.1.0"),
                                Int("n", -3), Uint("u", std::numeric_limits<uint64_t>::max()),
                                Float("f", 0.5), Bool("ok", true), Null("none"),
                                Strings("changed", {"a.conf", "b.conf"}),
                                Timestamp("at", Time::Unix(1797313476, 1'000'000))});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);

  auto v = json::Parse(line);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(keysOf(*v), (std::vector<std::string>{"time", "level", "msg", "addr", "version", "n", "u",
                                                  "f", "ok", "none", "changed", "at"}));
  // Everything after the time stamp is fixed.
  const size_t rest = line.find(R"(,"level")");
  EXPECT_EQ(line.substr(rest),
            R"(,"level":"INFO","msg":"orvane-api listening","addr":"127.0.0.1:8080",)"
            R"("version":"0.1.0","n":-3,"u":18446744073709551615,"f":0.5,"ok":true,"none":null,)"
            R"("changed":["a.conf","b.conf"],"at":"2026-12-15T05:44:36.001Z"})"
            "\n");
  // The record's time: RFC 3339 in the local zone.
  const std::string t = v->Find("time")->AsString();
  EXPECT_EQ(t.substr(t.size() - 6), "+05:30") << t;
  auto parsed = ParseRFC3339(t);
  ASSERT_TRUE(parsed.has_value()) << t;
  EXPECT_FALSE(parsed->IsZero());
}

TEST(Log, FormatRecordFixedTime) {
  ZoneGuard zone("UTC0");
  // 120,000,000 ns prints as .12 with trailing zeros dropped, and the UTC zone is written as Z.
  EXPECT_EQ(FormatRecord(Time::Unix(1797313476, 120'000'000), Level::Warn, "x", {}),
            R"({"time":"2026-12-15T05:44:36.12Z","level":"WARN","msg":"x"})"
            "\n");
  // Guards unwind in reverse, so TZ returns to UTC0 and then to its original value.
  ZoneGuard east("CET-1");
  // The same second reads one hour later with +01:00, and 5 ns needs all nine fraction digits.
  EXPECT_EQ(FormatRecord(Time::Unix(1797313476, 5), Level::Error, "y", {Int("k", 1)}),
            R"({"time":"2026-12-15T06:44:36.000000005+01:00","level":"ERROR","msg":"y","k":1})"
            "\n");
}

TEST(Log, LevelsErrorAttributeAndEscaping) {
  Capture cap;
  const ErrorKind kNotFound{"domain not found"};
  // Debug is below the written level, so only the Warn and Error records reach the sink.
  Debug("never written", {String("k", "v")});
  // Err adds an attribute named error holding the wrapped text, outer context first.
  Warn("postfix reload failed", {Err(orvane::Error(kNotFound).Wrap("reload"))});
  Error("bad <input> & \"quotes\"\n", {String("line\tkey", "a\x01" "b\xff")});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto w = json::Parse(lines[0]);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Find("level")->AsString(), "WARN");
  EXPECT_EQ(w->Find("error")->AsString(), "reload: domain not found");
  EXPECT_NE(lines[0].find(R"("msg":"postfix reload failed","error":"reload: domain not found"})"),
            std::string::npos);

  EXPECT_NE(lines[1].find(R"("level":"ERROR","msg":"bad \u003cinput\u003e \u0026 \"quotes\"\n",)"
                          R"("line\tkey":"a\u0001b\ufffd"})"),
            std::string::npos)
      << lines[1];
  // The newline inside the message is escaped, so the record's only raw newline is its terminator.
  EXPECT_EQ(lines[1].find('\n'), lines[1].size() - 1);
}

TEST(Log, ConcurrentWritersProduceWholeLines) {
  // A pipe, and records larger than its buffer: the kernel splits such
  // writes, so only records written whole under the logger's lock stay apart.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string received;
  // The reader drains the pipe while the writers run; otherwise writes would block once the pipe's
  // buffer filled.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  SetOutput(p[1]);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  const std::string payload(128 * 1024, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Info("tick", {Int("thread", t), Int("i", i), String("payload", payload)});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Output goes back to stderr before the write end is closed, and closing it gives the reader end
  // of file so its join returns.
  ResetOutput();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  std::istringstream in(received);
  std::string line;
  std::map<int64_t, int64_t> next;  // per thread: the next expected i
  int count = 0;
  while (std::getline(in, line)) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v.has_value()) << "line " << count << ": " << v.error().Text();
    ASSERT_EQ(v->Find("payload")->AsString(), payload);
    const int64_t t = *v->Find("thread")->AsInt64();
    const int64_t i = *v->Find("i")->AsInt64();
    EXPECT_EQ(i, next[t]) << "thread " << t;  // each thread's records stay in order
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

TEST(Log, SinkCallsAreSerialised) {
  // The sink itself is not thread-safe; the logger must never enter it twice.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  // calls is a plain int, so its final count of 8000 (four threads of 2000) is exact only if sink
  // calls never overlap.
  int calls = 0;
  SetOutput([&](std::string_view) {
    // fetch_add returns the previous count, so a nonzero value means another call was already
    // inside the sink.
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    ++calls;
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) Warn("w", {Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  ResetOutput();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(calls, 8000);
}

TEST(Log, WritesToStandardErrorByDefault) {
  // Point fd 2 at a pipe for the duration of one record.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The original fd 2 is saved so it can be restored before the pipe is read.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(p[1], STDERR_FILENO);
  ResetOutput();
  Info("to stderr", {Bool("b", false)});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(p[1]);
  // The read reaches end of file only once no write end is open: fd 2 has been restored and p[1]
  // closed. The small record waits in the pipe buffer until then.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  EXPECT_NE(got.find(R"("level":"INFO","msg":"to stderr","b":false})"
                     "\n"),
            std::string::npos)
      << got;
}

// Reads everything written to a temporary file by the records logged in fn,
// with JOURNAL_STREAM set to env (nullptr: unset) while the output is chosen.
std::string loggedWithJournalStream(const char* env, const std::function<void()>& fn) {
  char path[] = "/tmp/orvane-log-journal-XXXXXX";
  // The file is unlinked at once, leaving it reachable only through fd and gone once fd is closed.
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::unlink(path);
  struct stat st {};
  ::fstat(fd, &st);
  // JOURNAL_STREAM names a stream as device:inode, so this string identifies the temporary file
  // itself.
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const char* old = ::getenv("JOURNAL_STREAM");
  const std::string saved = old ? old : "";
  if (env == nullptr) ::unsetenv("JOURNAL_STREAM");
  else ::setenv("JOURNAL_STREAM", std::string(env) == "own" ? own.c_str() : env, 1);
  SetOutput(fd);
  // The variable is restored right after SetOutput, yet the "own" case still expects prefixes, so
  // the journal check happens when the output is set.
  if (old) ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
  else ::unsetenv("JOURNAL_STREAM");
  fn();
  ResetOutput();
  // The writes left the file offset at the end, so it is rewound before reading back.
  std::string got;
  char buf[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

TEST(Log, JournalStreamLinesCarryTheirPriority) {
  auto logAll = [] {
    Debug("dropped");
    Info("i");
    Warn("w");
    Error("e");
  };
  const std::string plain = loggedWithJournalStream(nullptr, logAll);
  ASSERT_EQ(std::count(plain.begin(), plain.end(), '\n'), 3) << plain;

  struct Case {
    const char* env;
    bool prefixed;
  };
  // Only an exact device:inode match enables the prefix; a different file, an empty value, a value
  // without a colon or trailing text all leave lines plain.
  const Case cases[] = {
      {"own", true},          // the descriptor is the journal's stream
      {nullptr, false},       // not started by systemd
      {"1:1", false},         // stderr was redirected elsewhere
      {"", false},            // malformed values name nothing
      {"12", false},
      {"own-and-more", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    const std::string got = loggedWithJournalStream(c.env, logAll);
    std::istringstream in(got);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << got;
    // Syslog priorities: 6 is informational, 4 warning and 3 error, each prefix three characters
    // long.
    const char* want[] = {"<6>", "<4>", "<3>"};
    const char* level[] = {"INFO", "WARN", "ERROR"};
    for (size_t i = 0; i < 3; ++i) {
      std::string rest = lines[i];
      if (c.prefixed) {
        ASSERT_TRUE(rest.starts_with(want[i])) << rest;
        rest = rest.substr(3);
      }
      auto v = json::Parse(rest);  // the stored line stays the JSON record
      ASSERT_TRUE(v.has_value()) << rest;
      EXPECT_EQ(v->Find("level")->AsString(), level[i]);
    }
  }
}

}  // namespace
}  // namespace orvane::platform::log
