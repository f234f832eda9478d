#pragma once
// TLS settings for the server and the client. An opaque wrapper around an
// OpenSSL SSL_CTX, so that no OpenSSL header leaks into callers.
#include <memory>
#include <string>

#include "internal/platform/errors.hpp"

namespace orvane::platform::http {

struct TLSServerOptions {
  std::string CertPEM{}, KeyPEM{};  // leaf first, then any intermediates
  std::string ClientCAPEM{};        // trust set for client certificates
  bool RequireClientCert = false;
  bool MinTLS13 = false;        // default minimum is TLS 1.2
};

struct TLSClientOptions {
  std::string CAPEM{};              // empty: system roots
  std::string CertPEM{}, KeyPEM{};  // optional client certificate
  bool InsecureSkipVerify = false;
  bool MinTLS13 = false;
  std::string ServerName{};         // SNI/verification name override
};

class TLSConfig {
 public:
  // A server configuration. With ClientCAPEM a presented client certificate
  // is verified against it; RequireClientCert makes one mandatory.
  static Result<std::shared_ptr<TLSConfig>> Server(const TLSServerOptions& o);
  // A client configuration; the server's certificate is verified (including
  // its name) unless InsecureSkipVerify is set.
  static Result<std::shared_ptr<TLSConfig>> Client(const TLSClientOptions& o);

  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  void* NativeHandle() const { return ctx_; }  // SSL_CTX*
  bool IsServer() const { return server_; }
  const std::string& ServerName() const { return serverName_; }
  bool InsecureSkipVerify() const { return insecure_; }

 private:
  TLSConfig() = default;
  void* ctx_ = nullptr;
  bool server_ = false;
  bool insecure_ = false;
  std::string serverName_;
};

}  // namespace orvane::platform::http
