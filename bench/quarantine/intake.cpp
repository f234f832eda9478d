// Quarantine intake through the real HTTP engine over loopback: POST
// /api/v1/quarantine with distinct messages of a fixed size, in the JSON
// form (base64) and the multipart form, against a real PostgreSQL and a real
// blob folder (each message hashed, written, synced and renamed, one row
// inserted).
//   quarantine-intake-bench <blob dir> [seconds] [clients] [message bytes]
//   (database: $ORVANE_DB_URL)
// Prints, per form and client count: messages/s, message MiB/s and the
// request latency percentiles.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "internal/handlers/quarantine.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
namespace http = platform::http;
namespace crypto = platform::crypto;
using Clock = std::chrono::steady_clock;

// Prints the step and the reason, then ends the process with status 1.
[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// On failure, the full SQL text names the statement.
void exec(database::Pool& pool, std::string_view sql) {
  if (auto r = pool.Exec(Context::Background(), sql); !r) die(std::string(sql), r.error().Text());
}

// A plausible message of exactly `size` bytes whose first line makes it
// unique, so that every request stores a new blob and a new row.
std::string message(size_t size, int client, int64_t seq) {
  // The client number and sequence in the Message-ID and subject make every message distinct. The
  // filler lines pad it, and resize cuts it to exactly size bytes, which also truncates the
  // headers when size is smaller than they are.
  std::string m = fmt::format(
      "Message-ID: <bench-{}-{}@spam.example>\r\nFrom: sender{}@spam.example\r\nTo: user@example.org\r\n"
      "Subject: Offer {}\r\nContent-Type: text/plain\r\n\r\n",
      client, seq, seq % 97, seq);
  static const std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\r\n";
  while (m.size() < size) m += line;
  m.resize(size);
  return m;
}

// The multipart boundary used for both the header and the body.
const std::string kBoundary = "----orvane-bench-7d1f";

// Builds one POST in either form. meta is left without its closing brace so each branch can finish
// the object in its own way.
http::ClientRequest request(const std::string& url, bool multipart, const std::string& raw) {
  http::ClientRequest r;
  r.Method = "POST";
  r.URL = url;
  const std::string meta =
      R"({"sender":"sender@spam.example","recipient":"user@example.org","subject":"Offer","rspamd_score":15.5,)"
      R"("reason":"rspamd:high-score")";
  if (multipart) {
    r.Header.Set("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    r.Body.reserve(raw.size() + 512);
    // The multipart form closes meta with "}" and sends the message bytes unchanged as the second
    // part.
    r.Body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n" + meta + "}\r\n";
    r.Body += "--" + kBoundary +
              "\r\nContent-Disposition: form-data; name=\"body\"; filename=\"m.eml\"\r\n"
              "Content-Type: message/rfc822\r\n\r\n";
    r.Body += raw;
    r.Body += "\r\n--" + kBoundary + "--\r\n";
  } else {
    // The JSON form adds body_b64 and the closing brace. Standard base64 with padding makes the
    // body about 4/3 of the message size.
    r.Header.Set("Content-Type", "application/json");
    r.Body = meta + R"(,"body_b64":")" + crypto::Base64Encode(raw, crypto::Alphabet::Std, crypto::Padding::With) +
             "\"}";
  }
  return r;
}

// Counts and latencies of one client, or, after merging, of all clients in a run.
struct Figures {
  int64_t ok = 0, failed = 0;
  double secs = 0;
  std::vector<double> latMs;
  std::string firstError;
};

// Each client thread writes only its own slot in per, so nothing is locked. Threads keep sending
// until the deadline, and a request started just before it still finishes and is counted.
Figures run(const std::string& url, bool multipart, int clients, std::chrono::seconds dur, size_t size) {
  std::vector<Figures> per(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto end = start + dur;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& f = per[static_cast<size_t>(c)];
      // One client per thread, with a 30 s timeout.
      http::Client client(http::ClientOptions{.TLS = nullptr, .Timeout = 30s, .MaxResponseBody = 0});
      for (int64_t seq = 0; Clock::now() < end; ++seq) {
        // Building the body is the caller's work, outside the timed call.
        auto req = request(url, multipart, message(size, c, seq));
        auto t0 = Clock::now();
        auto res = client.Do(Context::Background(), req);
        f.latMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Only status 201 counts as stored; any other status or transport error is a failure.
        if (res && res->Status == 201) {
          ++f.ok;
        } else {
          ++f.failed;
          // Only the first failure per client is kept, as status and body or as the transport
          // error.
          if (f.firstError.empty()) f.firstError = res ? fmt::format("{} {}", res->Status, res->Body) : res.error().Text();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Figures all;
  // Elapsed time is measured up to the join, so it includes the last requests that finish after
  // the deadline.
  all.secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& f : per) {
    all.ok += f.ok;
    all.failed += f.failed;
    all.latMs.insert(all.latMs.end(), f.latMs.begin(), f.latMs.end());
    if (all.firstError.empty()) all.firstError = f.firstError;
  }
  // Sorted once so that pct can index directly.
  std::sort(all.latMs.begin(), all.latMs.end());
  return all;
}

double pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quarantine-intake-bench <blob dir> [seconds] [clients] [message bytes]\n");
    return 2;
  }
  const std::string blobDir = argv[1];
  const auto secs = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 10);
  const int clients = argc > 3 ? std::atoi(argv[3]) : 4;
  // 64 KiB by default.
  const size_t size = argc > 4 ? static_cast<size_t>(std::atoll(argv[4])) : 64 * 1024;
  const char* dsn = std::getenv("ORVANE_DB_URL");
  if (!dsn || !*dsn) die("ORVANE_DB_URL", "not set");

  auto ctx = Context::Background();
  if (auto st = database::Migrate(Context::WithTimeout(ctx, 60s), dsn); !st) die("migrate", st.error().Text());
  auto opened = database::Open(Context::WithTimeout(ctx, 10s), dsn);
  if (!opened) die("open", opened.error().Text());
  auto pool = *opened;

  // The repository stores blobs under blobDir and tags rows with node id "local".
  auto repo = quarantine::New(pool, blobDir, "local");
  handlers::QuarantineHandler handler(repo, audit::New(pool));
  http::Engine engine;
  auto api = engine.Sub("/api/v1");
  handler.Register(api);
  // Port 0 picks a free loopback port; the URL below is built from the address the server reports.
  http::Server server(engine, http::ServerOptions{.Addr = "127.0.0.1:0"});
  if (auto st = server.Listen(); !st) die("listen", st.error().Text());
  std::thread serving([&] { (void)server.Serve(); });
  const std::string url = "http://" + server.Addr() + "/api/v1/quarantine";

  std::printf("quarantine intake: %zu-byte messages, %lld s per run, server %s, blob dir %s\n", size,
              static_cast<long long>(secs.count()), server.Addr().c_str(), blobDir.c_str());
  std::printf("%-10s %7s %8s %9s %9s %9s %9s %9s %7s\n", "form", "clients", "stored", "msgs/s", "MiB/s", "p50 ms",
              "p90 ms", "p99 ms", "failed");
  // Four runs: JSON and multipart, each with one client and with the given client count. When
  // clients is 1, the same setup runs twice.
  for (bool multipart : {false, true}) {
    for (int c : {1, clients}) {
      // Rows, audit entries and blob files are cleared before each run, so the counts below belong
      // to that run alone.
      exec(*pool, "TRUNCATE quarantine_messages, audit_log");
      std::filesystem::remove_all(blobDir);
      auto f = run(url, multipart, c, secs, size);
      auto stored = pool->QueryRow(ctx, "SELECT count(*) FROM quarantine_messages");
      int64_t rows = stored ? stored->Int64(0) : -1;
      size_t files = 0;
      // The blob folder may not exist if nothing was stored. Only top-level entries are counted.
      if (std::filesystem::exists(blobDir)) {
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(blobDir)) ++files;
      }
      // MiB/s is the message rate times size over 2^20: 500 msg/s of 65536 bytes gives 31.25
      // MiB/s.
      double rate = static_cast<double>(f.ok) / f.secs;
      std::printf("%-10s %7d %8lld %9.0f %9.1f %9.2f %9.2f %9.2f %7lld\n", multipart ? "multipart" : "json", c,
                  static_cast<long long>(rows), rate, rate * static_cast<double>(size) / (1 << 20),
                  pct(f.latMs, 0.5), pct(f.latMs, 0.9), pct(f.latMs, 0.99), static_cast<long long>(f.failed));
      // Each 201 must match one row and one blob file; any mismatch ends the benchmark after its
      // line is printed.
      if (rows != f.ok || files != static_cast<size_t>(f.ok))
        die("check", fmt::format("{} answered 201, {} rows, {} blob files", f.ok, rows, files));
      if (f.failed > 0) std::fprintf(stderr, "first failure: %s\n", f.firstError.c_str());
    }
  }
  (void)server.Shutdown(Context::WithTimeout(ctx, 5s));
  // Serve returns once the shutdown above completes, and only then is the pool closed.
  serving.join();
  pool->Close();
  return 0;
}
