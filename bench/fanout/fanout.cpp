// Cluster fan-out latency: FanOut to N loopback peers (our own http::Server,
// each answering a small JSON body at once) against the slowest of N single
// callOne calls made one after another in the same round. Plain HTTP and
// mutual TLS (peer material from one throw-away cluster authority). A fresh
// connection per call, as in production.
//
//   fanout-bench [peers] [rounds]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/tls.hpp"
#include "internal/services/aggregator/aggregator.hpp"
#include "internal/services/clustertls/clustertls.hpp"

namespace {

using namespace orvane;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

// Turns a steady-clock duration into fractional milliseconds, so sub-millisecond loopback calls
// keep their precision.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One loopback server and the thread that runs its Serve loop. The server sits behind a
// unique_ptr, so the raw pointer captured by the thread stays valid when the Peer is moved out of
// startPeers.
struct Peer {
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

// Samples of one measure, one per counted round.
struct Stats {
  std::vector<double> v;
  double pct(double p) {
    std::sort(v.begin(), v.end());
    // Nearest-rank index, rounded: with 200 samples, p=0.5 gives 0.5*199+0.5 = 100 and p=0.99
    // gives 197.51, so index 197. It needs at least one sample; main requires rounds >= 1 and run
    // pushes one sample per round.
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  }
};

// Starts n servers of engine e; tls null = plain.
std::vector<Peer> startPeers(const http::Engine& e, int n, std::shared_ptr<http::TLSConfig> tls) {
  // Sized once and never grown, so each Peer stays in place while its thread starts.
  std::vector<Peer> peers(n);
  for (auto& p : peers) {
    // Port 0 lets the system pick a free port, which Addr() reports afterwards. All servers share
    // the one engine.
    p.server = std::make_unique<http::Server>(e, http::ServerOptions{.Addr = "127.0.0.1:0", .TLS = tls, .Workers = 4});
    // Listen is done here, before Serve runs on its thread, so the address is known and any
    // failure ends the process before timing starts.
    if (auto st = p.server->Listen(); !st) {
      std::fprintf(stderr, "listen: %s\n", st.error().Text().c_str());
      std::exit(1);
    }
    // Serve blocks until Shutdown, and its status is dropped.
    p.thread = std::thread([s = p.server.get()] { (void)s->Serve(); });
  }
  return peers;
}

void stopPeers(std::vector<Peer>& peers) {
  // Every server is told to shut down before any join, so all of them wind down together. Each
  // gets its own five-second deadline.
  for (auto& p : peers) (void)p.server->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  for (auto& p : peers) p.thread.join();
}

cluster::Node node(int i, std::string url) {
  cluster::Node n;
  n.ID = "n-" + std::to_string(i);
  n.APIURL = std::move(url);
  n.Role = "replica";
  return n;
}

// Prints median and p99 for each measure. It returns false at the first error from either FanOut
// or callOne, and prints nothing in that case.
bool run(const char* label, const std::vector<cluster::Node>& nodes, aggregator::FanOutConfig cfg, int rounds) {
  const Context ctx = Context::Background();
  Stats fan, slowest, sum, ratio;
  // One warm-up round each, not counted.
  (void)aggregator::FanOut(ctx, nodes, cfg);
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto results = aggregator::FanOut(ctx, nodes, cfg);
    const double f = ms(Clock::now() - t0);
    for (const auto& res : results)
      if (res.Err) {
        std::fprintf(stderr, "%s fan-out: %s\n", label, res.Err->Text().c_str());
        return false;
      }
    // The same peers are then called one after another. The per-call Duration reported by callOne
    // is used, and both the slowest call and the sum are kept.
    double worst = 0, total = 0;
    for (const auto& n : nodes) {
      auto one = aggregator::callOne(ctx, n, cfg);
      if (one.Err) {
        std::fprintf(stderr, "%s callOne: %s\n", label, one.Err->Text().c_str());
        return false;
      }
      const double d = ms(one.Duration);
      worst = std::max(worst, d);
      total += d;
    }
    fan.v.push_back(f);
    slowest.v.push_back(worst);
    sum.v.push_back(total);
    // Per-round ratio. For example, a 1.2 ms fan-out against a slowest single call of 0.4 ms gives
    // 3.0x; 1.0x would mean the fan-out cost only as much as its slowest peer.
    ratio.v.push_back(f / worst);
  }
  std::printf("%-6s fan-out (%zu peers):     %7.3f ms median, %7.3f ms p99\n", label, nodes.size(), fan.pct(0.5),
              fan.pct(0.99));
  std::printf("%-6s slowest single callOne: %7.3f ms median, %7.3f ms p99\n", label, slowest.pct(0.5),
              slowest.pct(0.99));
  std::printf("%-6s sum of %zu callOne:       %7.3f ms median\n", label, nodes.size(), sum.pct(0.5));
  std::printf("%-6s fan-out / slowest:      %7.2f x median, %7.2f x p99\n", label, ratio.pct(0.5), ratio.pct(0.99));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 8;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  // atoi yields 0 for a non-number, so a bad argument is rejected here with exit code 2.
  if (n < 1 || rounds < 1) return 2;

  // A single route answering a fixed body at once, shared by every server in both passes.
  http::Engine e;
  e.GET("/api/v1/agent/mail-queue/local", [](http::Request&) {
    return http::Response::JSON(200, R"({"entries":[],"node_id":"local"})");
  });

  // Plain HTTP.
  auto plain = startPeers(e, n, nullptr);
  std::vector<cluster::Node> nodes;
  for (int i = 0; i < n; ++i) nodes.push_back(node(i, "http://" + plain[i].server->Addr()));
  aggregator::FanOutConfig cfg{.Path = "/api/v1/agent/mail-queue/local", .Method = "GET",
                               .Timeout = aggregator::kDefaultTimeout};
  // The client timeout is separate from the per-call cfg.Timeout set above.
  cfg.HTTPClient = aggregator::NewClient({.Timeout = std::chrono::seconds(5)});
  std::printf("peers: %d, rounds: %d, host cores: %u\n", n, rounds, std::thread::hardware_concurrency());
  bool ok = run("plain", nodes, cfg, rounds);
  // The plain servers are stopped before the TLS ones start, so the two passes never share the
  // host.
  stopPeers(plain);

  // Mutual TLS with Ed25519 peer certificates from one authority.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-fanout-bench-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, which is why the string's own buffer is passed.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const clustertls::Store store{tmpl + "/secret"};
  auto kc = clustertls::NewPeerKeyAndCSR("localhost", {"localhost"});
  std::shared_ptr<http::TLSConfig> serverTLS, clientTLS;
  // Each step runs only if the one before it succeeded. Any failure leaves serverTLS null, which
  // is checked below.
  if (auto st = store.InitCA("bench"); kc && st) {
    auto cert = store.SignCSR(kc->CSRPEM);
    if (cert && store.WriteOwnPeerMaterial(kc->KeyPEM, *cert)) {
      auto s = store.ServerTLSConfig();
      auto c = store.ClientTLSConfig();
      // The comma operator sets both configs in one statement.
      if (s && c) serverTLS = *s, clientTLS = *c;
    }
  }
  if (!serverTLS) {
    std::fprintf(stderr, "could not set up the cluster authority\n");
    std::filesystem::remove_all(tmpl);
    return 1;
  }
  auto mtls = startPeers(e, n, serverTLS);
  nodes.clear();
  for (int i = 0; i < n; ++i) {
    std::string addr = mtls[i].server->Addr();
    nodes.push_back(node(i, "https://localhost:" + addr.substr(addr.rfind(':') + 1)));
  }
  // The same config gets a new client that presents the cluster client certificate.
  cfg.HTTPClient = aggregator::NewClient({.TLS = clientTLS, .Timeout = std::chrono::seconds(5)});
  // The TLS pass runs even when the plain pass failed, and the exit status stays 1 if either
  // failed.
  ok = run("mtls", nodes, cfg, rounds) && ok;
  stopPeers(mtls);
  std::filesystem::remove_all(tmpl);
  return ok ? 0 : 1;
}
