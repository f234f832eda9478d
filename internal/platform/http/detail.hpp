#pragma once
// Helpers shared by the .cpp files of this folder only; not part of the
// package's interface.
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.hpp"

namespace orvane::platform::http {
class TLSConfig;  // tls.hpp
}

namespace orvane::platform::http::detail {

// Splits a request-target into its decoded path, the path as sent and the
// raw query. Accepts origin-form ("/p?q"), absolute-form ("http://h/p?q",
// whose authority goes to *host when given) and "*". False when the target
// is malformed (bad percent escape, unknown form).
bool ParseTarget(std::string_view target, std::string& path, std::string& rawPath,
                 std::string& rawQuery, std::string* host = nullptr);

// Lower-cased first letter, as the error texts of this system show system
// messages ("address already in use").
std::string SystemText(std::string msg);

// TLS details kept in tls.cpp so that only one file talks to OpenSSL's
// certificate API. `ssl` is an SSL*.

// The client certificate of a finished handshake when one was presented and
// verified.
std::optional<PeerCertificate> VerifiedPeerCert(void* ssl);

// Sets SNI and the name the server certificate must carry. `host` is the
// URL's host (no brackets); the configuration's ServerName overrides it.
Status PrepareClientSSL(void* ssl, const TLSConfig& cfg, const std::string& host);

// Text for a failed TLS operation in the shape the rest of the system shows
// ("tls: failed to verify certificate: x509: certificate signed by unknown
// authority", "remote error: tls: certificate required"). `sslError` is the
// OpenSSL error code carried by the failed operation (0 when unknown).
std::string TLSErrorText(void* ssl, unsigned long sslError, const std::string& host);

}  // namespace orvane::platform::http::detail
