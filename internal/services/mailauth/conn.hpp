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

class Conn {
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
  Result<char> ReadByte();
  Status Write(std::string_view data);

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::mailauth::detail
