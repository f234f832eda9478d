#pragma once
// Mailbox sign-in by one IMAP LOGIN against the domain's own IMAP server:
// greeting, "A001 LOGIN", "A002 LOGOUT", nothing else. The gateway keeps no
// end-user passwords; the mail server decides.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"

namespace orvane::mailauth {

// The server refused the credentials (tagged NO or BAD). Every other
// failure is a plain error: the server could not be asked.
inline const ErrorKind kAuthFailed{"imap authentication failed"};

// Longest line, and most reply bytes collected before the tagged reply.
inline constexpr size_t kMaxLine = 16384;
inline constexpr size_t kMaxResponse = 16384;
inline constexpr std::chrono::seconds kDefaultTimeout{10};

struct Endpoint {
  std::string Host{};        // name or IP literal (IPv6 without brackets)
  int64_t Port = 0;
  bool TLS = false;          // TLS from the first byte (no STARTTLS)
  bool SkipVerify = false;   // accept any server certificate
  // Bounds the connection phase, and then the exchange; zero or less
  // means kDefaultTimeout.
  std::chrono::milliseconds Timeout{0};
};

// Ok when the server accepted user/password; kAuthFailed when it refused
// them; another error for everything else (not configured, control
// characters in the credentials, unreachable, TLS failure, unexpected or
// oversized replies, time-out, ctx ended). Credentials holding CR, LF or
// NUL are refused before any connection is made.
Status Authenticate(const Context& ctx, const Endpoint& ep, std::string_view user, std::string_view password);

// "host:port", with an IPv6 literal in square brackets.
std::string joinHostPort(std::string_view host, int64_t port);

// An IMAP quoted string: double quotes around s, with '"' and '\' escaped by
// a backslash; nothing else changes.
std::string quoteIMAP(std::string_view s);

}  // namespace orvane::mailauth
