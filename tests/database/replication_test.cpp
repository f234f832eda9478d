// The streaming-replication fixture itself: rows written on the primary
// reach every replica, a replica refuses writes, and after a promotion the
// other replica follows the new primary.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/database/database.hpp"
#include "tests/support/replication.hpp"

namespace orvane::database {
namespace {

using testing::ReplicatedPostgres;

// Each call starts a fresh 30-second deadline from the background context, so one slow step does
// not shorten the next.
Context bg() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(30)); }

std::shared_ptr<Pool> open(const std::string& dsn) {
  auto p = Open(bg(), dsn);
  if (!p) throw std::runtime_error(p.error().Text());
  return *p;
}

int64_t domainCount(const std::string& dsn, const std::string& name) {
  // A pool is opened per call against the given server and closed before the row is checked, so a
  // failed query still releases it.
  auto pool = open(dsn);
  auto row = pool->QueryRow(bg(), "SELECT count(*) FROM domains WHERE name = $1", {name});
  pool->Close();
  if (!row) throw std::runtime_error(row.error().Text());
  return row->Int64(0);
}

// Hands back the Exec result unchecked so a caller can assert either success or, for a replica,
// refusal.
Result<int64_t> insertDomain(const std::string& dsn, const std::string& name) {
  auto pool = open(dsn);
  auto r = pool->Exec(bg(), "INSERT INTO domains (name) VALUES ($1)", {name});
  pool->Close();
  return r;
}

TEST(ReplicatedPostgres, StreamsRefusesWritesOnReplicasAndFollowsAPromotion) {
  // As root the test is skipped unless /usr/sbin/runuser is executable.
  if (::geteuid() == 0 && ::access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "runuser missing";
  ReplicatedPostgres pg(2);

  ASSERT_TRUE(insertDomain(pg.DSN(0), "first.example"));
  for (int i : {1, 2}) {
    pg.WaitReplayed(0, i);
    EXPECT_EQ(domainCount(pg.DSN(i), "first.example"), 1) << "server " << i;
  }
  auto refused = insertDomain(pg.DSN(1), "refused.example");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("read-only transaction"), std::string::npos) << refused.error().Text();

  // Order matters: the old primary is stopped, server 1 is promoted, and only then is server 2
  // pointed at it.
  pg.Stop(0);
  pg.Promote(1);
  pg.Follow(2, 1);
  ASSERT_TRUE(insertDomain(pg.DSN(1), "second.example"));
  pg.WaitReplayed(1, 2);
  EXPECT_EQ(domainCount(pg.DSN(2), "second.example"), 1);
  EXPECT_EQ(domainCount(pg.DSN(2), "first.example"), 1);
}

}  // namespace
}  // namespace orvane::database
