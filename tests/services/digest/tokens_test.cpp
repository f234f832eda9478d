// Link tokens: their form, their stored hash, and spending them once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/digest/testenv.hpp"

namespace orvane::digest {
namespace {

using testenv::DigestTest;

TEST(TokenTest, FormAndHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = NewToken();
    ASSERT_TRUE(t);
    EXPECT_THAT(*t, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class ConsumeTokenTest : public DigestTest {
 protected:
  // Stores a token issued `age` ago (a PostgreSQL interval); returns the raw token.
  std::string issue(std::string action, std::optional<int64_t> entry, std::string age = "1 minute",
                    std::string email = "anna@example.org") {
    auto raw = NewToken();
    if (!raw) throw std::runtime_error(raw.error().Text());
    exec("INSERT INTO portal_digest_tokens (token_hash, email, action, entry_id, created_at) "
         "VALUES ($1, $2, $3, $4, NOW() - $5::interval)",
         {HashToken(*raw), email, action, entry, age});
    return *raw;
  }
};

TEST_F(ConsumeTokenTest, SpendsOnce) {
  auto raw = issue("release", 42);
  auto first = ConsumeToken(ctx, pool(), raw);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Email, "anna@example.org");
  EXPECT_EQ(first->Action, "release");
  EXPECT_EQ(first->EntryID, 42);
  EXPECT_EQ(count("SELECT count(*) FROM portal_digest_tokens WHERE used_at IS NOT NULL"), 1);

  auto again = ConsumeToken(ctx, pool(), raw);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(database::kNoRows));
  // The spent row stays.
  EXPECT_EQ(count("SELECT count(*) FROM portal_digest_tokens"), 1);

  auto unknown = ConsumeToken(ctx, pool(), "not-a-token");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(database::kNoRows));
  EXPECT_TRUE(unknown.error().Is(kTokenNotFound));
  // A check of a spent token finds nothing either.
  auto checked = Tokens(db.Pool()).Check(ctx, raw);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Is(kTokenNotFound));
}

TEST_F(ConsumeTokenTest, ValidForTwentyFourHours) {
  struct Case { std::string age; bool ok; };
  for (const auto& c : {Case{"23 hours", true}, Case{"23 hours 59 minutes", true}, Case{"24 hours 1 second", false},
                        Case{"25 hours", false}}) {
    auto raw = issue("discard", 7, c.age);
    auto r = ConsumeToken(ctx, pool(), raw);
    EXPECT_EQ(r.has_value(), c.ok) << c.age;
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(database::kNoRows)) << c.age;
    }
  }
  // An expired token is left unspent.
  EXPECT_EQ(count("SELECT count(*) FROM portal_digest_tokens WHERE used_at IS NULL"), 2);
}

TEST_F(ConsumeTokenTest, ViewTokenWithoutEntry) {
  auto r = ConsumeToken(ctx, pool(), issue("view", std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Action, "view");
  EXPECT_EQ(r->EntryID, 0);
}

TEST_F(ConsumeTokenTest, RacingRequestsSpendItOnce) {
  auto raw = issue("release", 9);
  std::atomic<int> wins{0}, noRows{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = ConsumeToken(ctx, pool(), raw);
      if (r) ++wins;
      else if (r.error().Is(database::kNoRows)) ++noRows;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(noRows.load(), 5);
}

TEST_F(ConsumeTokenTest, OtherDatabaseErrorsAreNotNoRows) {
  exec("DROP TABLE portal_digest_tokens");
  auto r = ConsumeToken(ctx, pool(), "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(database::kNoRows));
  EXPECT_FALSE(r.error().Is(kTokenNotFound));
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("portal_digest_tokens"));
}

}  // namespace
}  // namespace orvane::digest
