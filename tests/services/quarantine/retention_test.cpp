// Quarantine retention against a real PostgreSQL and real blob files: which
// rows go by age (every status), batches, files already gone, a file whose
// bytes came back under a new row, dry runs and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/services/quarantine/repo.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::quarantine {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// One message planted for a retention test, with how old it is, its status and whether its file
// still exists.
struct Held {
  std::string name;
  std::string age;     // PostgreSQL interval before now
  std::string status;  // after the store
  bool fileKept;       // false: the blob file is gone already
  bool due;            // older than the retention age
};

class RetentionTest : public ::testing::Test {
 protected:
  // The blob folder does not exist yet; the first Store in hold creates it.
  void SetUp() override {
    blobDir = tmp / "quarantine";
    repo = New(db.Pool(), blobDir, "node-a");
  }

  void exec(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->Exec(ctx, sql, args);
    if (!r) throw std::runtime_error(r.error().Text());
  }
  // Returns the first column of a one-row query as an integer and throws on any error.
  int64_t count(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->QueryRow(ctx, sql, args);
    if (!r) throw std::runtime_error(r.error().Text());
    return r->Int64(0);
  }

  // Stores each message (its body is its name) and backdates it.
  std::vector<Message> hold(const std::vector<Held>& cases) {
    // Each body is the case's name, so every case gets its own blob and its size in bytes is the
    // name's length.
    std::vector<Message> out;
    for (const auto& c : cases) {
      auto m = repo->Store(ctx, {.Sender = "s@x.example", .Recipient = "r@y.example", .Subject = c.name}, c.name);
      if (!m) throw std::runtime_error(m.error().Text());
      // Writing received_at and status directly lets a case have any age and status without
      // waiting or calling the status changes.
      exec("UPDATE quarantine_messages SET received_at = now() - $2::interval, status = $3 WHERE id = $1",
           {m->ID, c.age, c.status});
      // Deleting the file here gives a row whose blob is already gone, which retention must count
      // as a row but not as a file.
      if (!c.fileKept) stdfs::remove(repo->BlobPath(*m));
      out.push_back(*m);
    }
    return out;
  }

  Context ctx = Context::WithTimeout(Context::Background(), 60s);
  testing::TestDatabase db;
  testing::TempDir tmp{"orvane-retention"};
  std::string blobDir;
  std::shared_ptr<PGRepo> repo;
};

// Eight messages past 30 days in batches of 3 (3 + 3 + 2), five within.
const std::vector<Held> kCases = {
    {"just inside", "29 days 23 hours", "quarantined", true, false},
    {"one hour old", "1 hour", "quarantined", true, false},
    {"young released", "10 days", "released", true, false},
    {"young discarded", "29 days", "discarded", false, false},
    {"brand new", "0 seconds", "quarantined", true, false},
    {"just past", "30 days 1 hour", "quarantined", true, true},
    {"old quarantined", "90 days", "quarantined", true, true},
    {"old released", "31 days", "released", true, true},
    {"old discarded", "45 days", "discarded", false, true},
    {"old, file already gone", "60 days", "quarantined", false, true},
    {"a year", "365 days", "released", true, true},
    {"two years", "730 days", "quarantined", true, true},
    {"past by a minute", "30 days 00:01", "discarded", false, true},
};

TEST_F(RetentionTest, RemovesRowsAndFilesPastTheAgeOnly) {
  auto held = hold(kCases);
  // A file no row names is the orphan sweep's, not retention's.
  const std::string foreign = BlobFilePath(blobDir, std::string(64, 'f'));
  testing::WriteFile(foreign, "kept");

  // The expected totals come from the table: every due row counts, but only a due row whose file
  // still exists adds a file and its bytes.
  int64_t dueRows = 0, dueFiles = 0, dueBytes = 0;
  for (const auto& c : kCases) {
    if (!c.due) continue;
    ++dueRows;
    // Both increments run only when the file was kept.
    if (c.fileKept) ++dueFiles, dueBytes += static_cast<int64_t>(c.name.size());
  }
  ASSERT_EQ(dueRows, 8);
  // Batches of 3 with a 1 ms pause between them, over the eight due rows.
  auto res = repo->PurgeOlderThan(ctx, {.Age = std::chrono::days(30), .BatchSize = 3, .Pause = 1ms});
  ASSERT_FALSE(res.Err) << res.Err->Text();
  EXPECT_EQ(res.Counts.Rows, dueRows);
  EXPECT_EQ(res.Counts.Files, dueFiles);
  EXPECT_EQ(res.Counts.Bytes, dueBytes);

  for (size_t i = 0; i < kCases.size(); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages WHERE id = $1", {held[i].ID}), c.due ? 0 : 1);
    // A file remains only when it was kept and its row was not due.
    EXPECT_EQ(stdfs::exists(repo->BlobPath(held[i])), c.fileKept && !c.due);
  }
  EXPECT_TRUE(stdfs::exists(foreign));
  // Nothing of the move aside is left behind.
  for (const auto& e : stdfs::directory_iterator(blobDir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

  // Nothing is due any more.
  res = repo->PurgeOlderThan(ctx, {.Age = std::chrono::days(30), .BatchSize = 3, .Pause = 1ms});
  ASSERT_FALSE(res.Err) << res.Err->Text();
  EXPECT_EQ(res.Counts.Rows, 0);
  EXPECT_EQ(res.Counts.Files, 0);
}

TEST_F(RetentionTest, ExactMultipleOfTheBatchSize) {
  // Four due rows in batches of two end on a full batch; the run still reports all 4 rows and 3
  // files, the discarded row having no file.
  hold({{"a", "40 days", "quarantined", true, true},
        {"b", "40 days", "released", true, true},
        {"c", "40 days", "discarded", false, true},
        {"d", "40 days", "quarantined", true, true}});
  auto res = repo->PurgeOlderThan(ctx, {.Age = std::chrono::days(30), .BatchSize = 2, .Pause = 0ms});
  ASSERT_FALSE(res.Err) << res.Err->Text();
  EXPECT_EQ(res.Counts.Rows, 4);
  EXPECT_EQ(res.Counts.Files, 3);
  EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages"), 0);
}

TEST_F(RetentionTest, DryRunCountsWhatWouldGoAndChangesNothing) {
  auto held = hold(kCases);
  // The dry run gets no pause and must leave every row and every file as they were.
  auto dry = repo->PurgeOlderThan(ctx, {.Age = std::chrono::days(30), .BatchSize = 3, .DryRun = true});
  ASSERT_FALSE(dry.Err) << dry.Err->Text();
  EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages"), static_cast<int64_t>(kCases.size()));
  for (size_t i = 0; i < kCases.size(); ++i)
    EXPECT_EQ(stdfs::exists(repo->BlobPath(held[i])), kCases[i].fileKept) << kCases[i].name;

  auto real = repo->PurgeOlderThan(ctx, {.Age = std::chrono::days(30), .BatchSize = 3, .Pause = 0ms});
  ASSERT_FALSE(real.Err) << real.Err->Text();
  // The dry run's counts equal what the real run then removes.
  EXPECT_EQ(dry.Counts.Rows, real.Counts.Rows);
  EXPECT_EQ(dry.Counts.Files, real.Counts.Files);
  EXPECT_EQ(dry.Counts.Bytes, real.Counts.Bytes);
  EXPECT_EQ(real.Counts.Rows, 8);
}

// The same bytes stored again while their old row is purged: the new row
// names the same blob file, which must stay. A trigger plays that intake
// inside the purge's own statement.
TEST_F(RetentionTest, AFileNamedByARowStoredMeanwhileStays) {
  // Two old released rows with different bodies, so each has its own blob file.
  auto held = hold({{"comes back", "50 days", "released", true, true}, {"gone", "50 days", "released", true, true}});
  // After the delete of the "comes back" row, the trigger inserts a new row with the same blob id
  // within the purge's own statement.
  exec("CREATE FUNCTION store_again() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
       " IF OLD.subject = 'comes back' THEN"
       "  INSERT INTO quarantine_messages (blob_id, sender, recipient, node_id)"
       "  VALUES (OLD.blob_id, OLD.sender, OLD.recipient, OLD.node_id);"
       " END IF; RETURN OLD; END$$");
  exec("CREATE TRIGGER store_again AFTER DELETE ON quarantine_messages FOR EACH ROW EXECUTE FUNCTION store_again()");

  auto res = repo->PurgeOlderThan(ctx, {.Age = std::chrono::days(30)});
  ASSERT_FALSE(res.Err) << res.Err->Text();
  // Both old rows are counted, but only one file goes, because the new row still names the other.
  EXPECT_EQ(res.Counts.Rows, 2);
  EXPECT_EQ(res.Counts.Files, 1);
  EXPECT_EQ(testing::ReadFile(repo->BlobPath(held[0])), "comes back");
  EXPECT_FALSE(stdfs::exists(repo->BlobPath(held[1])));
  // The reinserted row gets status 'quarantined', since its insert sets no status.
  EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages WHERE blob_id = $1 AND status = 'quarantined'",
                  {held[0].BlobID}),
            1);
}

TEST_F(RetentionTest, Failures) {
  auto held = hold({{"old", "40 days", "quarantined", true, true}});

  auto closed = database::Open(ctx, db.DSN());
  ASSERT_TRUE(closed) << closed.error().Text();
  (*closed)->Close();
  // A closed pool makes the purge fail with the prefixed error and count zero rows.
  auto away = PGRepo(*closed, blobDir, "node-a").PurgeOlderThan(ctx, {.Age = std::chrono::days(30)});
  ASSERT_TRUE(away.Err);
  EXPECT_TRUE(away.Err->Text().starts_with("purge quarantine: ")) << away.Err->Text();
  EXPECT_EQ(away.Counts.Rows, 0);

  // An age of zero is refused with an error.
  auto noAge = repo->PurgeOlderThan(ctx, {.Age = 0s});
  ASSERT_TRUE(noAge.Err);

  // A context cancelled before the call also makes the purge fail.
  auto cancelled = Context::WithCancel(ctx);
  cancelled.Cancel();
  auto stopped = repo->PurgeOlderThan(cancelled, {.Age = std::chrono::days(30)});
  EXPECT_TRUE(stopped.Err);

  // None of the three failures removed the one old row or its file.
  EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages"), 1);
  EXPECT_TRUE(stdfs::exists(repo->BlobPath(held[0])));
}

}  // namespace
}  // namespace orvane::quarantine
