// Group commit of quarantine intakes against a real PostgreSQL: concurrent
// stores share transactions (never more than kMaxIntakeBatch rows in one),
// each gets its own row and audit entry, a row that fails alone fails only
// its own store, an audit failure keeps the rows, and an intake whose
// context ends while it waits gets that error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/json/value.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::quarantine {
namespace {

using namespace std::chrono_literals;

class IntakeCommitter : public ::testing::Test {
 protected:
  void SetUp() override {
    blobDir = tmp / "quarantine";
    repo = New(db.Pool(), blobDir, "node-a");
    // A store whose sender is "slow" holds the committer on the server for
    // a moment, so that the intakes behind it gather into batches.
    exec("CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
         "$$BEGIN IF NEW.sender = 'slow' THEN PERFORM pg_sleep(0.5); END IF; RETURN NEW; END$$");
    exec("CREATE TRIGGER slow BEFORE INSERT ON quarantine_messages FOR EACH ROW EXECUTE FUNCTION slow_insert()");
  }

  database::Row row(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->QueryRow(ctx, sql, args);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
  void exec(std::string_view sql) {
    auto r = db.Pool()->Exec(ctx, sql);
    if (!r) throw std::runtime_error(r.error().Text());
  }
  int64_t count(std::string_view sql, const database::Params& args = {}) { return row(sql, args).Int64(0); }

  // Starts a slow store and returns once the server is sleeping in it.
  std::thread holdCommitter(const std::string& body) {
    std::thread t([this, body] {
      auto m = repo->Store(ctx, {.Sender = "slow", .Recipient = "r"}, body, StoreAudit{"admin", "quarantine.store"});
      EXPECT_TRUE(m) << m.error().Text();
    });
    // This database's sleep only: other tests share the server.
    while (count("SELECT count(*) FROM pg_stat_activity "
                 "WHERE wait_event = 'PgSleep' AND datname = current_database()") == 0)
      std::this_thread::sleep_for(5ms);
    return t;
  }

  Context ctx = Context::WithTimeout(Context::Background(), 60s);
  testing::TestDatabase db;
  testing::TempDir tmp{"orvane-committer"};
  std::string blobDir;
  std::shared_ptr<PGRepo> repo;
};

TEST_F(IntakeCommitter, ConcurrentStoresShareCommitsAndEachGetsItsRowFileAndAuditEntry) {
  constexpr int kStores = 80;  // more than two batches wait behind the slow one
  auto slow = holdCommitter("the slow one");
  std::vector<std::optional<Result<Message>>> got(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      got[i] = repo->Store(ctx, {.Sender = "s" + std::to_string(i), .Recipient = "r", .Reason = "bulk"},
                           "message " + std::to_string(i), StoreAudit{"admin@example.org", "quarantine.store"});
    });
  }
  for (auto& t : threads) t.join();
  slow.join();

  for (int i = 0; i < kStores; ++i) {
    ASSERT_TRUE(*got[i]) << i << ": " << got[i]->error().Text();
    const Message& m = **got[i];
    const std::string body = "message " + std::to_string(i);
    EXPECT_EQ(m.BlobID, BlobID(body)) << i;
    EXPECT_EQ(m.Sender, "s" + std::to_string(i));
    EXPECT_EQ(m.SizeBytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(testing::ReadFile(repo->BlobPath(m)), body);
    // Its audit entry names it and carries the row as answered.
    auto a = row("SELECT actor, action, detail::text FROM audit_log WHERE subject = $1", {ShortID(m.BlobID)});
    EXPECT_EQ(a.Text(0), "admin@example.org");
    EXPECT_EQ(a.Text(1), "quarantine.store");
    auto detail = platform::json::Parse(a.Text(2));
    ASSERT_TRUE(detail) << a.Text(2);
    EXPECT_EQ(*detail->Find("id")->AsInt64(), m.ID);
    EXPECT_EQ(detail->Find("sender")->AsString(), m.Sender);
  }
  EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages"), kStores + 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), kStores + 1);
  // Rows of one batch share their transaction id; no transaction holds
  // more than a batch. Each audit entry has its row's transaction time.
  EXPECT_LT(count("SELECT count(DISTINCT xmin::text) FROM quarantine_messages"), kStores / 2);
  EXPECT_LE(count("SELECT max(n) FROM (SELECT count(*) n FROM quarantine_messages GROUP BY xmin::text) b"),
            static_cast<int64_t>(kMaxIntakeBatch));
  EXPECT_EQ(count("SELECT count(*) FROM audit_log a JOIN quarantine_messages q ON a.subject = left(q.blob_id, 16) "
                  "WHERE a.created_at = q.received_at"),
            kStores + 1);
}

TEST_F(IntakeCommitter, ARowThatFailsAloneFailsOnlyItsOwnStore) {
  struct Case {
    std::string name;
    StoreRequest req;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain", {.Sender = "a", .Recipient = "r"}, "first", true},
      {"unknown domain", {.DomainID = 999999, .Sender = "b", .Recipient = "r"}, "refused", false},
      {"same bytes as plain", {.Sender = "c", .Recipient = "r", .Reason = "again"}, "first", true},
      {"another", {.Sender = "d", .Recipient = "r"}, "second", true},
  };
  auto slow = holdCommitter("hold");
  std::vector<std::optional<Result<Message>>> got(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i)
    threads.emplace_back([&, i] { got[i] = repo->Store(ctx, cases[i].req, cases[i].body, StoreAudit{"x", "quarantine.store"}); });
  for (auto& t : threads) t.join();
  slow.join();

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& r = *got[i];
    ASSERT_EQ(r.has_value(), cases[i].ok) << (r ? "stored" : r.error().Text());
    if (!r) {
      EXPECT_TRUE(r.error().Is(database::kForeignKeyViolation)) << r.error().Text();
      // Refused: no row, no audit entry; the file waits for a later store.
      EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages WHERE blob_id = $1", {BlobID(cases[i].body)}), 0);
      EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE subject = $1", {ShortID(BlobID(cases[i].body))}), 0);
      EXPECT_EQ(testing::ReadFile(BlobFilePath(blobDir, BlobID(cases[i].body))), cases[i].body);
    } else {
      EXPECT_EQ(r->BlobID, BlobID(cases[i].body));
    }
  }
  // The same bytes twice share one row.
  EXPECT_EQ((*got[0])->ID, (*got[2])->ID);
  EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages"), 3);  // hold, first, second
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 4);
}

TEST_F(IntakeCommitter, AnAuditFailureKeepsTheRows) {
  exec("CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN RAISE EXCEPTION 'audit refused'; END$$");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE FUNCTION refuse_audit()");
  auto slow = holdCommitter("hold");
  std::vector<std::optional<Result<Message>>> got(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      got[i] = repo->Store(ctx, {.Sender = "s", .Recipient = "r"}, "kept " + std::to_string(i),
                           StoreAudit{"x", "quarantine.store"});
    });
  for (auto& t : threads) t.join();
  slow.join();
  for (auto& r : got) EXPECT_TRUE(*r) << r->error().Text();
  EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
}

TEST_F(IntakeCommitter, AnIntakeWhoseContextEndsWhileWaitingGetsItsError) {
  auto slow = holdCommitter("hold");
  auto shortCtx = Context::WithTimeout(Context::Background(), 100ms);
  auto r = repo->Store(shortCtx, {.Sender = "s", .Recipient = "r"}, "impatient");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Text();
  slow.join();
  // The committer goes on with the next intakes.
  auto later = repo->Store(ctx, {.Sender = "s", .Recipient = "r"}, "later");
  EXPECT_TRUE(later) << later.error().Text();
}

}  // namespace
}  // namespace orvane::quarantine
