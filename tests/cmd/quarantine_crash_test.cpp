// orvane-api killed (SIGKILL) in the middle of a burst of concurrent
// quarantine intakes, then started again on the same database and folders:
// every intake that was answered 201 has its row, its audit entry and its
// complete blob file, and no row lacks its file. The real program, a real
// PostgreSQL, real HTTP.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/http/client.hpp"
#include "tests/support/apiserver.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace crypto = platform::crypto;
namespace http = platform::http;

constexpr int kClients = 16;
// Answers to wait for before the kill; the clients keep sending meanwhile.
constexpr int kAnsweredBeforeKill = 240;
constexpr size_t kMessageBytes = 16 * 1024;

struct Answered {
  int64_t ID = 0;
  std::string Raw;
};

std::string message(int client, int seq) {
  std::string m = "Message-ID: <crash-" + std::to_string(client) + "-" + std::to_string(seq) +
                  "@spam.example>\r\nFrom: s@spam.example\r\nTo: u@example.org\r\nSubject: burst\r\n\r\n";
  while (m.size() < kMessageBytes) m += "Every answered intake must survive the kill.\r\n";
  m.resize(kMessageBytes);
  return m;
}

class QuarantineCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

TEST_F(QuarantineCrash, EveryAnsweredIntakeSurvivesAKillAndNoRowLacksItsFile) {
  EmptyDatabase db;
  TempDir etc("orvane-etc"), var("orvane-var");
  auto options = [&] {
    return ApiServerOptions{.DBURL = db.DSN(),
                            .Paths = FixedPaths{}.Add("/etc/orvane", etc.Path()).Add("/var/lib/orvane", var.Path())};
  };
  auto first = std::make_unique<ApiServer>(options());
  ASSERT_TRUE(first->WaitReady()) << first->Proc().Stderr();
  auto cookie = first->SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();

  std::mutex mu;
  std::vector<Answered> answered;
  std::atomic<int> count{0};
  std::atomic<bool> killed{false};
  std::vector<std::string> unexpected;
  const std::regex idRe(R"(^\{"id":(\d+),)");
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      http::Client client({.Timeout = 20s});
      for (int seq = 0;; ++seq) {
        std::string raw = message(c, seq);
        http::ClientRequest r;
        r.Method = "POST";
        r.URL = first->URL("/api/v1/quarantine");
        r.Header.Set("Content-Type", "application/json");
        r.Header.Set("Cookie", *cookie);
        r.Body = R"({"sender":"s@spam.example","recipient":"u@example.org","reason":"burst","body_b64":")" +
                 crypto::Base64Encode(raw, crypto::Alphabet::Std, crypto::Padding::With) + "\"}";
        auto res = client.Do(Context::Background(), r);
        std::lock_guard lk(mu);
        if (!res) {
          // The server is gone: this intake and every later one are unanswered.
          if (!killed) unexpected.push_back("no answer before the kill: " + res.error().Text());
          return;
        }
        std::smatch m;
        if (res->Status != 201 || !std::regex_search(res->Body, m, idRe)) {
          unexpected.push_back(std::to_string(res->Status) + " " + res->Body);
          return;
        }
        answered.push_back({std::stoll(m[1].str()), std::move(raw)});
        ++count;
        if (killed) return;
      }
    });
  }
  while (count < kAnsweredBeforeKill && unexpected.empty()) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lk(mu);
    killed = true;
  }
  ASSERT_TRUE(first->Proc().Signal(SIGKILL));
  for (auto& t : clients) t.join();
  ASSERT_TRUE(unexpected.empty()) << unexpected.front();
  first.reset();

  // Started again on the same database and folders.
  ApiServer second(options());
  ASSERT_TRUE(second.WaitReady()) << second.Proc().Stderr();
  auto pool = database::Open(Context::WithTimeout(Context::Background(), 10s), db.DSN());
  ASSERT_TRUE(pool) << pool.error().Text();
  auto ctx = Context::WithTimeout(Context::Background(), 60s);
  const std::string blobDir = var / "quarantine";

  for (const auto& a : answered) {
    const std::string blob = crypto::SHA256Hex(a.Raw);
    auto row = (*pool)->QueryRow(ctx, "SELECT blob_id, size_bytes FROM quarantine_messages WHERE id = $1", {a.ID});
    ASSERT_TRUE(row) << "answered " << a.ID << ": " << row.error().Text();
    EXPECT_EQ(row->Text(0), blob) << a.ID;
    EXPECT_EQ(row->Int64(1), static_cast<int64_t>(a.Raw.size()));
    EXPECT_EQ(ReadFile(blobDir + "/" + blob + ".eml"), a.Raw) << a.ID;
    auto audited = (*pool)->QueryRow(ctx, "SELECT count(*) FROM audit_log WHERE action = 'quarantine.store' AND subject = $1",
                                     {blob.substr(0, 16)});
    ASSERT_TRUE(audited) << audited.error().Text();
    EXPECT_EQ(audited->Int64(0), 1) << a.ID;
  }
  // Rows whose answer never came (cut by the kill) are fine, but not
  // without their complete file.
  auto rows = (*pool)->Query(ctx, "SELECT blob_id, size_bytes FROM quarantine_messages");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_GE(rows->Size(), answered.size());
  for (const auto& r : *rows) {
    const std::string path = blobDir + "/" + std::string(r.Text(0)) + ".eml";
    ASSERT_TRUE(std::filesystem::exists(path)) << "row without its file: " << r.Text(0);
    std::string bytes = ReadFile(path);
    EXPECT_EQ(crypto::SHA256Hex(bytes), r.Text(0));
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), r.Int64(1));
  }
  // The restarted server reads back a message stored before the kill.
  auto got = second.Do("GET", "/api/v1/quarantine/" + std::to_string(answered.front().ID) + "/body", {}, *cookie);
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.Body, answered.front().Raw);
  (*pool)->Close();
}

}  // namespace
}  // namespace orvane::testing
