#pragma once
// The byte stream under the IMAP client (package-internal): TCP, optionally
// TLS from the first byte, every step bounded by a Context through
// non-blocking sockets and poll. OpenSSL stays inside conn.cpp.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"

namespace orvane::mailauth::detail {

// The peer closed the stream.
inline const ErrorKind kEOF{"EOF"};

struct DialOptions {
  std::string Host;
  int64_t Port = 0;
  bool TLS = false;
  bool SkipVerify = false;
};

// The bytes the IMAP exchange reads and writes. Conn is the real one; the
// exchange itself only needs this, so it can be driven from memory.
class Stream {
 public:
  virtual ~Stream() = default;
  // Exactly one byte of the stream; kEOF when it ended.
  virtual Result<char> ReadByte() = 0;
  virtual Status Write(std::string_view data) = 0;
};

class Conn final : public Stream {
 public:
  // Resolves the host, connects and, with TLS, completes the handshake
  // (TLS 1.2 or later, system roots, host name checked unless SkipVerify),
  // all before ctx ends.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const DialOptions& o);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads and writes from now on fail once ctx ends ("i/o timeout" when
  // its deadline passed).
  void Bind(Context ctx);
  // Exactly one byte of the (decrypted) stream; kEOF when it ended.
  Result<char> ReadByte() override;
  Status Write(std::string_view data) override;

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The conversation on a connected stream: the greeting, "A001 LOGIN" with
// the quoted credentials, the replies up to the tagged one, "A002 LOGOUT".
// Ok, kAuthFailed, or an error as Authenticate describes. The credentials
// are expected to be free of CR, LF and NUL already.
Status loginExchange(Stream& s, std::string_view user, std::string_view password);

}  // namespace orvane::mailauth::detail
