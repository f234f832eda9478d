// portalprefs against a real database: defaults on first read, full
// replacement on update, address normalisation and concurrent first reads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/platform/json/record.hpp"
#include "internal/services/portalprefs/prefs.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::portalprefs {
namespace {

// Members are initialised in declaration order, so `ctx` and `db` exist before `repo` is built on
// `db.Pool()`. Placing `repo` above `db` would call `Pool` on a database not yet constructed. Each
// test gets its own `TestDatabase`.
class PrefsRepoTest : public ::testing::Test {
 protected:
  // Counts every row in `portal_user_prefs`. A failed query throws with its error text, so a
  // broken query fails the test instead of passing as a count.
  int64_t rows() {
    auto r = db.Pool()->QueryRow(ctx, "SELECT count(*) FROM portal_user_prefs");
    if (!r) throw std::runtime_error(r.error().Text());
    return r->Int64(0);
  }
  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  std::shared_ptr<PGRepo> repo = New(db.Pool());
};

TEST_F(PrefsRepoTest, FirstReadCreatesTheDefaultRowOnce) {
  auto p = repo->Get(ctx, "  Bob@Example.ORG ");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Email, "bob@example.org");
  // A row created by a first read has both thresholds at zero and both switches false.
  EXPECT_EQ(p->SpamThreshold, 0);
  EXPECT_EQ(p->RejectThreshold, 0);
  EXPECT_FALSE(p->GreylistOff);
  EXPECT_FALSE(p->DigestOff);
  EXPECT_FALSE(p->CreatedAt.IsZero());
  // The JSON form leaves the two empty texts out.
  const std::string js = json::Encode(*p);
  EXPECT_EQ(js.find("digest_interval"), std::string::npos) << js;
  EXPECT_EQ(js.find("digest_send_time"), std::string::npos) << js;
  // `rfind(prefix, 0)` returns 0 only when the encoding starts with the prefix. This pins the key
  // order and values up to `created_at` without pinning the timestamp itself.
  EXPECT_EQ(js.rfind(R"({"email":"bob@example.org","spam_threshold":0,"reject_threshold":0,"greylist_off":false,)"
                     R"("digest_off":false,"created_at":")", 0), 0u) << js;

  // A second read with the already normal address must find the same row. The equal `CreatedAt`
  // and a count of one show that no second insert happened.
  auto again = repo->Get(ctx, "bob@example.org");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CreatedAt, p->CreatedAt);
  EXPECT_EQ(rows(), 1);
}

TEST_F(PrefsRepoTest, UpdateReplacesAllSixSettings) {
  Prefs full;
  full.Email = "Carol@Example.org";
  full.SpamThreshold = 5.5;
  full.RejectThreshold = 12;
  full.GreylistOff = true;
  full.DigestOff = false;
  full.DigestInterval = "weekly";
  full.DigestSendTime = "07:30";
  auto stored = repo->Update(ctx, full);  // no row yet: created
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Email, "carol@example.org");
  EXPECT_EQ(stored->SpamThreshold, 5.5);
  EXPECT_EQ(stored->RejectThreshold, 12);
  EXPECT_TRUE(stored->GreylistOff);
  EXPECT_EQ(stored->DigestInterval, "weekly");
  EXPECT_EQ(stored->DigestSendTime, "07:30");

  // An update carrying only digest_off clears everything else.
  auto only = json::Decode<Prefs>(R"({"digest_off":true,"email":"someone@else.org","created_at":"2001-01-01T00:00:00Z"})");
  ASSERT_TRUE(only);
  // Points the update at Carol's existing row, so this is a replacement rather than a second
  // insert.
  only->Email = "carol@example.org";
  auto replaced = repo->Update(ctx, *only);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_TRUE(replaced->DigestOff);
  EXPECT_EQ(replaced->SpamThreshold, 0);
  EXPECT_EQ(replaced->RejectThreshold, 0);
  EXPECT_FALSE(replaced->GreylistOff);
  EXPECT_EQ(replaced->DigestInterval, "");
  EXPECT_EQ(replaced->DigestSendTime, "");
  EXPECT_EQ(replaced->CreatedAt, stored->CreatedAt);
  // `EXPECT_GE` rather than `EXPECT_GT`, since both writes may fall within the same clock tick.
  EXPECT_GE(replaced->UpdatedAt, stored->UpdatedAt);
  auto read = repo->Get(ctx, "carol@example.org");
  ASSERT_TRUE(read);
  // Comparing the encodings checks every field, timestamps included, in one assertion.
  EXPECT_EQ(json::Encode(*read), json::Encode(*replaced));
  EXPECT_EQ(rows(), 1);
}

TEST_F(PrefsRepoTest, AddressWithoutAtIsRefused) {
  for (const char* bad : {"", "   ", "nobody", "nobody.example.org"}) {
    auto g = repo->Get(ctx, bad);
    ASSERT_FALSE(g) << bad;
    // `Get` and `Update` both report `kInvalid` for each input, and only `Get`'s text is pinned to
    // "invalid prefs".
    EXPECT_TRUE(g.error().Is(kInvalid));
    EXPECT_EQ(g.error().Text(), "invalid prefs");
    Prefs p;
    p.Email = bad;
    auto u = repo->Update(ctx, p);
    ASSERT_FALSE(u) << bad;
    EXPECT_TRUE(u.error().Is(kInvalid));
  }
  EXPECT_EQ(rows(), 0);
}

// Six threads read the same absent address at once. Every one must succeed, and exactly one row
// may exist, so racing first inserts of one email may neither fail nor duplicate.
TEST_F(PrefsRepoTest, ConcurrentFirstReadsAllSucceed) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<int> ok(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot of `ok` and uses its own `Context`.
    threads.emplace_back([&, i] { ok[i] = repo->Get(Context::Background(), "race@example.org").has_value(); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ok[i], 1) << i;
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace orvane::portalprefs
