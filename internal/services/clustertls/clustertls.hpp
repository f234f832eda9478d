#pragma once
// The cluster's private certificate authority and this node's peer TLS
// material. Everything lives as PEM files in one secret directory:
//
//   cluster-ca.crt  CERTIFICATE  the authority's self-signed certificate  0644
//   cluster-ca.key  PRIVATE KEY  its Ed25519 key, PKCS #8                  0600
//   peer.crt        CERTIFICATE  this node's certificate, signed by it     0644
//   peer.key        PRIVATE KEY  this node's Ed25519 key, PKCS #8          0600
//
// All keys are Ed25519. The store keeps no state between calls and takes no
// lock: SignCSR reads the authority files anew every time, so concurrent
// calls are safe. OpenSSL stays inside clustertls.cpp.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.hpp"
#include "internal/platform/http/tls.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::clustertls {

inline constexpr std::string_view kDefaultDir = "/etc/orvane/secret";
inline constexpr std::string_view kCACertFile = "cluster-ca.crt";
inline constexpr std::string_view kCAKeyFile = "cluster-ca.key";
inline constexpr std::string_view kPeerCertFile = "peer.crt";
inline constexpr std::string_view kPeerKeyFile = "peer.key";

inline constexpr std::string_view kCACommonName = "Orvane Cluster CA";
inline constexpr std::string_view kDefaultOrganisation = "orvane";

inline const ErrorKind kInvalidCSRPEM{"invalid CSR PEM"};
inline const ErrorKind kEmptyPool{"failed to add CA to pool"};

// The source of "now" for validity periods; empty means the wall clock.
using Clock = std::function<platform::Time()>;

// The authority as loaded from disk, in plain data.
struct CA {
  std::string CertDER;                    // the certificate
  std::string KeyDER;                     // its private key, PKCS #8
  std::string CommonName;                 // subject common name
  std::vector<std::string> Organisation;  // subject organisation entries, in order
  platform::Time NotBefore, NotAfter;     // validity bounds (whole seconds, UTC)
};

// A new private key and the certificate request made with it.
struct KeyAndCSR {
  std::string KeyPEM;  // "PRIVATE KEY" block, PKCS #8 Ed25519
  std::string CSRPEM;  // "CERTIFICATE REQUEST" block
};

struct Store {
  std::string Dir;  // "/etc/orvane/secret" in both programs

  // Dir joined with a file name.
  std::string Path(std::string_view file) const;

  // Whether both cluster-ca.crt and cluster-ca.key exist (a successful stat
  // on each). Reads nothing; never fails.
  bool HasCA() const;

  // Creates the authority: Dir (0700) when missing, a fresh Ed25519 key, a
  // self-signed certificate (CN "Orvane Cluster CA", O organisation, CA,
  // keyCertSign+cRLSign, valid 3650 days from now), written as
  // cluster-ca.crt (0644) then cluster-ca.key (0600). Does nothing at all
  // when HasCA is already true.
  Status InitCA(std::string_view organisation, const Clock& clock = {}) const;

  // Reads and parses both authority files. Errors: "read CA cert: <cause>",
  // "ca cert: invalid PEM", "parse CA cert: <cause>", "read CA key: <cause>",
  // "ca key: invalid PEM", "parse CA key: <cause>",
  // "CA key is not ed25519 (got <key type>)".
  Result<CA> LoadCA() const;

  // Signs a peer certificate for the PEM certificate request: subject copied
  // from the request, only its DNS names as alternative names, digital
  // signature, server+client authentication, valid 365 days from now.
  // Answers the certificate as one "CERTIFICATE" PEM block. Errors:
  // "invalid CSR PEM" (kInvalidCSRPEM), "parse CSR: <cause>",
  // "bad CSR signature: <cause>", then LoadCA's errors unchanged.
  Result<std::string> SignCSR(std::string_view csrPEM, const Clock& clock = {}) const;

  // Writes peer.key (0600) then peer.crt (0644) into Dir (created 0700 when
  // missing), byte for byte as given.
  Status WriteOwnPeerMaterial(std::string_view keyPEM, std::string_view certPEM) const;

  // The agent listener's TLS: peer.crt/peer.key as the server certificate,
  // client certificates required and verified against the authority, TLS 1.3
  // minimum. The key pair's loading error is returned unchanged.
  Result<std::shared_ptr<platform::http::TLSConfig>> ServerTLSConfig() const;

  // The fan-out client's TLS: peer.crt/peer.key as the client certificate,
  // the authority as the only root, TLS 1.3 minimum, normal verification of
  // the server's certificate and name.
  Result<std::shared_ptr<platform::http::TLSConfig>> ClientTLSConfig() const;

  // The trust set built from cluster-ca.crt: every certificate of its PEM
  // blocks, re-encoded as PEM. The read error is returned unchanged; no
  // certificate at all is "failed to add CA to pool" (kEmptyPool).
  Result<std::string> caPool() const;
};

// A new Ed25519 key and a certificate request carrying exactly the subject
// common name and the DNS names given (in order), signed with that key.
Result<KeyAndCSR> NewPeerKeyAndCSR(std::string_view commonName,
                                   const std::vector<std::string>& dnsNames);

// Writes one PEM block of the given type around der to path. The file is
// written in place; mode applies only when it is created.
Status writePEM(const std::string& path, mode_t mode, std::string_view blockType,
                std::string_view der);

}  // namespace orvane::clustertls
