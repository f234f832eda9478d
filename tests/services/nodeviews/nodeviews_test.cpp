// What a node shows of itself: `postqueue -p` output read apart, blob ids
// and the blob file lookup in the quarantine folder. Running postqueue and
// journalctl is exercised through the views' routes with recording
// stand-ins (tests/handlers/clusterviews_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json/record.hpp"
#include "internal/services/nodeviews/nodeviews.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "tests/services/nodeviews/queue_sample.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::nodeviews {
namespace {

namespace json = platform::json;

using testing::kQueue;
using testing::kQueueJSON;

std::string encodeEntries(const std::optional<std::vector<postQueueEntry>>& e) { return json::Encode(e); }

TEST(ParsePostqueue, RealOutputShapes) {
  EXPECT_EQ(encodeEntries(parsePostqueue(kQueue)), kQueueJSON);
  // No entry line at all: null, not an empty list.
  EXPECT_EQ(parsePostqueue("Mail queue is empty\n"), std::nullopt);
  EXPECT_EQ(parsePostqueue(""), std::nullopt);
  EXPECT_EQ(parsePostqueue("-Queue ID-  --Size-- ----Arrival Time---- -Sender/Recipient-------\n\n"), std::nullopt);
  // A size that is not a number counts as 0; extra words: the last is the sender.
  EXPECT_EQ(encodeEntries(parsePostqueue("ABC  12k Mon Jan  1 00:00:00 x y  last@example.com\r\n")),
            R"([{"queue_id":"ABC","size_bytes":0,"received_at":"Mon Jan 1 00:00:00","sender":"last@example.com"}])");
  // Only one trailing star goes.
  EXPECT_EQ(parsePostqueue("AB** 1 Mon Jan 1 00:00:00 s@x")->at(0).QueueID, "AB*");
  // Recipient lines and short status lines have fewer than six words.
  EXPECT_EQ(parsePostqueue("      rcpt@example.org\n(connection refused)\n"), std::nullopt);
}

TEST(ParsePostqueue, LinesPastTheScannerLimitEndTheParse) {
  std::string out = "A1 1 Mon Jan 1 00:00:00 a@x\n" + std::string(70000, 'x') + "\nA2 2 Mon Jan 1 00:00:00 b@x\n";
  auto e = parsePostqueue(out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 1u);
}

TEST(ValidBlobID, Cases) {
  EXPECT_TRUE(ValidBlobID(std::string(64, 'a')));
  EXPECT_TRUE(ValidBlobID(std::string(128, 'Z')));
  EXPECT_TRUE(ValidBlobID("a-b_C9"));
  EXPECT_FALSE(ValidBlobID(""));
  EXPECT_FALSE(ValidBlobID(std::string(129, 'a')));
  EXPECT_FALSE(ValidBlobID("abc.eml"));
  EXPECT_FALSE(ValidBlobID(".."));
  EXPECT_FALSE(ValidBlobID("a/b"));
  EXPECT_FALSE(ValidBlobID("a b"));
  EXPECT_FALSE(ValidBlobID("\xc3\xa9"));
}

TEST(BlobFile, FindsOnlyRegularFilesOfValidIDs) {
  testing::TempDir dir("orvane-nodeviews");
  const std::string id(64, 'a');
  testing::WriteFile(dir / (id + ".eml"), "From: a@example.com\r\n\r\nhi\r\n");
  std::filesystem::create_directories(dir / (std::string(10, 'd') + ".eml"));
  std::filesystem::create_directories(dir / "sub");
  testing::WriteFile(dir / "sub/x.eml", "elsewhere");

  struct Case {
    std::string dir, id;
    std::optional<std::string> path;  // nullopt: refused with err
    const ErrorKind* err;
  };
  const Case cases[] = {
      {dir.Path(), id, quarantine::BlobFilePath(dir.Path(), id), nullptr},
      {dir.Path() + "/", id, dir / (id + ".eml"), nullptr},
      {dir.Path(), std::string(63, 'a'), std::nullopt, &kBlobNotFound},
      {dir.Path(), std::string(10, 'd'), std::nullopt, &kBlobNotFound},  // a folder
      {dir / "missing", id, std::nullopt, &kBlobNotFound},
      {dir.Path(), "sub/x", std::nullopt, &kInvalidBlobID},  // never leaves the folder
      {dir.Path(), "../" + id, std::nullopt, &kInvalidBlobID},
      {dir.Path(), "", std::nullopt, &kInvalidBlobID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.id);
    auto got = BlobFile(c.dir, c.id);
    if (c.path) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.path);
      EXPECT_EQ(testing::ReadFile(*got), "From: a@example.com\r\n\r\nhi\r\n");
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().Is(*c.err)) << got.error().Text();
      EXPECT_EQ(got.error().Text(), c.err->text);
    }
  }
}

}  // namespace
}  // namespace orvane::nodeviews
