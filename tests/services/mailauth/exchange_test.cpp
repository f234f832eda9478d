// The LOGIN conversation over an in-memory stream: what is written, when,
// and how much of the server's bytes are read.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/services/mailauth/conn.hpp"
#include "internal/services/mailauth/mailauth.hpp"

namespace orvane::mailauth::detail {
namespace {

// An in-memory Stream. ReadByte serves the scripted server bytes one at a time and then kEOF.
// Write records each write together with how many server bytes had been read at that moment.
class Scripted final : public Stream {
 public:
  explicit Scripted(std::string server) : server_(std::move(server)) {}
  Result<char> ReadByte() override {
    if (pos_ == server_.size()) return Fail(kEOF);
    return server_[pos_++];
  }
  Status Write(std::string_view d) override {
    writes.emplace_back(d);
    readBefore.push_back(pos_);
    return Ok();
  }
  std::vector<std::string> writes;
  std::vector<size_t> readBefore;
  size_t consumed() const { return pos_; }

 private:
  std::string server_;
  size_t pos_ = 0;
};

// The expected LOGIN line for password p"w, with the quote escaped by a backslash inside the
// quoted string.
constexpr std::string_view kLogin = "A001 LOGIN \"u@example.org\" \"p\\\"w\"\r\n";

TEST(LoginExchange, WritesLoginAfterTheGreetingAndStopsAtTheTaggedLine) {
  const std::string greeting = "* OK ready\r\n";
  const std::string replies = "* CAPABILITY IMAP4rev1\r\nA001 OK done\r\n";
  Scripted s(greeting + replies + "* trailing bytes never read\r\n");
  ASSERT_TRUE(loginExchange(s, "u@example.org", "p\"w"));
  ASSERT_EQ(s.writes, (std::vector<std::string>{std::string(kLogin), "A002 LOGOUT\r\n"}));
  // LOGIN is written only after the whole greeting line was read, and LOGOUT only after the tagged
  // reply.
  EXPECT_EQ(s.readBefore[0], greeting.size());
  EXPECT_EQ(s.readBefore[1], greeting.size() + replies.size());
  // Reading stops at the end of the tagged line, so the trailing bytes are never consumed.
  EXPECT_EQ(s.consumed(), greeting.size() + replies.size());
}

// writes counts the lines sent: 2 means LOGIN and LOGOUT, 0 means the greeting was refused. NO and
// BAD both count as refused credentials, and a PREAUTH greeting is accepted.
TEST(LoginExchange, Outcomes) {
  struct Case {
    std::string server;
    std::string want;  // "" for success
    size_t writes;
  };
  const Case cases[] = {
      {"* PREAUTH hi\r\nA001 OK\r\n", "", 2},
      {"* OK hi\r\nA001 NO [AUTHENTICATIONFAILED] no\r\n", "imap authentication failed", 2},
      {"* OK hi\r\nA001 BAD what\r\n", "imap authentication failed", 2},
      {"* OK hi\r\nA001 MAYBE\r\n", R"(imap unexpected response: "A001 MAYBE")", 2},
      {"* BYE busy\r\n", R"(imap greeting unexpected: "* BYE busy")", 0},
      {"", "imap greeting: EOF", 0},
      // No tagged reply before the stream ends: no LOGOUT, no decision.
      {"* OK hi\r\n* still thinking\r\n", "imap read LOGIN response: EOF", 1},
  };
  for (const auto& c : cases) {
    Scripted s(c.server);
    auto st = loginExchange(s, "u@example.org", "p\"w");
    if (c.want.empty()) EXPECT_TRUE(st) << c.server;
    else EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.server;
    EXPECT_EQ(s.writes.size(), c.writes) << c.server;
  }
}

}  // namespace
}  // namespace orvane::mailauth::detail
