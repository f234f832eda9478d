// The IMAP sign-in conversation, with the server's side taken from the
// input: the greeting, the LOGIN request, the replies up to the tagged one
// and the LOGOUT. Checks what is sent, when, and the decision.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/services/mailauth/conn.hpp"
#include "internal/services/mailauth/mailauth.hpp"

namespace {

using namespace orvane;
namespace detail = mailauth::detail;

// Serves the input a byte at a time and records what the client writes.
class Script final : public detail::Stream {
 public:
  explicit Script(std::string_view server) : server_(server) {}
  Result<char> ReadByte() override {
    if (pos_ == server_.size()) return Fail(detail::kEOF);
    return server_[pos_++];
  }
  Status Write(std::string_view d) override {
    Writes.emplace_back(d);
    Offsets.push_back(pos_);
    return Ok();
  }
  size_t Consumed() const { return pos_; }

  std::vector<std::string> Writes;
  std::vector<size_t> Offsets;  // bytes read before each write

 private:
  std::string_view server_;
  size_t pos_ = 0;
};

// Undoes quoteIMAP.
std::string unquote(std::string_view q) {
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\') ++i;
    out.push_back(q[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view server = fuzz::AsText(data, size);

  // Quoting survives any bytes and is undone exactly.
  const std::string quoted = mailauth::quoteIMAP(server);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  FUZZ_CHECK(unquote(quoted) == server);

  const std::string user = "jane@example.org", password = "pa\"ss\\word";
  Script s(server);
  const Status st = detail::loginExchange(s, user, password);

  // The greeting line, as the client read it.
  const size_t firstNL = server.find('\n');
  const std::string_view greeting = server.substr(0, firstNL == std::string_view::npos ? server.size() : firstNL + 1);
  // A line may hold kMaxLine bytes before its LF.
  const bool fits = greeting.size() <= mailauth::kMaxLine + (greeting.ends_with('\n') ? 1 : 0);
  const bool greeted = fits && (greeting.starts_with("* OK") || greeting.starts_with("* PREAUTH"));

  if (!greeted) {
    FUZZ_CHECK(!st);
    FUZZ_CHECK(!st.error().Is(mailauth::kAuthFailed));
    FUZZ_CHECK(s.Writes.empty());
    return 0;
  }
  // LOGIN goes out right after the greeting line and nothing before it.
  FUZZ_CHECK(!s.Writes.empty());
  FUZZ_CHECK(s.Writes[0] == "A001 LOGIN " + mailauth::quoteIMAP(user) + " " + mailauth::quoteIMAP(password) + "\r\n");
  FUZZ_CHECK(s.Offsets[0] == greeting.size());
  FUZZ_CHECK(s.Writes.size() <= 2);

  // The replies the client read after LOGIN; the last one is the tagged
  // reply when LOGOUT was sent.
  const std::string_view replies = server.substr(greeting.size(), s.Consumed() - greeting.size());
  if (s.Writes.size() == 2) {
    FUZZ_CHECK(s.Writes[1] == "A002 LOGOUT\r\n");
    // Nothing read past the tagged reply's line.
    FUZZ_CHECK(s.Offsets[1] == s.Consumed());
    const size_t lastStart = replies.rfind('\n', replies.size() >= 2 ? replies.size() - 2 : 0);
    const std::string_view last =
        lastStart == std::string_view::npos || replies.size() < 2 ? replies : replies.substr(lastStart + 1);
    FUZZ_CHECK(last.starts_with("A001 "));
    if (st) {
      FUZZ_CHECK(replies.find("A001 OK") != std::string_view::npos);
    } else if (st.error().Is(mailauth::kAuthFailed)) {
      FUZZ_CHECK(replies.find("A001 OK") == std::string_view::npos);
      FUZZ_CHECK(replies.find("A001 NO") != std::string_view::npos || replies.find("A001 BAD") != std::string_view::npos);
    } else {
      FUZZ_CHECK(st.error().Text().starts_with("imap unexpected response: "));
    }
  } else {
    // No tagged reply: never a success nor a refusal of the credentials.
    FUZZ_CHECK(!st);
    FUZZ_CHECK(!st.error().Is(mailauth::kAuthFailed));
    FUZZ_CHECK(replies.size() <= mailauth::kMaxResponse + 2 * (mailauth::kMaxLine + 1));
  }
  return 0;
}
