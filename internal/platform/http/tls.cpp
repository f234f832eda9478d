// TLS configurations on top of OpenSSL's SSL_CTX, and the certificate
// details the server and client need from a handshake.
#include "internal/platform/http/tls.hpp"

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "internal/platform/http/detail.hpp"

namespace orvane::platform::http {

namespace {

// Deleters that let unique_ptr free each OpenSSL object with its own free function, so every early
// return below releases what was built so far.
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PKeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CtxFree { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Takes the newest queued OpenSSL error and then empties the thread's error queue, so a later call
// does not report a stale entry; a code with no reason string is shown in hex with a 0x prefix.
std::string opensslError() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r ? r : fmt::format("error {:#x}", e);
}

// All CERTIFICATE blocks of a PEM text, in order. Other blocks are skipped.
std::vector<X509Ptr> readCerts(const std::string& pem) {
  std::vector<X509Ptr> out;
  // The memory BIO reads pem in place, which is fine because pem outlives bio inside this
  // function.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    // Each call yields the next certificate; a null result ends the loop, so certificates after a
    // block that fails to parse are not returned.
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.emplace_back(x);
  }
  ERR_clear_error();  // the end of input shows up as an error
  return out;
}

// Only the first private key in the text is read; a null result means none parsed, and the queued
// errors are cleared so they cannot leak into a later opensslError.
PKeyPtr readKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  PKeyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return k;
}

// The first certificate becomes the leaf and the rest are added as chain certificates in order;
// empty certificate or key input fails before the context is touched.
Status useKeyPair(SSL_CTX* ctx, const std::string& certPEM, const std::string& keyPEM) {
  auto certs = readCerts(certPEM);
  if (certs.empty()) return Fail(Error("tls: failed to find any PEM data in certificate input"));
  auto key = readKey(keyPEM);
  if (!key) return Fail(Error("tls: failed to find any PEM data in key input"));
  if (SSL_CTX_use_certificate(ctx, certs[0].get()) != 1)
    return Failf("tls: failed to use certificate: {}", opensslError());
  // Starts at 1 because certs[0] is the leaf; add1 takes its own reference, so the vector may free
  // its copies on return.
  for (size_t i = 1; i < certs.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1)
      return Failf("tls: failed to add chain certificate: {}", opensslError());
  // A rejected key and a key that does not match the leaf give the same text; the queue is cleared
  // here because opensslError is not called.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(Error("tls: private key does not match public key"));
  }
  return Ok();
}

// Adds every certificate of the PEM text to the context's trust store.
// Anchors need not be self-signed (an intermediate may be trusted directly).
Result<std::vector<X509Ptr>> trust(SSL_CTX* ctx, const std::string& pem, std::string_view what) {
  // The parsed certificates are returned so that Server can build the list of CA names it
  // advertises.
  auto certs = readCerts(pem);
  if (certs.empty()) return Failf("tls: failed to parse {} certificates", what);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (auto& c : certs)
    if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();  // duplicates are fine
  // The flag is set on the context's store, so it applies to every verification made with this
  // context.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return certs;
}

// Returns the first CN entry of the subject as UTF-8, or an empty string when there is no subject,
// no CN, or the conversion fails.
std::string subjectCN(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  if (!name) return {};
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer, which is copied into out and then released with
  // OPENSSL_free.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// DNS names and IP addresses of the subject alternative name extension.
void altNames(X509* x, std::vector<std::string>* dns, std::vector<std::string>* ips) {
  // The decoded extension is a copy owned here and freed at the end; null means the certificate
  // has no SAN extension.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    // A null output vector skips that kind of name; keepNamesOnMismatch passes one vector for
    // both, so DNS names and addresses stay in extension order.
    if (g->type == GEN_DNS && dns) {
      const ASN1_STRING* s = g->d.dNSName;
      dns->emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                        static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD && ips) {
      const ASN1_STRING* s = g->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(s);
      const unsigned char* d = ASN1_STRING_get0_data(s);
      // A 4-byte entry is IPv4 and a 16-byte entry is IPv6; entries of any other length are
      // dropped. INET6_ADDRSTRLEN fits either text form.
      if (len == 4 && inet_ntop(AF_INET, d, buf, sizeof buf)) ips->emplace_back(buf);
      else if (len == 16 && inet_ntop(AF_INET6, d, buf, sizeof buf)) ips->emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
}

std::string certPEM(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return {};
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into the string before bio frees it.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Names of the server certificate, kept by the verify callback for the
// error text of a name mismatch (a failed handshake keeps no peer
// certificate to ask afterwards).
void freeNames(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // The free callback of the ex-data slot: OpenSSL runs it when an SSL is freed, deleting the
  // names vector stored on that connection.
  delete static_cast<std::vector<std::string>*>(ptr);
}

// The function-local static allocates the slot once, on first use, and every SSL shares that
// index.
int namesIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeNames);
  return idx;
}

// The per-connection verify callback set by PrepareClientSSL. It returns ok unchanged, so it never
// alters the verification outcome; it only records the leaf's SAN names on a host or IP mismatch.
int keepNamesOnMismatch(int ok, X509_STORE_CTX* sctx) {
  int err = X509_STORE_CTX_get_error(sctx);
  if (!ok && (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH)) {
    // The SSL is recovered from the store context's ex data at OpenSSL's standard index.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* leaf = X509_STORE_CTX_get_current_cert(sctx);
    // Only the first mismatch stores names; the existing-data check keeps a repeated call from
    // replacing the vector and losing the earlier one.
    if (ssl && leaf && !SSL_get_ex_data(ssl, namesIndex())) {
      auto* names = new std::vector<std::string>();
      altNames(leaf, names, names);
      SSL_set_ex_data(ssl, namesIndex(), names);
    }
  }
  return ok;
}

// Bracketed forms such as "[::1]" do not parse, so they count as names, not addresses.
bool isIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Chain failures are grouped under "unknown authority" and both validity-period errors share one
// text; every other code uses OpenSSL's own string.
std::string verifyText(SSL* ssl, long result, const std::string& host) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      std::vector<std::string> names;
      // The names kept by the callback come first because a failed handshake may leave no peer
      // certificate; the peer's SANs are the fallback.
      if (auto* kept = static_cast<std::vector<std::string>*>(SSL_get_ex_data(ssl, namesIndex()))) names = *kept;
      else if (X509* peer = SSL_get0_peer_certificate(ssl)) altNames(peer, &names, &names);
      if (names.empty()) return fmt::format("x509: certificate is not valid for any names, but wanted to match {}", host);
      return fmt::format("x509: certificate is valid for {}, not {}", fmt::join(names, ", "), host);
    }
    default:
      return fmt::format("x509: {}", X509_verify_cert_error_string(result));
  }
}

}  // namespace

TLSConfig::~TLSConfig() {
  // ctx_ is owned as a raw pointer and freed only here; copying is deleted, so it is freed once.
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

Result<std::shared_ptr<TLSConfig>> TLSConfig::Server(const TLSServerOptions& o) {
  // Until ctx.release() the CtxPtr frees the context on every failure path, so only a fully
  // configured context reaches a TLSConfig.
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Failf("tls: {}", opensslError());
  SSL_CTX_set_min_proto_version(ctx.get(), o.MinTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Disables renegotiation and makes the server's cipher order take precedence over the client's.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (auto st = useKeyPair(ctx.get(), o.CertPEM, o.KeyPEM); !st) return Fail(st.error());
  // Requiring client certificates with no CA is rejected, because no presented certificate could
  // be verified.
  if (o.RequireClientCert && o.ClientCAPEM.empty())
    return Fail(Error("tls: client certificates required but no client CA given"));
  if (!o.ClientCAPEM.empty()) {
    auto cas = trust(ctx.get(), o.ClientCAPEM, "client CA");
    if (!cas) return Fail(cas.error());
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // Each subject name is duplicated so the stack owns its entries; the context takes the stack
    // and advertises it as the acceptable CAs in its certificate request.
    for (auto& c : *cas) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    // Without RequireClientCert a client may send no certificate, but one that is sent must still
    // verify.
    int mode = SSL_VERIFY_PEER | (o.RequireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    SSL_CTX_set_verify(ctx.get(), mode, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  // Needed for session resumption when client certificates are verified.
  static const unsigned char kSessionID[] = "orvane";
  // The size minus one leaves out the array's terminating NUL.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionID, sizeof kSessionID - 1);
  // The constructor is private, so the object is built with new inside the member function rather
  // than with make_shared.
  std::shared_ptr<TLSConfig> cfg(new TLSConfig());
  cfg->ctx_ = ctx.release();
  cfg->server_ = true;
  return cfg;
}

Result<std::shared_ptr<TLSConfig>> TLSConfig::Client(const TLSClientOptions& o) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Failf("tls: {}", opensslError());
  SSL_CTX_set_min_proto_version(ctx.get(), o.MinTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // A client key pair is optional, but once either half is given, both must parse and match.
  if (!o.CertPEM.empty() || !o.KeyPEM.empty())
    if (auto st = useKeyPair(ctx.get(), o.CertPEM, o.KeyPEM); !st) return Fail(st.error());
  if (o.CAPEM.empty()) {
    // Failure to load the default trust paths is cleared and ignored; the context may then trust
    // nothing, and verification fails at the handshake instead.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();
  } else if (auto cas = trust(ctx.get(), o.CAPEM, "root CA"); !cas) {
    return Fail(cas.error());
  }
  // The context-wide mode; PrepareClientSSL then sets each connection's own mode together with the
  // mismatch callback.
  SSL_CTX_set_verify(ctx.get(), o.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  std::shared_ptr<TLSConfig> cfg(new TLSConfig());
  cfg->ctx_ = ctx.release();
  cfg->insecure_ = o.InsecureSkipVerify;
  cfg->serverName_ = o.ServerName;
  return cfg;
}

namespace detail {

std::optional<PeerCertificate> VerifiedPeerCert(void* sslp) {
  auto* ssl = static_cast<SSL*>(sslp);
  X509* peer = SSL_get0_peer_certificate(ssl);
  // The verify result is X509_V_OK even when nothing was checked, so the mode test below is what
  // keeps unverified certificates out.
  if (!peer || SSL_get_verify_result(ssl) != X509_V_OK) return std::nullopt;
  // Without a trust set nothing was verified.
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return std::nullopt;
  PeerCertificate pc;
  pc.SubjectCN = subjectCN(peer);
  // Only DNS names are collected; IP SANs are not.
  altNames(peer, &pc.DNSNames, nullptr);
  pc.PEM = certPEM(peer);
  return pc;
}

Status PrepareClientSSL(void* sslp, const TLSConfig& cfg, const std::string& host) {
  auto* ssl = static_cast<SSL*>(sslp);
  // A non-empty ServerName replaces the dialled host for both SNI and name checking.
  const std::string& name = cfg.ServerName().empty() ? host : cfg.ServerName();
  bool ip = isIP(name);
  // No SNI for address literals.
  if (!ip && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return Failf("tls: invalid server name {}", Quote(name));
  // With verification skipped, SNI is still sent, but no name check or callback is installed.
  if (cfg.InsecureSkipVerify()) return Ok();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, keepNamesOnMismatch);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      return Failf("tls: invalid server address {}", Quote(name));
  } else {
    // Wildcards must fill a whole label, so a pattern such as "a*.example.com" matches nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
      return Failf("tls: invalid server name {}", Quote(name));
  }
  return Ok();
}

// Builds the error text of a failed handshake; a client-side verify failure takes precedence over
// the raw error code, because the code alone does not say which check failed.
std::string TLSErrorText(void* sslp, unsigned long sslError, const std::string& host) {
  auto* ssl = static_cast<SSL*>(sslp);
  if (ssl) {
    long vr = SSL_get_verify_result(ssl);
    // Applies only to a client connection with verification on; a server connection or a skipped
    // verification falls through to the error code.
    if (vr != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE && !SSL_is_server(ssl)) {
      const std::string& name = host;
      return "tls: failed to verify certificate: " + verifyText(ssl, vr, name);
    }
  }
  // 0 means no error was queued for the failure.
  if (sslError == 0) return "tls: handshake failure";
  std::string reason;
  if (const char* r = ERR_reason_error_string(sslError)) reason = r;
  else reason = fmt::format("error {:#x}", sslError);
  // Alerts sent by the peer: "sslv3 alert bad certificate",
  // "tlsv13 alert certificate required".
  for (std::string_view prefix : {"sslv3 alert ", "tlsv1 alert ", "tlsv13 alert "}) {
    // E.g. "tlsv13 alert certificate required" becomes "remote error: tls: certificate required".
    if (reason.starts_with(prefix)) return "remote error: tls: " + reason.substr(prefix.size());
  }
  return "tls: " + reason;
}

}  // namespace detail

}  // namespace orvane::platform::http
