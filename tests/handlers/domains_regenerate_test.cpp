// The Postfix maps rebuilt in the background after domain changes, end to
// end: the real domains handler and routes, PostgreSQL, the Postfix generator
// and the real postmap. postmap reads /etc/postfix/main.cf, so each test runs
// on a thread in a private mount namespace in which a test folder is
// /etc/postfix; "sudo -n postfix reload" goes to a recording stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/domains.hpp"
#include "internal/platform/exec/exec.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/postfix/generator.hpp"
#include "tests/services/postfix/real_postfix.hpp"
#include "tests/services/postfix/testutil.hpp"
#include "tests/services/postfix/thread_mounts.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
using orvane::postfixtest::PostfixInstance;
using Lines = std::set<std::string>;

// What the background runs did: counted around the real generator.
struct Runs {
  std::mutex mu;
  int started = 0, finished = 0;
  std::vector<Status> results;

  // Polls (bounded, so a broken build fails instead of hanging) until n
  // runs have started.
  bool waitStarted(int n) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (started >= n) return true;
      }
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
};

// Holds an exclusive lock on a file as postmap takes it on the map it
// rebuilds, so a run that reaches postmap waits there until Release.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0640)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("lock " + path);
  }
  ~FileLock() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The non-comment lines of a generated file.
Lines contentLines(const std::string& path) {
  std::istringstream in(orvane::postfixtest::ReadFile(path));
  Lines out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with("#")) out.insert(line);
  }
  return out;
}

class DomainsRegenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PostfixInstance::Installed()) GTEST_SKIP() << "Postfix is not installed";
    bin.Add("sudo");
    // main.cf with an old time stamp, so that postmap does not wait for it.
    const std::string etc = tmp / "etc-postfix";
    std::filesystem::create_directories(etc);
    orvane::postfixtest::WriteFile(etc + "/main.cf", "compatibility_level = 3.6\n");
    timeval past[2];
    ::gettimeofday(&past[0], nullptr);
    past[0].tv_sec -= 60;
    past[1] = past[0];
    ::utimes((etc + "/main.cf").c_str(), past);
    auto ns = orvane::postfixtest::ThreadMounts::Enter(orvane::testing::FixedPaths{}.Add("/etc/postfix", etc));
    ASSERT_TRUE(ns) << ns.error().Text();
    mounts = std::move(*ns);

    gen->Dir = tmp / "postfix.d";
    gen->Repo = repo;
    gen->PostmapBinary = PostfixInstance::kPostmap;
    gen->ReloadOnWrite = true;
    auto runs = this->runs;
    handler = std::make_unique<DomainsHandler>(
        repo, audit::New(db.Pool()), [runs, generate = PostfixGenerate(gen)](const Context& ctx) {
          {
            std::lock_guard lock(runs->mu);
            ++runs->started;
          }
          Status st = generate(ctx);
          std::lock_guard lock(runs->mu);
          ++runs->finished;
          runs->results.push_back(st);
          return st;
        });
    auto api = engine.Sub("/api/v1");
    handler->Register(api);
  }
  void TearDown() override {
    // The job's thread shares this thread's mount namespace: it has to end
    // before the thread leaves it.
    handler.reset();
    mounts.reset();
  }

  http::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request req(method, target);
    req.SetBody(body);
    req.Header().Set("X-Actor", "admin@example.org");
    return engine.Serve(req);
  }
  int64_t create(const std::string& name, bool active, const std::string& relay) {
    auto res = call("POST", "/api/v1/domains",
                    R"({"name":")" + name + R"(","active":)" + (active ? "true" : "false") + R"(,"relay_host":")" +
                        relay + R"("})");
    if (res.Status != 201) throw std::runtime_error(res.Body);
    auto at = res.Body.find(R"("id":)");
    return std::stoll(res.Body.substr(at + 5));
  }

  // The routes of the active domains in the table, as transport lines.
  Lines wantedTransport() {
    auto list = repo->List(ctx);
    if (!list) throw std::runtime_error(list.error().Text());
    Lines out;
    for (const auto& d : *list) {
      if (d.Active) out.insert(d.Name + "\t" + (d.RelayHost.empty() ? ":" : d.RelayHost));
    }
    return out;
  }
  // Every entry of the compiled transport map, as postmap -s lists it.
  Lines compiledTransport() {
    auto r = platform::exec::Run(ctx, {.Path = PostfixInstance::kPostmap,
                                       .Args = {"-s", "hash:" + gen->Dir + "/transport"}});
    if (!r) throw std::runtime_error(r.error().WithStderr().Text());
    std::istringstream in(r->Stdout);
    Lines out;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.insert(line);
    }
    return out;
  }
  // Once idle, relay_domains, transport and its compiled map all follow the
  // table.
  void expectMapsFollowTheTable() {
    const Lines transport = wantedTransport();
    Lines names;
    for (const auto& line : transport) names.insert(line.substr(0, line.find('\t')));
    EXPECT_EQ(contentLines(gen->Dir + "/relay_domains"), names);
    EXPECT_EQ(contentLines(gen->Dir + "/transport"), transport);
    EXPECT_EQ(compiledTransport(), transport);
  }

  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  orvane::postfixtest::TempDir tmp{"orvane-regen"};
  orvane::testing::StandIns bin;
  std::unique_ptr<orvane::postfixtest::ThreadMounts> mounts;
  std::shared_ptr<domains::PGRepo> repo = domains::New(db.Pool());
  std::shared_ptr<postfix::Generator> gen = std::make_shared<postfix::Generator>();
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
  http::Engine engine;
  std::unique_ptr<DomainsHandler> handler;
};

// A thousand changes while one rebuild is under way (held in postmap) all
// fold into one more rebuild, which writes the final state.
TEST_F(DomainsRegenerationTest, ABurstOfChangesCoalescesIntoOneMoreRebuild) {
  std::filesystem::create_directories(gen->Dir);
  FileLock held(gen->Dir + "/transport.db");
  std::vector<int64_t> ids;
  for (int i = 0; i < 500; ++i) {
    if (i == 1) ASSERT_TRUE(runs->waitStarted(1));  // the other 999 changes come during that rebuild
    ids.push_back(create("d" + std::to_string(i) + ".example", i % 3 != 0,
                         i % 2 == 0 ? "" : "smtp:[192.0.2." + std::to_string(i % 250 + 1) + "]"));
  }
  for (int i = 0; i < 250; ++i) {  // another relay, and every fifth one switched off
    auto res = call("PUT", "/api/v1/domains/" + std::to_string(ids[i]),
                    R"({"active":)" + std::string(i % 5 == 0 ? "false" : "true") +
                        R"(,"relay_host":"relay:[mx)" + std::to_string(i) + R"(.example]:2525"})");
    ASSERT_EQ(res.Status, 200) << res.Body;
  }
  for (int i = 250; i < 500; ++i) {
    ASSERT_EQ(call("DELETE", "/api/v1/domains/" + std::to_string(ids[i])).Status, 204);
  }
  {
    std::lock_guard lock(runs->mu);
    EXPECT_EQ(runs->started, 1);  // the first change's rebuild, still in postmap
    EXPECT_EQ(runs->finished, 0);
  }
  held.Release();
  handler->Drain();
  {
    std::lock_guard lock(runs->mu);
    EXPECT_EQ(runs->started, 2);
    EXPECT_EQ(runs->finished, 2);
    for (const auto& st : runs->results) EXPECT_TRUE(st) << st.error().Text();
  }
  EXPECT_EQ(bin.CallsTo("sudo").size(), 2u);  // one reload per rebuild that wrote
  EXPECT_EQ(wantedTransport().size(), 200u);
  expectMapsFollowTheTable();
}

// Creates and deletes from several threads at once, rebuilds running
// between them as they come: whenever the runner has gone idle, the two
// files and the compiled map agree with the table and with each other.
TEST_F(DomainsRegenerationTest, ConcurrentChangesLeaveTheMapsInAgreement) {
  constexpr int kThreads = 4, kPerThread = 60;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::thread> writers;
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        std::vector<int64_t> mine;
        for (int i = 0; i < kPerThread; ++i) {
          const std::string name = "r" + std::to_string(round) + "t" + std::to_string(t) + "n" + std::to_string(i) +
                                   ".example";
          try {
            mine.push_back(create(name, true, i % 2 ? "smtp:[192.0.2.7]" : ""));
          } catch (const std::exception& e) {
            failures[t] = e.what();
            return;
          }
          // Every third change takes back an earlier domain of this thread.
          if (i % 3 == 2) {
            auto res = call("DELETE", "/api/v1/domains/" + std::to_string(mine[mine.size() - 2]));
            if (res.Status != 204) failures[t] = res.Body;
          }
        }
      });
    }
    for (auto& w : writers) w.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    handler->Drain();
    {
      std::lock_guard lock(runs->mu);
      EXPECT_EQ(runs->started, runs->finished);
      for (const auto& st : runs->results) EXPECT_TRUE(st) << st.error().Text();
    }
    EXPECT_EQ(wantedTransport().size(), static_cast<size_t>((round + 1) * kThreads * (kPerThread - kPerThread / 3)));
    expectMapsFollowTheTable();
  }
}

// Destroying the handler while a rebuild waits in postmap cancels the run:
// postmap is stopped and the destructor returns long before the run's own
// deadline would have ended it.
TEST_F(DomainsRegenerationTest, ShutdownDuringARebuildEndsItWithinTheDeadline) {
  std::filesystem::create_directories(gen->Dir);
  FileLock held(gen->Dir + "/transport.db");
  create("stuck.example", true, "");
  // The files are written just before postmap runs.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(gen->Dir + "/transport") ||
         contentLines(gen->Dir + "/transport") != Lines{"stuck.example\t:"}) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the rebuild never wrote the transport file";
    std::this_thread::sleep_for(20ms);
  }
  const auto before = std::chrono::steady_clock::now();
  handler.reset();
  const auto took = std::chrono::steady_clock::now() - before;
  // Without the cancellation postmap would hold the run for the whole
  // deadline; half of it is a generous bound for a cancelled one.
  EXPECT_LT(took, kRegenerateTimeout / 2);
  std::lock_guard lock(runs->mu);
  EXPECT_EQ(runs->started, 1);
  ASSERT_EQ(runs->results.size(), 1u);
  ASSERT_FALSE(runs->results[0]);
  EXPECT_TRUE(runs->results[0].error().Text().starts_with("postmap " + gen->Dir + "/transport: "))
      << runs->results[0].error().Text();
  EXPECT_TRUE(bin.CallsTo("sudo").empty());  // nothing reloaded
}

}  // namespace
}  // namespace orvane::handlers
