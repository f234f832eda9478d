#pragma once
// Outgoing HTTP/1.1 requests over http and https, bounded by the caller's
// context and an optional overall time limit.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/http/http.hpp"

namespace orvane::platform::http {

class TLSConfig;  // tls.hpp

struct ClientRequest {
  std::string Method = "GET";
  std::string URL{};
  Headers Header{};  // a "Host" field here replaces the URL's host in the request
  std::string Body{};
};

struct ClientResponse {
  int Status = 0;
  Headers Header;
  std::string Body;
  bool Truncated = false;  // the body went past MaxResponseBody and was cut
};

struct ClientOptions {
  std::shared_ptr<TLSConfig> TLS{};      // for https (null: system roots)
  std::chrono::milliseconds Timeout{0};  // whole exchange, 0 = none
  size_t MaxResponseBody = 0;            // 0 = unlimited; else read at most this many bytes
};

// Thread-safe; every request uses a fresh connection.
class Client {
 public:
  explicit Client(ClientOptions o = {});
  // Errors read like `Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1:
  // connect: connection refused`; a time-out carries kDeadlineExceeded and a
  // cancellation kCanceled. Non-2xx answers are not errors.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& r) const;

 private:
  Result<ClientResponse> doHere(const Context& ctx, const ClientRequest& r) const;
  ClientOptions opts_;
};

}  // namespace orvane::platform::http
