// The mail configuration record and its repository against a real
// PostgreSQL.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/platform/json/record.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "tests/services/mailconfig/expected.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::mailconfig {
namespace {

using orvane::testing::kSeededConfigJSON;
using orvane::testing::kZeroConfigJSON;
using orvane::testing::maskUpdatedAt;

// Checks the shared field table. Fields and columns have the same count and matching names, and
// the writable list is two shorter and contains neither digest_last_sent nor updated_at.
TEST(ConfigFields, OneTableForJSONAndColumns) {
  EXPECT_EQ(kConfigFields.Fields().size(), 101u);
  EXPECT_EQ(kConfigFields.Columns().size(), 101u);
  const auto& w = kConfigFields.WritableColumns();
  ASSERT_EQ(w.size(), 99u);
  EXPECT_EQ(w.front(), "hostname");
  EXPECT_EQ(w.back(), "active");
  // Streaming c names the offending column in the failure message.
  for (const auto& c : w) EXPECT_TRUE(c != "digest_last_sent" && c != "updated_at") << c;
  // Keys equal the column names.
  for (const auto& f : kConfigFields.Fields()) EXPECT_EQ(f.Key(), f.Column());
}

// Each test gets its own database and a repository on its pool. Members initialise in declaration
// order, so db exists before repo reads its pool.
class ConfigRepoTest : public ::testing::Test {
 protected:
  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  std::shared_ptr<PGRepo> repo = New(db.Pool());
};

// The seeded row has no digest time, and its encoding is compared only after the time stamp is
// masked.
TEST_F(ConfigRepoTest, GetReturnsTheSeededRow) {
  auto cfg = repo->Get(ctx);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_FALSE(cfg->DigestLastSent.has_value());
  EXPECT_FALSE(cfg->UpdatedAt.IsZero());
  EXPECT_EQ(maskUpdatedAt(json::Encode(*cfg)), kSeededConfigJSON);
}

TEST_F(ConfigRepoTest, UpdateStoresEveryWritableFieldAndNothingElse) {
  // Planting known values in both server-held columns lets the test show that Update keeps
  // digest_last_sent and renews updated_at instead of taking either from the input.
  ASSERT_TRUE(db.Pool()->Exec(ctx, "UPDATE mail_config SET digest_last_sent = '2025-02-03T04:05:06.789Z', "
                                   "updated_at = '2020-01-01T00:00:00Z'"));
  Config in;
  in.Hostname = "gw.example.org";
  // 1 << 40 is 1099511627776, which does not fit 32 bits, so a round trip shows the column keeps
  // 64 bits.
  in.MessageSizeLimit = int64_t{1} << 40;  // BIGINT
  in.SpamRejectThreshold = 14.5;
  in.NeuralLearningRate = 0.001;
  in.AutolearnThresholdHam = -2.5;
  in.GreylistingEnabled = true;
  in.DigestSubject = "Bericht <heute> & morgen";
  in.BlockedSenderNotifyReasons = "spam";
  in.Active = true;
  in.DigestLastSent = platform::Time::Unix(1);  // never written
  in.UpdatedAt = platform::Time::Unix(2);       // never written
  auto stored = repo->Update(ctx, in);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_TRUE(stored->DigestLastSent.has_value());
  EXPECT_EQ(platform::FormatRFC3339Nano(*stored->DigestLastSent), "2025-02-03T04:05:06.789Z");
  EXPECT_GT(stored->UpdatedAt, platform::Time::Unix(1577836800));

  // want is the input with the two server-held fields copied from the stored row. Equal encodings
  // then mean every writable field came back as written.
  Config want = in;
  want.DigestLastSent = stored->DigestLastSent;
  want.UpdatedAt = stored->UpdatedAt;
  EXPECT_EQ(json::Encode(*stored), json::Encode(want));
  auto again = repo->Get(ctx);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(json::Encode(*again), json::Encode(want));

  // Reading the table directly confirms that Update changed the single existing row and added
  // none.
  auto row = db.Pool()->QueryRow(ctx, "SELECT count(*), min(hostname), min(message_size_limit) FROM mail_config");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int64(0), 1);
  EXPECT_EQ(row->Text(1), "gw.example.org");
  EXPECT_EQ(row->Int64(2), int64_t{1} << 40);
}

TEST_F(ConfigRepoTest, ZeroRecordStoresZeroValues) {
  auto stored = repo->Update(ctx, Config{});
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(maskUpdatedAt(json::Encode(*stored)), kZeroConfigJSON);
}

TEST_F(ConfigRepoTest, ErrorsAreTheDatabaseOwn) {
  // With the row gone, both Get and Update return the database's no-rows error unchanged.
  ASSERT_TRUE(db.Pool()->Exec(ctx, "DELETE FROM mail_config"));
  auto missing = repo->Get(ctx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(database::kNoRows));
  EXPECT_EQ(missing.error().Text(), "no rows in result set");
  auto upd = repo->Update(ctx, Config{});
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().Is(database::kNoRows));

  Config big;
  big.SMTPPort = int64_t{1} << 40;  // INT column
  // A bare row with id 1 lets Update reach PostgreSQL, so the failure is its range check on the
  // INT column, reported with SQLSTATE 22003.
  ASSERT_TRUE(db.Pool()->Exec(ctx, "INSERT INTO mail_config (id) VALUES (1)"));
  auto overflow = repo->Update(ctx, big);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().Text(), R"(ERROR: value "1099511627776" is out of range for type integer (SQLSTATE 22003))");
}

TEST_F(ConfigRepoTest, ScanRowChecksTheColumnCount) {
  // scanRow gets a one-column row and refuses it, reporting the value count against the 101
  // expected columns.
  auto row = db.Pool()->QueryRow(ctx, "SELECT hostname FROM mail_config");
  ASSERT_TRUE(row);
  auto c = scanRow(*row);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "scan Config: 1 values for 101 columns");
}

}  // namespace
}  // namespace orvane::mailconfig
