#include <string>
#include <utility>

#include "internal/platform/fiber/fiber.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/mailauth/conn.hpp"
#include "internal/services/mailauth/mailauth.hpp"

namespace orvane::mailauth {

namespace {

bool hasControl(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// One line up to and including its LF, read a byte at a time so nothing
// beyond it is taken from the stream. A stream that ends mid-line yields
// the partial line; one that ends before any byte yields the error.
Result<std::string> readLine(detail::Stream& c) {
  std::string line;
  for (;;) {
    auto b = c.ReadByte();
    if (!b) {
      if (!line.empty()) return line;
      return Fail(b.error());
    }
    line.push_back(*b);
    if (*b == '\n') return line;
    if (line.size() > kMaxLine) return Fail(Error("line too long"));
  }
}

}  // namespace

std::string joinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string quoteIMAP(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

// The whole exchange on one thread: name lookup, connect, TLS and LOGIN wait
// on sockets with poll, and OpenSSL's error queue is per thread.
Status authenticateHere(const Context& ctx, const Endpoint& ep, std::string_view user, std::string_view password) {
  if (ep.Host.empty() || ep.Port == 0) return Fail(Error("imap upstream not configured"));
  // A CR or LF would end the LOGIN line early and let the rest run as a
  // command of its own; refuse before anything is sent.
  if (hasControl(user) || hasControl(password)) return Fail(Error("imap credentials contain control characters"));

  const std::string addr = joinHostPort(ep.Host, ep.Port);
  const auto timeout = ep.Timeout > std::chrono::milliseconds::zero()
                           ? std::chrono::duration_cast<Context::Clock::duration>(ep.Timeout)
                           : std::chrono::duration_cast<Context::Clock::duration>(kDefaultTimeout);

  std::unique_ptr<detail::Conn> conn;
  {
    auto dialCtx = Context::WithTimeout(ctx, timeout);
    CancelGuard release(dialCtx);
    auto c = detail::Conn::Dial(dialCtx, {ep.Host, ep.Port, ep.TLS, ep.SkipVerify});
    if (!c) return Fail(c.error().Wrapf("imap dial {}", addr));
    conn = std::move(*c);
  }
  // The exchange gets a deadline of its own, still ended early with ctx.
  auto exchange = Context::WithTimeout(ctx, timeout);
  CancelGuard release(exchange);
  conn->Bind(exchange);

  return detail::loginExchange(*conn, user, password);
}

}  // namespace

Status Authenticate(const Context& ctx, const Endpoint& ep, std::string_view user, std::string_view password) {
  return platform::fiber::Blocking([&] { return authenticateHere(ctx, ep, user, password); });
}

namespace detail {

Status loginExchange(Stream& conn, std::string_view user, std::string_view password) {
  auto greeting = readLine(conn);
  if (!greeting) return Fail(greeting.error().Wrap("imap greeting"));
  if (!greeting->starts_with("* OK") && !greeting->starts_with("* PREAUTH")) {
    return Failf("imap greeting unexpected: {}", Quote(TrimSpace(*greeting)));
  }

  const std::string login = "A001 LOGIN " + quoteIMAP(user) + " " + quoteIMAP(password) + "\r\n";
  if (auto st = conn.Write(login); !st) return Fail(st.error().Wrap("imap write LOGIN"));

  std::string collected;
  for (;;) {
    if (collected.size() > kMaxResponse) return Fail(Error("imap response too large"));
    auto line = readLine(conn);
    if (!line) return Fail(line.error().Wrap("imap read LOGIN response"));
    collected += *line;
    if (!line->starts_with("A001 ")) continue;

    (void)conn.Write("A002 LOGOUT\r\n");
    if (collected.find("A001 OK") != std::string::npos) return Ok();
    if (collected.find("A001 NO") == std::string::npos && collected.find("A001 BAD") == std::string::npos) {
      return Failf("imap unexpected response: {}", Quote(TrimSpace(collected)));
    }
    return Fail(kAuthFailed);
  }
}

}  // namespace detail

}  // namespace orvane::mailauth
