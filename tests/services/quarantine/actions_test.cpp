// Release and discard as every caller runs them, against a real PostgreSQL,
// real blob files, the real audit log and a recording sendmail.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/services/audit/audit.hpp"
#include "internal/services/quarantine/actions.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::quarantine {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The one address byOwner treats as owner. store() makes it the recipient, and the sendmail
// arguments and audit rows are checked against it.
constexpr const char* kOwner = "owner@example.org";

class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.Add("sendmail");
    repo = New(db.Pool(), tmp / "quarantine", "node-a");
    auditRepo = audit::New(db.Pool());
  }

  // Stores a small raw message to kOwner with the given subject. A failure throws, which fails the
  // test, so callers get a Message directly.
  Message store(const std::string& subject) {
    const std::string raw = "From: s@example.net\r\nTo: " + std::string(kOwner) + "\r\nSubject: " + subject +
                            "\r\n\r\nbody\r\n";
    auto m = repo->Store(ctx, {.Sender = "s@example.net", .Recipient = kOwner, .Subject = subject}, raw);
    if (!m) throw std::runtime_error(m.error().Text());
    return *m;
  }
  Message get(int64_t id) {
    auto m = repo->Get(ctx, id);
    if (!m) throw std::runtime_error(m.error().Text());
    return *m;
  }
  // "actor|action|subject|status in detail" of every audit row, oldest first.
  std::vector<std::string> auditRows() {
    // detail->>'status' reads the status key of the JSON detail as text, and ORDER BY id gives the
    // order in which rows were written.
    auto rows = db.Pool()->Query(ctx, "SELECT actor, action, subject, detail->>'status' FROM audit_log ORDER BY id");
    if (!rows) throw std::runtime_error(rows.error().Text());
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(fmt::format("{}|{}|{}|{}", r.Text(0), r.Text(1), r.Text(2), r.Text(3)));
    return out;
  }
  // Audit is a plain pointer taken from auditRepo. The last test leaves it out, and then no audit
  // row is written.
  ActionDeps deps() { return {.Messages = *repo, .Audit = auditRepo.get()}; }
  // A change by kOwner, the owner check comparing the recipient.
  Action byOwner(int64_t id, std::string auditAction) {
    // Owns compares the recipient, so every message stored here passes unless a test replaces both
    // Owns and Actor.
    return {.ID = id,
            .Actor = kOwner,
            .Owns = [](const Message& m) { return m.Recipient == kOwner; },
            .AuditAction = std::move(auditAction)};
  }

  // One 60 s deadline bounds every database and action call in a test.
  Context ctx = Context::WithTimeout(Context::Background(), 60s);
  testing::StandIns bin;
  testing::TestDatabase db;
  testing::TempDir tmp{"orvane-actions"};
  std::shared_ptr<PGRepo> repo;
  std::shared_ptr<audit::PGRepo> auditRepo;
};

TEST_F(ActionsTest, ReleaseByTheOwnerSendsThenMarksThenAudits) {
  const Message m = store("release me");
  auto released = Release(ctx, deps(), byOwner(m.ID, "portal.release"));
  ASSERT_TRUE(released) << released.error().Text();
  EXPECT_EQ(released->Status, kStatusReleased);
  EXPECT_EQ(released->ReleasedBy, kOwner);
  EXPECT_EQ(get(m.ID).Status, kStatusReleased);

  // Release hands the raw message to sendmail with -i and "--" before the recipient, and the
  // message goes on stdin.
  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"-i", "--", kOwner}));
  EXPECT_NE(calls[0].Stdin.find("Subject: release me"), std::string::npos);
  // The audit subject is ShortID of the blob id, and the status is read from the row after the
  // release.
  EXPECT_EQ(auditRows(), (std::vector<std::string>{fmt::format("{}|portal.release|{}|released", kOwner,
                                                               ShortID(m.BlobID))}));
}

TEST_F(ActionsTest, DetailIsTheChangedRowOrTheRowBeforeTheChange) {
  const Message a = store("a"), b = store("b");
  auto withBefore = byOwner(b.ID, "mail_digest.discard");
  // With DetailBeforeChange the audit detail holds the row as it was before the discard, so its
  // status reads quarantined instead of discarded.
  withBefore.DetailBeforeChange = true;
  ASSERT_TRUE(Discard(ctx, deps(), byOwner(a.ID, "portal.discard")));
  ASSERT_TRUE(Discard(ctx, deps(), withBefore));
  EXPECT_EQ(auditRows(), (std::vector<std::string>{
                             fmt::format("{}|portal.discard|{}|discarded", kOwner, ShortID(a.BlobID)),
                             fmt::format("{}|mail_digest.discard|{}|quarantined", kOwner, ShortID(b.BlobID)),
                         }));
}

TEST_F(ActionsTest, DiscardRemovesTheBlob) {
  const Message m = store("discard me");
  const std::string path = repo->BlobPath(m);
  ASSERT_TRUE(stdfs::exists(path));
  auto discarded = Discard(ctx, deps(), byOwner(m.ID, "quarantine.discard"));
  ASSERT_TRUE(discarded) << discarded.error().Text();
  EXPECT_EQ(discarded->Status, kStatusDiscarded);
  EXPECT_EQ(discarded->DiscardedBy, kOwner);
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
}

// Refusals change nothing: no hand-over, the row and its file as they were,
// no audit row.
TEST_F(ActionsTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    bool release;
    bool foreign;  // the owner check says no (else sendmail fails)
    const ErrorKind* kind;
  };
  for (const auto& c : std::vector<Case>{{"release by another", true, true, &kNotOwner},
                                         {"discard by another", false, true, &kNotOwner},
                                         {"sendmail fails", true, false, &kSendFailed}}) {
    SCOPED_TRACE(c.name);
    // Exit status 75 with stderr text is the send-failure case, and the expected error text below
    // quotes both. Clear comes after Add so that the call count checked later covers this case
    // only.
    bin.Add("sendmail", c.foreign ? testing::Behavior{} : testing::Behavior{.ExitCode = 75, .Stderr = "no queue\n"});
    bin.Clear();
    const Message m = store(c.name);
    Action a = byOwner(m.ID, "portal.x");
    if (c.foreign) {
      a.Actor = "other@example.org";
      // Actor and owner check both name another address, so Owns fails on the stored message,
      // whose recipient is kOwner.
      a.Owns = [](const Message& msg) { return msg.Recipient == "other@example.org"; };
    }
    auto r = c.release ? Release(ctx, deps(), a) : Discard(ctx, deps(), a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.kind)) << r.error().Text();
    if (!c.foreign) {
      EXPECT_EQ(r.error().Text(), fmt::format("sendmail {}: exit status 75 (no queue)", kOwner));
    }
    // A foreign actor is refused before sendmail runs. A send failure calls sendmail once and
    // still leaves the row quarantined.
    EXPECT_EQ(bin.CallsTo("sendmail").size(), c.foreign ? 0u : 1u);
    const Message after = get(m.ID);
    EXPECT_EQ(after.Status, kStatusQuarantined);
    EXPECT_EQ(after.ReleasedBy, "");
    EXPECT_EQ(after.DiscardedBy, "");
    EXPECT_TRUE(stdfs::exists(repo->BlobPath(m)));
    EXPECT_TRUE(auditRows().empty());
  }
}

TEST_F(ActionsTest, AnAlreadyReleasedMessage) {
  const Message m = store("twice");
  ASSERT_TRUE(Release(ctx, deps(), byOwner(m.ID, "quarantine.release")));
  const auto audited = auditRows();
  ASSERT_EQ(audited.size(), 1u);

  // Sent once more before the status is checked, then refused.
  auto again = Release(ctx, deps(), byOwner(m.ID, "quarantine.release"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kNotPending)) << again.error().Text();
  // Two calls, because the second release handed the message to sendmail again before kNotPending
  // refused it.
  EXPECT_EQ(bin.CallsTo("sendmail").size(), 2u);

  // A discard is refused too and keeps the file.
  auto discard = Discard(ctx, deps(), byOwner(m.ID, "quarantine.discard"));
  ASSERT_FALSE(discard);
  EXPECT_TRUE(discard.error().Is(kNotPending)) << discard.error().Text();
  EXPECT_TRUE(stdfs::exists(repo->BlobPath(m)));

  const Message after = get(m.ID);
  EXPECT_EQ(after.Status, kStatusReleased);
  EXPECT_EQ(after.DiscardedBy, "");
  // Neither refusal added an audit row.
  EXPECT_EQ(auditRows(), audited);
}

TEST_F(ActionsTest, UnknownIDAndNoAuditRepository) {
  auto missing = Release(ctx, deps(), byOwner(999999, "quarantine.release"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  // The not-found error carries both kinds, kNotFound and kReadFailed.
  EXPECT_TRUE(missing.error().Is(kReadFailed));
  EXPECT_EQ(missing.error().Text(), "quarantine message not found");
  // An unknown id is refused before sendmail runs.
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());

  // Without an owner check anyone may; without an audit repository nothing
  // is logged.
  const Message m = store("anyone");
  // The deps have no Audit and the action has no Owns, so the release goes through for any actor
  // and writes no audit row.
  auto released = Release(ctx, {.Messages = *repo}, {.ID = m.ID, .Actor = "admin", .AuditAction = "quarantine.release"});
  ASSERT_TRUE(released) << released.error().Text();
  EXPECT_EQ(released->ReleasedBy, "admin");
  EXPECT_TRUE(auditRows().empty());
}

}  // namespace
}  // namespace orvane::quarantine
