// Names, passfile lines, SCRAM verifiers and the replication address of the
// replication package; Provision runs against PostgreSQL in the handler tests.
#include <gtest/gtest.h>

#include <string>

#include "internal/services/replication/replication.hpp"

namespace orvane::replication {
namespace {

// The cases show the accepted form: "n-" and exactly 16 lower-case characters, letters past f
// included; upper case, 15 or 17 characters, another prefix, a quote, a hyphen or the empty ID all
// fail.
TEST(ReplicationNodeID, OnlyTheFormOrvaneCtlDerives) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"n-0123456789abcdef", true},
      {"n-zzzzzzzzzzzzzzzz", true},
      {"n-0123456789ABCDEF", false},   // upper case
      {"n-0123456789abcde", false},    // 15
      {"n-0123456789abcdef0", false},  // 17
      {"x-0123456789abcdef", false},
      {"n-0123456789abc\"ef", false},  // would end a quoted name
      {"n-0123456789ab-def", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto st = CheckNodeID(c.id);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    // Every rejection must carry kBadNodeID, so callers can test the kind of error rather than its
    // text.
    if (!st) {
      EXPECT_TRUE(st.error().Is(kBadNodeID));
    }
  }
  // Both names swap the hyphen for an underscore and add a prefix: "n-0123456789abcdef" gives slot
  // "orvane_n_0123456789abcdef" and role "orvane_repl_n_0123456789abcdef".
  EXPECT_EQ(SlotName("n-0123456789abcdef"), "orvane_n_0123456789abcdef");
  EXPECT_EQ(RoleName("n-0123456789abcdef"), "orvane_repl_n_0123456789abcdef");
}

TEST(ReplicationPassfile, EscapesSeparators) {
  // Host, port and database are wildcards; a colon or backslash in the password gets a backslash,
  // so "a:b\c" is written as "a\:b\\c", and the line ends with a line feed.
  EXPECT_EQ(PassfileLine("orvane_repl_n_1", "a:b\\c"), "*:*:*:orvane_repl_n_1:a\\:b\\\\c\n");
}

// Reference computed with Python's hashlib.pbkdf2_hmac and hmac.
TEST(ReplicationScram, MatchesAnIndependentComputation) {
  // The expected text holds the scheme, then the iteration count and base64 salt, then the stored
  // key and server key.
  EXPECT_EQ(ScramVerifier("pencil", "0123456789abcdef", 4096),
            "SCRAM-SHA-256$4096:MDEyMzQ1Njc4OWFiY2RlZg==$nQpbZ77WudtqufPwikHXGRt6g2QJ4zns8bZLw273DRM=:"
            "jn2amWP1q1h+jgjy0YTO14S6/F02SV7taipOeB7ef20=");
}

// Non-empty host and port settings each override the connection string on their own; otherwise the
// first host and port of a keyword or URL string are taken, a socket folder yields no host, and a
// missing port becomes 5432.
TEST(ReplicationAddress, SettingsThenConnectionString) {
  struct Case {
    std::string name, host, port, conn, wantHost;
    int64_t wantPort;
  };
  const Case cases[] = {
      {"settings win", "db1.example.org", "6432", "host=10.0.0.1 port=5433", "db1.example.org", 6432},
      {"from the connection string", "", "", "host=10.0.0.1 port=5433 dbname=orvane", "10.0.0.1", 5433},
      {"URL form", "", "", "postgres://orvane@db2.example.org:5434/orvane", "db2.example.org", 5434},
      {"first of a list", "", "", "host=a.example.org,b.example.org port=5440,5441", "a.example.org", 5440},
      {"socket folder: no host", "", "", "host=/var/run/postgresql dbname=orvane", "", 5432},
      {"host only from the setting", "db3.example.org", "", "host=/var/run/postgresql port=5435", "db3.example.org",
       5435},
      {"hostaddr", "", "", "hostaddr=192.0.2.7", "192.0.2.7", 5432},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = AddressFromSettings(c.host, c.port, c.conn);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Host, c.wantHost);
    EXPECT_EQ(a->Port, c.wantPort);
  }
  // Zero, values above 65535, trailing text and negative numbers are refused with an error naming
  // the value.
  for (const std::string bad : {"0", "65536", "54x", "-1"}) {
    auto a = AddressFromSettings("h", bad, "");
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error().Text(), "replication port \"" + bad + "\": not a port number");
  }
  // A connection string that cannot be parsed fails even when no setting is given.
  EXPECT_FALSE(AddressFromSettings("", "", "host='unterminated"));
}

}  // namespace
}  // namespace orvane::replication
