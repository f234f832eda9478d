// The quarantine repository against a real PostgreSQL and real blob files:
// the store rule (file once, row created or refreshed), list limits, the
// recipient filter, the two status changes and their guard, blob copies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/quarantine/message.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::quarantine {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Returns only the permission bits of the path, including the setuid, setgid and sticky bits, or 0
// when stat fails, so a missing file never equals an expected mode such as 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Returns the bare file names in a folder, sorted so the result can be compared with a fixed
// vector whatever order the directory iterator yields; a missing folder makes the iterator throw.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh test database, a temporary folder and a repository for node "node-a"
// whose blob folder sits several levels below the temporary root.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // None of these folders exist yet, so Store must create the whole chain; the first test then
    // expects mode 0750 on the last one.
    blobDir = tmp / "var/lib/orvane/quarantine";  // parents missing on purpose
    repo = New(db.Pool(), blobDir, "node-a");
  }

  // Runs a query that must return one row and turns any error into an exception, so assertions can
  // use the row directly.
  database::Row row(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->QueryRow(ctx, sql, args);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
  void exec(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->Exec(ctx, sql, args);
    if (!r) throw std::runtime_error(r.error().Text());
  }
  // Wraps Store so a failure aborts the test with the error text instead of needing a check after
  // every call.
  Message store(const StoreRequest& req, std::string_view body) {
    auto m = repo->Store(ctx, req, body);
    if (!m) throw std::runtime_error(m.error().Text());
    return *m;
  }

  // One 60-second deadline covers every database call of a test, so a hung query fails the test
  // instead of blocking it.
  Context ctx = Context::WithTimeout(Context::Background(), 60s);
  testing::TestDatabase db;
  testing::TempDir tmp{"orvane-quarantine"};
  std::string blobDir;
  std::shared_ptr<PGRepo> repo;
};

TEST_F(RepoTest, StoreWritesTheBlobOnceAndReturnsTheRow) {
  // The explicit length keeps the embedded NUL and the bytes after it; without it the constructor
  // would stop at the NUL and no binary content would reach the store.
  const std::string body = std::string("From: a@x\r\n\r\nbinary \0\xff end\r\n", 27);
  // The recipient keeps its angle brackets and mixed case, and the empty subject and zero score
  // check how empty and zero values are stored.
  StoreRequest req{.DomainID = std::nullopt, .Sender = "a@x", .Recipient = "<Bob@Example.org>",
                   .Subject = "", .RspamdScore = 0.0, .Reason = "rspamd:high-score"};
  Message m = store(req, body);

  // The blob id is the SHA-256 hex digest of the exact bytes, so it is 64 characters long and also
  // names the file on disk.
  const std::string id = platform::crypto::SHA256Hex(body);
  EXPECT_EQ(m.BlobID, id);
  EXPECT_EQ(m.BlobID.size(), 64u);
  EXPECT_GT(m.ID, 0);
  EXPECT_FALSE(m.DomainID.has_value());
  EXPECT_EQ(m.Sender, "a@x");
  EXPECT_EQ(m.Recipient, "<Bob@Example.org>");  // as handed in
  EXPECT_EQ(m.Subject, "");
  ASSERT_TRUE(m.RspamdScore.has_value());
  EXPECT_EQ(*m.RspamdScore, 0.0);
  EXPECT_EQ(m.Reason, "rspamd:high-score");
  EXPECT_EQ(m.SizeBytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(m.NodeID, "node-a");
  EXPECT_EQ(m.Status, "quarantined");
  // A freshly stored message carries neither a release stamp nor a discard stamp.
  EXPECT_FALSE(m.ReleasedAt || m.DiscardedAt);
  EXPECT_FALSE(m.ReceivedAt.IsZero());

  // Each blob is a file named "<id>.eml" directly inside the blob folder.
  const std::string path = blobDir + "/" + id + ".eml";
  EXPECT_EQ(repo->BlobPath(m), path);
  EXPECT_EQ(testing::ReadFile(path), body);
  // The file may be read only by its owner; the folder may be entered by the owner and the group.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(blobDir), 0750u);
  // Only the blob: no temporary file left behind.
  EXPECT_EQ(namesIn(blobDir), std::vector<std::string>{id + ".eml"});

  // An empty subject is NULL in the table, a present 0 score is kept, and
  // the JSON form leaves out what is empty or absent but writes the 0.
  auto r = row("SELECT subject IS NULL, rspamd_score FROM quarantine_messages WHERE id = $1", {m.ID});
  EXPECT_TRUE(r.Bool(0));
  EXPECT_EQ(r.Double(1), 0.0);
  std::string js = platform::json::Encode(m);
  EXPECT_EQ(js.find("\"subject\""), std::string::npos) << js;
  // The pattern includes the trailing comma, so it matches the key written with a literal 0
  // followed by a further field.
  EXPECT_NE(js.find("\"rspamd_score\":0,"), std::string::npos) << js;
  EXPECT_EQ(js.find("domain_id"), std::string::npos) << js;
  EXPECT_EQ(js.find("released"), std::string::npos) << js;
  EXPECT_NE(js.find("\"recipient\":\"\\u003cBob@Example.org\\u003e\""), std::string::npos) << js;

  // Get reads the same sixteen columns.
  auto got = repo->Get(ctx, m.ID);
  ASSERT_TRUE(got) << got.error().Text();
  // Comparing the whole JSON forms checks, in one assertion, every field Get reads against what
  // Store returned.
  EXPECT_EQ(platform::json::Encode(*got), js);
}

// The same bytes give the same blob id, so the second and third Store calls meet the existing row
// instead of adding one.
TEST_F(RepoTest, StoringTheSameBytesAgainRefreshesOnlyTimeScoreAndReason) {
  // A real domain row is needed, because an unknown domain id makes the insert fail with a
  // foreign-key error (see StoreFailures).
  auto dom = row("INSERT INTO domains (name) VALUES ('example.org') RETURNING id").Int64(0);
  const std::string body = "Subject: same\r\n\r\nsame bytes\r\n";
  Message first = store({.DomainID = dom, .Sender = "first@x", .Recipient = "r@example.org", .Subject = "same",
                         .RspamdScore = 7.5, .Reason = "rspamd:first"},
                        body);
  // The message is released before the second store to show that a refresh does not reset the
  // status or the release stamp.
  auto released = repo->MarkReleased(ctx, first.ID, "admin@x");
  ASSERT_TRUE(released) << released.error().Text();

  // Different metadata for the same bytes; no reason given this time.
  Message second = store({.DomainID = std::nullopt, .Sender = "second@x", .Recipient = "other@x", .Subject = "other",
                          .RspamdScore = std::nullopt, .Reason = ""},
                         body);
  // The row is updated in place: same id, same blob.
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.BlobID, first.BlobID);
  // Every store moves the received time forward.
  EXPECT_GT(second.ReceivedAt, first.ReceivedAt);
  EXPECT_FALSE(second.RspamdScore.has_value());      // replaced, also by NULL
  EXPECT_EQ(second.Reason, "rspamd:first");          // kept: the new one was NULL
  EXPECT_EQ(second.Status, "released");              // never revived
  EXPECT_EQ(second.ReleasedBy, "admin@x");
  EXPECT_EQ(second.ReleasedAt, released->ReleasedAt);
  // Sender, recipient, subject and domain stay as first stored, although the second request
  // differs in all four.
  EXPECT_EQ(second.Sender, "first@x");
  EXPECT_EQ(second.Recipient, "r@example.org");
  EXPECT_EQ(second.Subject, "same");
  EXPECT_EQ(second.DomainID, std::optional<int64_t>(dom));
  EXPECT_EQ(row("SELECT count(*) FROM quarantine_messages").Int64(0), 1);

  // A new reason replaces the old one.
  Message third = store({.Sender = "s", .Recipient = "r", .RspamdScore = 1.0, .Reason = "clamav:virus"}, body);
  EXPECT_EQ(third.Reason, "clamav:virus");
  EXPECT_EQ(third.RspamdScore, std::optional<double>(1.0));
}

TEST_F(RepoTest, AnExistingBlobFileIsNeverRewrittenAndAMissingOneIsWrittenAgain) {
  const std::string body = "the real bytes";
  // BlobFilePath and BlobID compute where the file will be before anything is stored.
  const std::string path = BlobFilePath(blobDir, BlobID(body));
  Message m = store({.Sender = "s", .Recipient = "r"}, body);
  // Plant other content: a later store must leave the file alone.
  testing::WriteFile(path, "planted");
  // Store sees that a file with this name exists and does not write, so the planted content
  // survives; the check goes by the name, not by the bytes.
  store({.Sender = "s", .Recipient = "r"}, body);
  EXPECT_EQ(testing::ReadFile(path), "planted");
  // After a discard-style removal the next store writes it again.
  ASSERT_TRUE(repo->RemoveBlob(m));
  EXPECT_FALSE(stdfs::exists(path));
  // Removing an absent file also succeeds, so a second removal of the same message is not an
  // error.
  ASSERT_TRUE(repo->RemoveBlob(m)) << "removing a missing file is success";
  store({.Sender = "s", .Recipient = "r"}, body);
  EXPECT_EQ(testing::ReadFile(path), body);
}

TEST_F(RepoTest, StoreFailures) {
  // The blob folder cannot be created: the error is returned, no row.
  testing::WriteFile(tmp / "file", "x");
  auto blocked = New(db.Pool(), tmp / "file/sub", "node-a");
  auto r = blocked->Store(ctx, {.Sender = "s", .Recipient = "r"}, "body");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("not a directory"), std::string::npos) << r.error().Text();
  // No row is inserted when the blob cannot be written, which shows that the file is written
  // before the row.
  EXPECT_EQ(row("SELECT count(*) FROM quarantine_messages").Int64(0), 0);

  // The database refuses the row (unknown domain): the file stays, and a
  // later store of the same bytes adds the row.
  const std::string body = "kept after a failed insert";
  // Domain 999999 does not exist in the fresh database, so the insert violates the foreign key
  // after the file is already written.
  auto failed = repo->Store(ctx, {.DomainID = 999999, .Sender = "s", .Recipient = "r"}, body);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(database::kForeignKeyViolation)) << failed.error().Text();
  EXPECT_EQ(testing::ReadFile(BlobFilePath(blobDir, BlobID(body))), body);
  EXPECT_EQ(row("SELECT count(*) FROM quarantine_messages").Int64(0), 0);
  // The retry of the same bytes reuses the file left behind and now inserts the row.
  Message m = store({.Sender = "s", .Recipient = "r"}, body);
  EXPECT_EQ(m.SizeBytes, static_cast<int64_t>(body.size()));
}

// Sets a file's modification time to `ago` before now.
void age(const std::string& path, std::chrono::seconds ago) {
  // Computes now minus `ago` in real time and sets both the access and the modification time to
  // it; flags 0 follow symlinks, and a failure throws so a test never runs with an un-aged file.
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec -= ago.count();
  timespec times[2] = {t, t};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

TEST_F(RepoTest, OrphanSweepRemovesOnlyOldFilesThatNoRowNames) {
  // An intake the database refused leaves its file behind.
  auto orphan = [&](const std::string& body) {
    auto r = repo->Store(ctx, {.DomainID = 999999, .Sender = "s", .Recipient = "r"}, body);
    EXPECT_FALSE(r);
    return BlobFilePath(blobDir, BlobID(body));
  };
  struct Case {
    std::string name, path;
    bool removed;
  };
  std::vector<Case> cases;
  // This file is aged past the sweep's one-hour limit but a row names it, so it must stay.
  std::string stored = BlobFilePath(blobDir, store({.Sender = "s", .Recipient = "r"}, "stored").BlobID);
  age(stored, 2h);
  cases.push_back({"old file with a row", stored, false});
  std::string old = orphan("old orphan");
  age(old, 2h);
  cases.push_back({"old file without a row", old, true});
  std::string young = orphan("young orphan");
  // 50 minutes is under the one-hour age given to the sweep below, so this orphan is still too
  // young to go.
  age(young, 50min);
  cases.push_back({"young file without a row", young, false});
  // An intake of the same bytes is between reusing the file and inserting
  // its row: the reuse made the file young again.
  std::string reused = orphan("reused orphan");
  age(reused, 2h);
  // writeBlobOnce returns false when the file is already there; the test expects that call to make
  // the file young again, so the sweep skips it although no row names it yet.
  ASSERT_EQ(writeBlobOnce(reused, "reused orphan"), false);
  cases.push_back({"old file reused by a running intake", reused, false});
  // A temporary file is named with a leading dot, the final file name, a random part and ".tmp";
  // an old one of this shape counts as left over from a cut-short write.
  std::string oldTemp = blobDir + "/." + BlobID("x") + ".eml.Ab12Cd.tmp";
  testing::WriteFile(oldTemp, "cut short");
  age(oldTemp, 2h);
  cases.push_back({"old temporary file", oldTemp, true});
  std::string youngTemp = blobDir + "/." + BlobID("y") + ".eml.Ef34Gh.tmp";
  testing::WriteFile(youngTemp, "being written");
  cases.push_back({"young temporary file", youngTemp, false});
  // Three names that do not fit a blob file exactly: a plain text file, a 64-character id with
  // uppercase hex, and a blob name with an extra suffix; all must stay despite their age.
  for (std::string name : {std::string("notes.txt"), BlobID("upper").substr(0, 60) + "ABCD.eml", BlobID("z") + ".eml.bak"}) {
    testing::WriteFile(blobDir + "/" + name, "not ours");
    age(blobDir + "/" + name, 2h);
    cases.push_back({"foreign name " + name, blobDir + "/" + name, false});
  }

  auto removed = repo->SweepOrphans(ctx, 1h);
  ASSERT_TRUE(removed) << removed.error().Text();
  // Exactly two files go: the old orphan and the old temporary file.
  EXPECT_EQ(*removed, 2);
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(c.path), !c.removed) << c.name;
  // The sweep only deletes files; the single stored row remains.
  EXPECT_EQ(row("SELECT count(*) FROM quarantine_messages").Int64(0), 1);

  // Nothing old is left: a second sweep removes nothing.
  removed = repo->SweepOrphans(ctx, 1h);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 0);

  // Without the database nothing is removed.
  std::string kept = orphan("kept while the database is away");
  age(kept, 2h);
  // A separately opened pool that is closed before use makes every query fail, so the sweep cannot
  // learn which files have rows.
  auto closed = database::Open(ctx, db.DSN());
  ASSERT_TRUE(closed) << closed.error().Text();
  (*closed)->Close();
  auto away = PGRepo(*closed, blobDir, "node-a").SweepOrphans(ctx, 1h);
  // The sweep returns an error and removes nothing it could not check against the table.
  EXPECT_FALSE(away);
  EXPECT_TRUE(stdfs::exists(kept));

  // A folder that does not exist yet has nothing to sweep.
  auto none = PGRepo(db.Pool(), tmp / "never-created", "node-a").SweepOrphans(ctx, 1h);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0);
}

TEST_F(RepoTest, AFileSweptBeforeItsRowCommittedIsWrittenAgain) {
  // The row's insert waits a second on the server, long enough for a sweep
  // with no age at all to see the file without a row and take it.
  exec("CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN PERFORM pg_sleep(1); RETURN NEW; END$$");
  exec("CREATE TRIGGER slow BEFORE INSERT ON quarantine_messages FOR EACH ROW EXECUTE FUNCTION slow_insert()");
  const std::string body = "raced by the sweep";
  const std::string path = BlobFilePath(blobDir, BlobID(body));
  std::atomic<bool> written{false};
  // The store runs on its own thread so the sweep can run while that insert is still waiting.
  std::thread intake([&] {
    auto m = repo->Store(ctx, {.Sender = "s", .Recipient = "r"}, body);
    EXPECT_TRUE(m) << m.error().Text();
    written = true;
  });
  while (!stdfs::exists(path) && !written) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  // An age of 0s makes even the brand-new file old enough, and since its row has not committed,
  // the sweep removes it.
  auto removed = repo->SweepOrphans(ctx, 0s);
  intake.join();
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 1) << "the sweep should have run while the row was on its way";
  // The file is back with the right bytes after the store returns, so Store must look at the file
  // again after its insert and write it again when it is gone.
  EXPECT_EQ(testing::ReadFile(path), body);
}

TEST_F(RepoTest, ListLimitsAndOrder) {
  auto empty = repo->List(ctx, 10);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  // 510 rows, one second apart, the newest last.
  exec("INSERT INTO quarantine_messages (blob_id, sender, recipient, node_id, received_at) "
       "SELECT 'blob-' || g, 's', 'r' || g, 'node-a', now() - (510 - g) * interval '1 second' "
       "FROM generate_series(1, 510) g");
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Limits 0, -1 and 501 fall back to 100, while 1, 250 and 500 are used as given, the same table
  // EffectiveLimit is tested with below.
  for (auto c : std::vector<Case>{{0, 100}, {-1, 100}, {501, 100}, {1, 1}, {500, 500}, {250, 250}}) {
    SCOPED_TRACE(c.limit);
    auto list = repo->List(ctx, c.limit);
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), c.want);
    // Every case starts with the newest row, and each later row is no newer than the one before
    // it.
    EXPECT_EQ(list->front().BlobID, "blob-510");
    for (size_t i = 1; i < list->size(); ++i) EXPECT_GE((*list)[i - 1].ReceivedAt, (*list)[i].ReceivedAt);
  }
}

TEST_F(RepoTest, ListForRecipientsMatchesLowerCasedRecipients) {
  Message a = store({.Sender = "s", .Recipient = "Alice@Example.org"}, "m1");
  Message b = store({.Sender = "s", .Recipient = "bob@example.org"}, "m2");
  store({.Sender = "s", .Recipient = "carol@example.org"}, "m3");
  store({.Sender = "s", .Recipient = " alice@example.org"}, "m4");  // stored with a blank: no match
  // Discarding does not hide a message from this list; the lookup covers every status.
  ASSERT_TRUE(repo->MarkDiscarded(ctx, b.ID, "x"));

  auto list = repo->ListForRecipients(ctx, {"  ALICE@example.ORG\t", "Bob@Example.org"}, 0);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<int64_t> ids;
  for (const auto& m : *list) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{b.ID, a.ID}));  // every status, newest first

  // A limit of 1 is taken as given.
  auto one = repo->ListForRecipients(ctx, {"alice@example.org", "bob@example.org"}, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  // No addresses: no query at all (a closed pool would fail one).
  auto closed = New(db.Pool(), blobDir, "node-a");
  db.Pool()->Close();
  auto none = closed->ListForRecipients(ctx, {}, 10);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(RepoTest, StatusChanges) {
  Message m = store({.Sender = "s", .Recipient = "r"}, "to release");
  Message d = store({.Sender = "s", .Recipient = "r"}, "to discard");

  auto rel = repo->MarkReleased(ctx, m.ID, "admin@example.org");
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_EQ(rel->Status, "released");
  EXPECT_EQ(rel->ReleasedBy, "admin@example.org");
  ASSERT_TRUE(rel->ReleasedAt.has_value());
  // The release stamp is no earlier than the received time.
  EXPECT_GE(*rel->ReleasedAt, m.ReceivedAt);
  EXPECT_FALSE(rel->DiscardedAt.has_value());

  auto dis = repo->MarkDiscarded(ctx, d.ID, "portal@example.org");
  ASSERT_TRUE(dis) << dis.error().Text();
  EXPECT_EQ(dis->Status, "discarded");
  EXPECT_EQ(dis->DiscardedBy, "portal@example.org");
  EXPECT_TRUE(dis->DiscardedAt.has_value());
  EXPECT_FALSE(dis->ReleasedAt.has_value());

  // Final states stay final.
  for (auto [id, release] : std::vector<std::pair<int64_t, bool>>{{m.ID, true}, {m.ID, false}, {d.ID, true}, {d.ID, false}}) {
    auto again = release ? repo->MarkReleased(ctx, id, "x") : repo->MarkDiscarded(ctx, id, "x");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(kNotPending));
    EXPECT_EQ(again.error().Text(), "message not in a releasable/discardable state");
  }
  // An unknown id gives the not-found text from MarkReleased and kNotFound from Get.
  auto missing = repo->MarkReleased(ctx, 987654, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "quarantine message not found");
  auto get = repo->Get(ctx, 987654);
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Is(kNotFound));
}

TEST_F(RepoTest, ConcurrentStatusChangesLetExactlyOneWin) {
  for (int round = 0; round < 5; ++round) {
    Message m = store({.Sender = "s", .Recipient = "r"}, "race " + std::to_string(round));
    std::atomic<int> ok{0}, lost{0};
    std::vector<std::thread> threads;
    // Six threads per round: odd i releases, even i discards, so three of each race on one
    // message.
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        auto r = i % 2 ? repo->MarkReleased(ctx, m.ID, "t" + std::to_string(i))
                       : repo->MarkDiscarded(ctx, m.ID, "t" + std::to_string(i));
        // One success is counted; a loser may get kNotPending or database::kNoRows and counts as
        // lost, and any other error fails the test.
        if (r) ++ok;
        else if (r.error().Is(kNotPending) || r.error().Is(database::kNoRows)) ++lost;
        else ADD_FAILURE() << r.error().Text();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(lost.load(), 5);
    auto final = row("SELECT status, released_at IS NULL, discarded_at IS NULL FROM quarantine_messages WHERE id = $1",
                     {m.ID});
    // The two IS NULL flags differ, so exactly one of released_at and discarded_at is set.
    EXPECT_NE(final.Bool(1), final.Bool(2)) << "exactly one stamp";
  }
}

TEST_F(RepoTest, CopyBlobStreamsTheFile) {
  std::string body;
  // The body grows to over 300000 bytes, large enough that the test expects the copy to reach the
  // writer in more than one chunk.
  for (int i = 0; body.size() < 300000; ++i) body += "line " + std::to_string(i) + "\r\n";
  Message m = store({.Sender = "s", .Recipient = "r"}, body);
  std::string copied;
  size_t calls = 0;
  // CopyBlob hands each chunk of the file to the writer and returns the total number of bytes
  // copied.
  auto n = repo->CopyBlob([&](std::string_view chunk) { ++calls; copied.append(chunk); return Ok(); }, m);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, static_cast<int64_t>(body.size()));
  EXPECT_EQ(copied, body);
  EXPECT_GT(calls, 1u) << "copied in chunks";

  // The writer's error stops the copy.
  auto stopped = repo->CopyBlob([](std::string_view) -> Status { return Failf("client gone"); }, m);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "client gone");

  ASSERT_TRUE(repo->RemoveBlob(m));
  auto gone = repo->CopyBlob([](std::string_view) { return Ok(); }, m);
  ASSERT_FALSE(gone);
  // Once the file is gone, the open error names the path and carries the system's text.
  EXPECT_EQ(gone.error().Text(), "open " + repo->BlobPath(m) + ": no such file or directory");
}

// Values below 1 or above 500 become 100; anything from 1 to 500 is kept.
TEST(EffectiveLimit, Table) {
  EXPECT_EQ(EffectiveLimit(0), 100);
  EXPECT_EQ(EffectiveLimit(-5), 100);
  EXPECT_EQ(EffectiveLimit(1), 1);
  EXPECT_EQ(EffectiveLimit(500), 500);
  EXPECT_EQ(EffectiveLimit(501), 100);
}

TEST(WriteBlobOnce, ConcurrentWritersOfTheSameBytesLeaveOneCompleteFile) {
  testing::TempDir dir{"orvane-blob"};
  // A 4 MiB body makes the four writers overlap while writing.
  const std::string body(4 << 20, 'q');
  const std::string path = dir / "same.eml";
  std::atomic<int> created{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // writeBlobOnce returns true for the writer that created the file, false for one that found
      // it already there, and an error otherwise.
      auto r = writeBlobOnce(path, body);
      if (!r) ++failed;
      else if (*r) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(testing::ReadFile(path), body);
  // Only the final file remains; no writer's temporary file is left behind.
  EXPECT_EQ(namesIn(dir.Path()), std::vector<std::string>{"same.eml"});
}

TEST(BlobFilePath, JoinsFolderIdAndSuffix) {
  EXPECT_EQ(BlobFilePath("/var/lib/orvane/quarantine", "ab"), "/var/lib/orvane/quarantine/ab.eml");
  // A trailing slash on the folder is not doubled in the joined path.
  EXPECT_EQ(BlobFilePath("/q/", "ab"), "/q/ab.eml");
  // ShortID keeps the first 16 characters and returns a shorter id unchanged.
  EXPECT_EQ(ShortID("0123456789abcdef0123"), "0123456789abcdef");
  EXPECT_EQ(ShortID("short"), "short");
}

}  // namespace
}  // namespace orvane::quarantine
