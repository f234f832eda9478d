#pragma once
// A migrated database with helpers to fill quarantine_messages and the
// digest settings, a recording sendmail first on PATH, and captured log
// records: the ground the runner and token tests stand on.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/digest/digest.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"

namespace orvane::digest::testenv {

class DigestTest : public ::testing::Test {
 public:
  struct Msg {
    std::string recipient;
    std::string age = "1 hour";  // a PostgreSQL interval before now
    std::string subject = "Hello";
    std::string sender = "spammer@bad.example";
    std::optional<double> score = 5.5;
    std::string status = "quarantined";
  };

 protected:
  void SetUp() override {
    bin.Add("sendmail");
    platform::log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    });
  }
  void TearDown() override { platform::log::ResetOutput(); }

  database::Pool& pool() { return *db.Pool(); }

  void exec(std::string_view sql, const database::Params& args = {}) {
    if (auto r = pool().Exec(ctx, sql, args); !r) throw std::runtime_error(r.error().Text());
  }
  database::Row row(std::string_view sql, const database::Params& args = {}) {
    auto r = pool().QueryRow(ctx, sql, args);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
  int64_t count(std::string_view sql, const database::Params& args = {}) { return row(sql, args).Int64(0); }

  // The digest switches and texts of mail_config.
  void configure(bool enabled = true, bool active = true, std::string interval = "24h",
                 std::string subject = "", std::string hostname = "mx.example.org") {
    exec("UPDATE mail_config SET digest_enabled = $1, active = $2, digest_interval = $3, digest_subject = $4, "
         "hostname = $5 WHERE id = 1",
         {enabled, active, interval, subject, hostname});
  }

  // Inserts one held message; returns its id.
  int64_t addMessage(const Msg& m) {
    ++blobs;
    auto r = row(
        "INSERT INTO quarantine_messages (blob_id, received_at, sender, recipient, subject, rspamd_score, "
        "node_id, status) VALUES ($1, NOW() - $2::interval, $3, $4, NULLIF($5, ''), $6, 'local', $7) RETURNING id",
        {platform::crypto::SHA256Hex("blob " + std::to_string(blobs)), m.age, m.sender, m.recipient, m.subject,
         m.score, m.status});
    return r.Int64(0);
  }

  Runner runner(std::string base = "https://portal.example.org") {
    return Runner{.Pool = db.Pool(), .PortalBase = std::move(base), .From = {}, .SendmailBin = {},
                  .Now = now ? std::function<platform::Time()>([t = *now] { return t; }) : nullptr};
  }
  RunStats emit(Runner r) {
    auto res = r.Emit(ctx);
    if (res.Err) throw std::runtime_error(res.Err->Text());
    return res.Stats;
  }
  RunStats emit() { return emit(runner()); }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu);
    return logs;
  }
  std::vector<testing::Call> mails() { return bin.CallsTo("sendmail"); }

  Context ctx = Context::Background();
  testing::TestDatabase db;
  testing::StandIns bin;
  std::optional<platform::Time> now;  // the runner's clock when set
  int blobs = 0;
  std::mutex logMu;
  std::vector<std::string> logs;
};

}  // namespace orvane::digest::testenv
