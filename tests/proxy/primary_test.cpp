// The postgres resolver against a real database (not in recovery: the
// primary's view); replicas are covered end to end in cmd_tests.
#include <gtest/gtest.h>

#include <string>

#include "internal/proxy/primary.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::proxy {
namespace {

// Shorthand for the background context passed to every lookup and publish call below.
Context bg() { return Context::Background(); }

TEST(PGPrimary, PrimaryPublishesAndReplacesItsURL) {
  testing::TestDatabase db;
  PGPrimary resolver(db.Pool());
  // A fresh test database is not in recovery, so the resolver must see itself as the primary and
  // answer false.
  auto replica = resolver.IsReplica(bg());
  ASSERT_TRUE(replica) << replica.error().Text();
  EXPECT_FALSE(*replica);

  // Before anything is published, the lookup succeeds and gives an empty string rather than an
  // error.
  auto none = resolver.PrimaryURL(bg());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, "");

  // Publishing twice checks replacement: the second URL is the one read back, and the count below
  // shows the table still holds a single row.
  ASSERT_TRUE(PublishPrimaryURL(bg(), *db.Pool(), "http://10.0.0.5:8080"));
  ASSERT_TRUE(PublishPrimaryURL(bg(), *db.Pool(), "https://mx2.example.org:8080/base"));
  EXPECT_EQ(resolver.PrimaryURL(bg()).value_or("error"), "https://mx2.example.org:8080/base");
  auto rows = db.Pool()->QueryRow(bg(), "SELECT count(*) FROM cluster_primary");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Int64(0), 1);
}

TEST(PGPrimary, WithoutDatabaseEveryLookupFails) {
  // With a null pool, both lookups return an error value instead of an answer.
  PGPrimary resolver(nullptr);
  EXPECT_FALSE(resolver.IsReplica(bg()));
  EXPECT_FALSE(resolver.PrimaryURL(bg()));
}

TEST(PGPrimary, FailedQueryIsAnError) {
  testing::TestDatabase db;
  // Dropping the table makes the read fail inside the database, so the error text is the "read
  // cluster_primary" prefix followed by the server's own message.
  ASSERT_TRUE(db.Pool()->Exec(bg(), "DROP TABLE cluster_primary"));
  auto r = PGPrimary(db.Pool()).PrimaryURL(bg());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("read cluster_primary: ERROR: relation \"cluster_primary\" does not exist"))
      << r.error().Text();
}

struct URLCase {
  std::string url;
  bool ok;
};

TEST(CheckAPIURL, OnlyAbsoluteHTTPURLsWithAHost) {
  const URLCase cases[] = {
      {"http://127.0.0.1:8080", true},
      {"https://mx1.example.org", true},
      {"https://mx1.example.org:8443/orvane/", true},
      {"", false},
      {"mx1.example.org:8080", false},  // a scheme "mx1.example.org", no host
      {"/api/v1", false},
      {"ftp://mx1.example.org", false},
      {"http://", false},
      {"http://exa mple.org", false},
  };
  for (const auto& c : cases) {
    auto st = CheckAPIURL(c.url);
    // On a failure the error text is added to the message, so a wrong verdict shows its reason.
    EXPECT_EQ(bool(st), c.ok) << c.url << (st ? "" : ": " + st.error().Text());
  }
}

}  // namespace
}  // namespace orvane::proxy
