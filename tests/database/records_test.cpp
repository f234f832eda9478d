// Reading rows into records through their field table, against a real server.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/records.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::database {
namespace {

namespace json = platform::json;

struct Item {
  int64_t ID = 0;
  std::string Name;
  std::optional<bool> Flag;
  double Score = 0;
  platform::Time At;
};
// Five entries, so five columns; ColumnList builds the select list from these entries, and
// ScanRecords checks that each row has exactly five values.
inline const auto kItemFields = json::Table<Item>{"Item", {
    {"id", &Item::ID, "id", json::ReadOnly},
    {"name", &Item::Name, "name"},
    {"flag", &Item::Flag, "flag"},
    {"score", &Item::Score, "score"},
    {"at", &Item::At, "at"},
}};
inline const auto& TableOf(const Item*) { return kItemFields; }

// Passed to ScanOne to stand in for kNoRows when no row matches.
const ErrorKind kItemNotFound{"item not found"};

Context bg() { return Context::Background(); }

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = db.Pool();
    // A fresh table numbers its rows in insert order: 'b' gets id 1, the all-NULL row id 2, and
    // 'a' id 3, as the tests below expect.
    ASSERT_TRUE(pool->Exec(bg(), "CREATE TABLE items (id BIGSERIAL PRIMARY KEY, name TEXT, flag BOOLEAN, "
                                 "score FLOAT8, at TIMESTAMPTZ)"));
    ASSERT_TRUE(pool->Exec(bg(), "INSERT INTO items (name, flag, score, at) VALUES "
                                 "('b', true, 1.5, '2024-05-01T10:00:00.25Z'), (NULL, NULL, NULL, NULL), "
                                 "('a', false, -2, '1999-12-31T23:59:59Z')"));
  }
  // The column list comes from kItemFields, so the column order matches the field order the scan
  // expects.
  std::string select() const { return "SELECT " + kItemFields.ColumnList() + " FROM items"; }
  testing::TestDatabase db;
  std::shared_ptr<Pool> pool;
};

TEST_F(RecordsTest, RowsBecomeRecordsInResultOrderWithNullAsZero) {
  // NULLS FIRST puts the all-NULL row first. Its NULLs scan to zero values, and the optional Flag
  // stays empty.
  auto items = ScanRecords<Item>(pool->Query(bg(), select() + " ORDER BY name NULLS FIRST"));
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 3u);
  const Item& none = (*items)[0];
  EXPECT_EQ(none.ID, 2);
  EXPECT_EQ(none.Name, "");
  EXPECT_FALSE(none.Flag.has_value());
  EXPECT_EQ(none.Score, 0);
  EXPECT_TRUE(none.At.IsZero());
  EXPECT_EQ((*items)[1].Name, "a");
  EXPECT_EQ((*items)[1].Flag, std::optional<bool>(false));
  EXPECT_EQ((*items)[1].Score, -2);
  EXPECT_EQ((*items)[2].Name, "b");
  EXPECT_EQ((*items)[2].Flag, std::optional<bool>(true));
  EXPECT_EQ(platform::FormatRFC3339Nano((*items)[2].At), "2024-05-01T10:00:00.25Z");

  // No rows is success with an empty vector, not an error.
  auto empty = ScanRecords<Item>(pool->Query(bg(), select() + " WHERE false"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(RecordsTest, ScanOneMapsNoRowToTheCallersKind) {
  auto found = ScanOne<Item>(pool->QueryRow(bg(), select() + " WHERE id = $1", {3}), kItemNotFound);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Name, "a");

  // With a kind given, ScanOne replaces kNoRows by that kind entirely: the error's text is the
  // kind's text and it no longer matches kNoRows.
  auto missing = ScanOne<Item>(pool->QueryRow(bg(), select() + " WHERE id = $1", {99}), kItemNotFound);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kItemNotFound));
  EXPECT_FALSE(missing.error().Is(kNoRows));
  EXPECT_EQ(missing.error().Text(), "item not found");

  // Without a kind of its own, no row stays the client's no-rows error.
  auto plain = ScanOne<Item>(pool->QueryRow(bg(), select() + " WHERE id = $1", {99}));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(kNoRows));
}

TEST_F(RecordsTest, ErrorsOfTheQueryAndOfTheScan) {
  struct Case {
    const char* what;
    std::string sql;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"query fails", "SELECT " + kItemFields.ColumnList() + " FROM nowhere",
       "ERROR: relation \"nowhere\" does not exist (SQLSTATE 42P01)"},
      {"column missing", "SELECT id, name, flag, score FROM items", "scan Item: 4 values for 5 columns"},
      {"column too many", select().replace(0, 6, "SELECT 1,"), "scan Item: 6 values for 5 columns"},
      {"wrong type", "SELECT id, name, 'maybe', score, at FROM items WHERE id = 1",
       "scan flag: invalid boolean \"maybe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto all = ScanRecords<Item>(pool->Query(bg(), c.sql));
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().Text(), c.text);
    auto one = ScanOne<Item>(pool->QueryRow(bg(), c.sql), kItemNotFound);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().Text(), c.text);
    // Query and scan errors pass through unchanged; only a missing row is mapped to the given
    // kind.
    EXPECT_FALSE(one.error().Is(kItemNotFound));
  }
}

// A join may carry more than the record: the record takes the leading
// columns and the caller reads the rest.
TEST_F(RecordsTest, LeadingColumnsOfAWiderRow) {
  auto rows = pool->Query(bg(), "SELECT " + kItemFields.ColumnList() + ", upper(name) FROM items ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  // The second argument limits the scan to the first five columns, and the sixth is read straight
  // from the row.
  auto items = ScanRecords<Item>(*rows, kItemFields.Columns().size());
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].Name, "b");
  EXPECT_EQ((*rows)[0].Text(5), "B");
  // Without the limit, the six-column rows give "6 values for 5 columns".
  EXPECT_FALSE(ScanRecords<Item>(*rows));  // all columns: one too many
}

}  // namespace
}  // namespace orvane::database
