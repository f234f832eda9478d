// The cluster authority on OpenSSL 3: Ed25519 keys, X.509 certificates and
// requests, PEM files.
#include "internal/services/clustertls/clustertls.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/platform/fs/fs.hpp"

namespace orvane::clustertls {

namespace {

constexpr int64_t kCAValiditySeconds = 3650LL * 24 * 3600;   // 315,360,000
constexpr int64_t kPeerValiditySeconds = 365LL * 24 * 3600;  // 31,536,000
constexpr size_t kSerialBytes = 16;                          // serials below 2^128

// Deleters for unique_ptr, one per OpenSSL type, so every early return below frees what was built
// so far.
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct ReqFree { void operator()(X509_REQ* p) const { X509_REQ_free(p); } };
struct PKeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PKeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct NameFree { void operator()(X509_NAME* p) const { X509_NAME_free(p); } };
struct ExtFree { void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); } };
struct GNamesFree { void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); } };
struct ExtsFree {
  // Frees each extension and then the stack itself.
  void operator()(STACK_OF(X509_EXTENSION)* p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
struct BNFree { void operator()(BIGNUM* p) const { BN_free(p); } };
struct P8Free { void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); } };
// For buffers that OpenSSL allocates on our behalf, such as the output of an i2d call.
struct OFree { void operator()(void* p) const { OPENSSL_free(p); } };

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;
using GNamesPtr = std::unique_ptr<GENERAL_NAMES, GNamesFree>;
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree>;
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;
using OPtr = std::unique_ptr<unsigned char, OFree>;

// The text of the first error OpenSSL queued for the last failure (the
// innermost cause; later entries only say "nested asn1 error"), leaving a
// clean queue.
std::string sslErrorText(std::string_view fallback) {
  // Peek returns the oldest queued entry without removing it; the clear then empties the queue so
  // no stale entry reaches a later call.
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  // An empty queue, or a code with no reason text, falls back to the caller's wording.
  if (e == 0) return std::string(fallback);
  const char* r = ERR_reason_error_string(e);
  if (!r) return std::string(fallback);
  return r;
}

Error sslError(std::string_view step) {
  // For example "build certificate: unknown error" when OpenSSL queued nothing.
  return Error(fmt::format("{}: {}", step, sslErrorText("unknown error")));
}

platform::Time now(const Clock& clock) {
  return clock ? clock() : platform::Time::Now();
}

// The first PEM block of the text, of any type: its type and DER bytes.
struct PEMBlock {
  std::string Type;
  std::string DER;
};

std::optional<PEMBlock> firstPEMBlock(std::string_view text) {
  // Reads over the caller's text without copying it; text outlives bio here because both live only
  // in this call.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Skips any text before the first BEGIN line; on success OpenSSL allocates name, header and
  // data, which are freed below.
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // Cleared whether or not a block was found, so a failed search leaves nothing for a later
  // sslErrorText.
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  // The DER is copied before the buffers are released.
  PEMBlock b{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

std::string pemEncode(std::string_view type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string t(type);
  // Writes the block with an empty header; failure yields an empty string, which writePEM treats
  // as an error.
  if (!bio || PEM_write_bio(bio.get(), t.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  // The pointer refers to bio's own buffer, so the data is copied before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// DER of an OpenSSL object through its i2d function.
template <typename T>
Result<std::string> toDER(int (*i2d)(const T*, unsigned char**), const T* obj, std::string_view what) {
  unsigned char* out = nullptr;
  // With out starting as null, OpenSSL allocates the buffer and returns its length.
  int n = i2d(obj, &out);
  if (n <= 0) return Fail(sslError(fmt::format("marshal {}", what)));
  // Frees the buffer once the copy below is made.
  OPtr hold(out);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

Result<X509Ptr> parseCert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i advances p past the parsed object, so if p stops short of the end, extra bytes followed
  // the first object: 500 bytes holding a 480-byte certificate are refused as "trailing data".
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Fail(Error(sslErrorText("malformed certificate")));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return Fail(Error("trailing data"));
  return x;
}

Result<PKeyPtr> parsePKCS8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8) return Fail(Error(sslErrorText("malformed PKCS #8 private key")));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return Fail(Error("trailing data"));
  // Gives null for a key algorithm this OpenSSL cannot load.
  PKeyPtr k(EVP_PKCS82PKEY(p8.get()));
  if (!k) return Fail(Error(sslErrorText("unsupported private key algorithm")));
  return k;
}

Result<ReqPtr> parseCSR(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ReqPtr r(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!r) return Fail(Error(sslErrorText("malformed certificate request")));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return Fail(Error("trailing data"));
  return r;
}

Result<PKeyPtr> newEd25519() {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
    return Fail(sslError("generate ed25519 key"));
  return PKeyPtr(raw);
}

// A serial number drawn uniformly from [0, 2^128).
Result<BNPtr> randomSerial() {
  unsigned char buf[kSerialBytes];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, and an interrupted call is retried, so the loop
  // runs until all 16 are filled.
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("generate serial number: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  // Read as a big-endian unsigned number, so leading zero bytes simply give a smaller serial.
  BNPtr bn(BN_bin2bn(buf, sizeof buf, nullptr));
  if (!bn) return Fail(sslError("generate serial number"));
  return bn;
}

// Fills serial, validity (now .. now+seconds, whole seconds) and version 3.
Status setBasics(X509* x, const BIGNUM* serial, platform::Time start, int64_t seconds) {
  time_t from = static_cast<time_t>(start.UnixSeconds());
  // notAfter is start plus the lifetime: a start at Unix second 1000 with the peer lifetime ends
  // at 31,537,000.
  if (X509_set_version(x, X509_VERSION_3) != 1 || !BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) ||
      !ASN1_TIME_set(X509_getm_notBefore(x), from) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(from + seconds)))
    return Fail(sslError("build certificate"));
  return Ok();
}

Status addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // Without a config database, values such as "hash" and "keyid:always" are resolved from the
  // subject and issuer certificates set here.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // -1 appends, so extensions appear in call order; X509_add_ext keeps its own copy, and ours is
  // freed by ext.
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return Fail(sslError("build certificate"));
  return Ok();
}

Status addSAN(X509* x, const std::vector<std::string>& dns) {
  // No names means no extension at all.
  if (dns.empty()) return Ok();
  GNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return Fail(sslError("build certificate"));
  for (const auto& d : dns) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!g || !s || ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) != 1) {
      // Frees whichever of the two was allocated before the failure.
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(s);
      return Fail(sslError("build certificate"));
    }
    // Ownership passes: the string to the name entry, then the entry to the stack that names
    // frees.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  // Encodes the whole list as one non-critical extension; X509V3_ADD_DEFAULT refuses to add it if
  // the certificate already has one.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return Fail(sslError("build certificate"));
  return Ok();
}

// The DNS names of a request's subject-alternative-name extension, in order.
std::vector<std::string> requestDNSNames(X509_REQ* req) {
  std::vector<std::string> out;
  ExtsPtr exts(X509_REQ_get_extensions(req));
  // Cleared either way, so a request without an extension attribute leaves nothing for a later
  // error report.
  ERR_clear_error();
  if (!exts) return out;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts.get()); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    GNamesPtr names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)));
    ERR_clear_error();
    // A SAN extension that does not decode is skipped, not reported.
    if (!names) continue;
    for (int j = 0; j < sk_GENERAL_NAME_num(names.get()); ++j) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), j);
      // Only DNS entries are taken, so IP, e-mail or URI names in a request do not reach the
      // signed certificate.
      if (g->type != GEN_DNS) continue;
      const ASN1_STRING* s = g->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  return out;
}

platform::Time asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  // A time OpenSSL cannot convert gives the zero Time; timegm reads the broken-down time as UTC.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return platform::Time::Unix(static_cast<int64_t>(timegm(&tm)));
}

std::vector<std::string> nameEntries(X509_NAME* name, int nid) {
  std::vector<std::string> out;
  for (int idx = X509_NAME_get_index_by_NID(name, nid, -1); idx >= 0;
       idx = X509_NAME_get_index_by_NID(name, nid, idx)) {
    unsigned char* utf8 = nullptr;
    // Converts any ASN.1 string type to UTF-8 in a fresh buffer; an entry that fails conversion is
    // skipped.
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
    if (n < 0) {
      ERR_clear_error();
      continue;
    }
    out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

// A name for the type of a key that is not Ed25519.
std::string keyTypeName(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_RSA_PSS: return "RSA-PSS";
    case EVP_PKEY_EC: return "ECDSA";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_ED448: return "Ed448";
    case EVP_PKEY_X25519: return "X25519";
    case EVP_PKEY_X448: return "X448";
    default: break;
  }
  const char* n = EVP_PKEY_get0_type_name(k);
  return n ? n : "unknown";
}

// The parsed certificate and key, plus the DER bytes exactly as read from the PEM files.
struct LoadedCA {
  X509Ptr cert;
  PKeyPtr key;
  std::string certDER, keyDER;
};

Result<LoadedCA> loadCA(const Store& s) {
  LoadedCA ca;
  auto certText = platform::fs::ReadFile(s.Path(kCACertFile));
  if (!certText) return Fail(certText.error().Wrap("read CA cert"));
  // Only the first block is used, and its PEM type is not checked here.
  auto certBlock = firstPEMBlock(*certText);
  if (!certBlock) return Fail(Error("ca cert: invalid PEM"));
  auto cert = parseCert(certBlock->DER);
  if (!cert) return Fail(cert.error().Wrap("parse CA cert"));

  auto keyText = platform::fs::ReadFile(s.Path(kCAKeyFile));
  if (!keyText) return Fail(keyText.error().Wrap("read CA key"));
  auto keyBlock = firstPEMBlock(*keyText);
  if (!keyBlock) return Fail(Error("ca key: invalid PEM"));
  auto key = parsePKCS8(keyBlock->DER);
  if (!key) return Fail(key.error().Wrap("parse CA key"));
  // An RSA key file, for example, gives "CA key is not ed25519 (got RSA)".
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_ED25519)
    return Failf("CA key is not ed25519 (got {})", keyTypeName(key->get()));

  ca.cert = std::move(*cert);
  ca.key = std::move(*key);
  ca.certDER = std::move(certBlock->DER);
  ca.keyDER = std::move(keyBlock->DER);
  return ca;
}

Result<std::string> readPair(const Store& s, std::string* keyPEM) {
  // Certificate first, then key: the first missing file is the one named.
  auto cert = platform::fs::ReadFile(s.Path(kPeerCertFile));
  // The read error comes back unwrapped, so callers see the file error itself.
  if (!cert) return Fail(cert.error());
  auto key = platform::fs::ReadFile(s.Path(kPeerKeyFile));
  if (!key) return Fail(key.error());
  *keyPEM = std::move(*key);
  return std::move(*cert);
}

}  // namespace

// Joins like the registry's path: "" gives the bare file name, and a trailing '/' is not doubled.
std::string Store::Path(std::string_view file) const {
  if (Dir.empty()) return std::string(file);
  if (Dir.back() == '/') return Dir + std::string(file);
  return Dir + "/" + std::string(file);
}

bool Store::HasCA() const {
  struct stat st {};
  // Only the existence of both files is checked, not their content; the key file is tested only if
  // the certificate exists.
  return ::stat(Path(kCACertFile).c_str(), &st) == 0 && ::stat(Path(kCAKeyFile).c_str(), &st) == 0;
}

Status Store::InitCA(std::string_view organisation, const Clock& clock) const {
  // An existing authority is left alone, so repeated calls never replace it.
  if (HasCA()) return Ok();
  if (auto st = platform::fs::MkdirAll(Dir, 0700); !st) return st;

  auto key = newEd25519();
  if (!key) return Fail(key.error());
  auto serial = randomSerial();
  if (!serial) return Fail(serial.error());

  X509Ptr cert(X509_new());
  NamePtr name(X509_NAME_new());
  if (!cert || !name) return Fail(sslError("build certificate"));
  std::string org(organisation);
  std::string cn(kCACommonName);
  // UTF8String given directly: the string table's lower bound would refuse
  // an empty organisation name, which is still a valid choice here.
  if (X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(org.c_str()),
                                 static_cast<int>(org.size()), -1, 0) != 1 ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 static_cast<int>(cn.size()), -1, 0) != 1)
    return Fail(sslError("build certificate"));
  if (auto st = setBasics(cert.get(), serial->get(), now(clock), kCAValiditySeconds); !st) return st;
  // Self-signed: the same name is both subject and issuer, and the certificate carries the key it
  // is signed with.
  if (X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      X509_set_pubkey(cert.get(), key->get()) != 1)
    return Fail(sslError("build certificate"));
  if (auto st = addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE"); !st) return st;
  if (auto st = addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"); !st) return st;
  // Lets verifiers match peer certificates to this authority by key id.
  if (auto st = addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash"); !st) return st;
  // A null digest is what OpenSSL requires for Ed25519, which signs the message directly.
  if (X509_sign(cert.get(), key->get(), nullptr) <= 0) return Fail(sslError("sign certificate"));

  auto certDER = toDER(i2d_X509, cert.get(), "certificate");
  if (!certDER) return Fail(certDER.error());
  // The certificate is written before the key; if the key write fails, HasCA stays false and the
  // next InitCA creates a new key and replaces the certificate.
  if (auto st = writePEM(Path(kCACertFile), 0644, "CERTIFICATE", *certDER); !st) return st;
  P8Ptr p8(EVP_PKEY2PKCS8(key->get()));
  if (!p8) return Fail(sslError("marshal private key"));
  auto keyDER = toDER(i2d_PKCS8_PRIV_KEY_INFO, p8.get(), "private key");
  if (!keyDER) return Fail(keyDER.error());
  // The key file is 0600 and the certificate file 0644.
  return writePEM(Path(kCAKeyFile), 0600, "PRIVATE KEY", *keyDER);
}

Result<CA> Store::LoadCA() const {
  auto loaded = loadCA(*this);
  if (!loaded) return Fail(loaded.error());
  CA ca;
  X509_NAME* subject = X509_get_subject_name(loaded->cert.get());
  auto cns = nameEntries(subject, NID_commonName);
  // Only the first common name is kept, while every organisation entry is returned.
  if (!cns.empty()) ca.CommonName = cns.front();
  ca.Organisation = nameEntries(subject, NID_organizationName);
  ca.NotBefore = asn1Time(X509_get0_notBefore(loaded->cert.get()));
  ca.NotAfter = asn1Time(X509_get0_notAfter(loaded->cert.get()));
  ca.CertDER = std::move(loaded->certDER);
  ca.KeyDER = std::move(loaded->keyDER);
  return ca;
}

Result<std::string> Store::SignCSR(std::string_view csrPEM, const Clock& clock) const {
  auto block = firstPEMBlock(csrPEM);
  // Only the first block is examined, and its type must be exactly "CERTIFICATE REQUEST".
  if (!block || block->Type != "CERTIFICATE REQUEST") return Fail(kInvalidCSRPEM);
  auto req = parseCSR(block->DER);
  if (!req) return Fail(req.error().Wrap("parse CSR"));
  // A borrowed pointer owned by the request, so it is not freed here and must not outlive req.
  EVP_PKEY* reqKey = X509_REQ_get0_pubkey(req->get());
  if (!reqKey) return Failf("bad CSR signature: {}", sslErrorText("unsupported public key algorithm"));
  // Checks the request's signature with its own key, which shows the sender holds the private key.
  if (int v = X509_REQ_verify(req->get(), reqKey); v != 1) {
    // 0 is a signature that does not match; below 0 a failure to check it.
    std::string why = sslErrorText("verification error");
    return Failf("bad CSR signature: {}", v == 0 ? "signature verification failure" : why);
  }

  // Loaded only after the request passes its checks, so a bad request fails without reading the CA
  // files.
  auto ca = loadCA(*this);
  if (!ca) return Fail(ca.error());

  auto serial = randomSerial();
  if (!serial) return Fail(serial.error());
  X509Ptr cert(X509_new());
  if (!cert) return Fail(sslError("build certificate"));
  if (auto st = setBasics(cert.get(), serial->get(), now(clock), kPeerValiditySeconds); !st) return Fail(st.error());
  // The subject is copied from the request unchanged; of the request's extensions only its DNS
  // names are carried over, through addSAN.
  if (X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req->get())) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca->cert.get())) != 1 ||
      X509_set_pubkey(cert.get(), reqKey) != 1)
    return Fail(sslError("build certificate"));
  if (auto st = addExt(cert.get(), ca->cert.get(), NID_key_usage, "critical,digitalSignature"); !st) return Fail(st.error());
  if (auto st = addExt(cert.get(), ca->cert.get(), NID_ext_key_usage, "serverAuth,clientAuth"); !st) return Fail(st.error());
  // Only when the authority has a key id to point at.
  if (X509_get0_subject_key_id(ca->cert.get()) != nullptr)
    if (auto st = addExt(cert.get(), ca->cert.get(), NID_authority_key_identifier, "keyid:always"); !st)
      return Fail(st.error());
  if (auto st = addSAN(cert.get(), requestDNSNames(req->get())); !st) return Fail(st.error());
  if (X509_sign(cert.get(), ca->key.get(), nullptr) <= 0) return Fail(sslError("sign certificate"));

  auto der = toDER(i2d_X509, cert.get(), "certificate");
  if (!der) return Fail(der.error());
  // The result is a single CERTIFICATE block holding only the new certificate, without the CA.
  return pemEncode("CERTIFICATE", *der);
}

Status Store::WriteOwnPeerMaterial(std::string_view keyPEM, std::string_view certPEM) const {
  if (auto st = platform::fs::MkdirAll(Dir, 0700); !st) return st;
  // AtomicWrite: a key file that already exists with a wider mode is
  // replaced by a fresh 0600 file instead of being written in place.
  if (auto st = platform::fs::AtomicWrite(Path(kPeerKeyFile), keyPEM, 0600); !st) return st;
  return platform::fs::AtomicWrite(Path(kPeerCertFile), certPEM, 0644);
}

Result<std::string> Store::caPool() const {
  auto text = platform::fs::ReadFile(Path(kCACertFile));
  if (!text) return Fail(text.error());
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  std::string pool;
  // Every block is looked at; only certificates that parse join the set.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The loop ends at the first block that cannot be read, which includes the end of the text.
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    std::string type(name);
    std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Blocks of any other type, such as private keys, are skipped.
    if (type != "CERTIFICATE" && type != "TRUSTED CERTIFICATE" && type != "X509 CERTIFICATE") continue;
    if (!parseCert(der)) continue;
    pool += pemEncode("CERTIFICATE", der);
  }
  // Reaching the end of the text leaves an entry in OpenSSL's queue; it is dropped here.
  ERR_clear_error();
  if (pool.empty()) return Fail(kEmptyPool);
  return pool;
}

Result<std::shared_ptr<platform::http::TLSConfig>> Store::ServerTLSConfig() const {
  std::string keyPEM;
  auto certPEM = readPair(*this, &keyPEM);
  if (!certPEM) return Fail(certPEM.error());
  auto pool = caPool();
  if (!pool) return Fail(pool.error());
  // Clients must present a certificate that chains to the CA pool, over TLS 1.3 or later.
  return platform::http::TLSConfig::Server({
      .CertPEM = *certPEM,
      .KeyPEM = keyPEM,
      .ClientCAPEM = *pool,
      .RequireClientCert = true,
      .MinTLS13 = true,
  });
}

Result<std::shared_ptr<platform::http::TLSConfig>> Store::ClientTLSConfig() const {
  std::string keyPEM;
  auto certPEM = readPair(*this, &keyPEM);
  if (!certPEM) return Fail(certPEM.error());
  auto pool = caPool();
  if (!pool) return Fail(pool.error());
  // Trusts only the CA pool for the server and presents this node's certificate as its own.
  return platform::http::TLSConfig::Client({
      .CAPEM = *pool,
      .CertPEM = *certPEM,
      .KeyPEM = keyPEM,
      .MinTLS13 = true,
  });
}

Result<KeyAndCSR> NewPeerKeyAndCSR(std::string_view commonName, const std::vector<std::string>& dnsNames) {
  auto key = newEd25519();
  if (!key) return Fail(key.error());

  ReqPtr req(X509_REQ_new());
  NamePtr name(X509_NAME_new());
  if (!req || !name) return Fail(sslError("create certificate request"));
  std::string cn(commonName);
  // An empty common name leaves the request's subject empty instead of adding an empty entry.
  if (!cn.empty() && X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                                reinterpret_cast<const unsigned char*>(cn.c_str()),
                                                static_cast<int>(cn.size()), -1, 0) != 1)
    return Fail(sslError("create certificate request"));
  if (X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(req.get(), name.get()) != 1 || X509_REQ_set_pubkey(req.get(), key->get()) != 1)
    return Fail(sslError("create certificate request"));
  if (!dnsNames.empty()) {
    // The names travel as a subject-alternative-name extension request.
    X509Ptr scratch(X509_new());
    if (!scratch) return Fail(sslError("create certificate request"));
    if (auto st = addSAN(scratch.get(), dnsNames); !st)
      return Fail(st.error().WithText("create certificate request: " + st.error().Text()));
    ExtsPtr exts(sk_X509_EXTENSION_new_null());
    X509_EXTENSION* san = X509_get_ext(scratch.get(), 0);
    // Duplicated because scratch owns its extension, while the stack frees only its copy;
    // X509_REQ_add_extensions stores them as the request's extension attribute.
    if (!exts || !san || sk_X509_EXTENSION_push(exts.get(), X509_EXTENSION_dup(san)) <= 0 ||
        X509_REQ_add_extensions(req.get(), exts.get()) != 1)
      return Fail(sslError("create certificate request"));
  }
  if (X509_REQ_sign(req.get(), key->get(), nullptr) <= 0) return Fail(sslError("sign certificate request"));

  auto reqDER = toDER(i2d_X509_REQ, req.get(), "certificate request");
  if (!reqDER) return Fail(reqDER.error());
  P8Ptr p8(EVP_PKEY2PKCS8(key->get()));
  if (!p8) return Fail(sslError("marshal private key"));
  auto keyDER = toDER(i2d_PKCS8_PRIV_KEY_INFO, p8.get(), "private key");
  if (!keyDER) return Fail(keyDER.error());
  return KeyAndCSR{.KeyPEM = pemEncode("PRIVATE KEY", *keyDER),
                   .CSRPEM = pemEncode("CERTIFICATE REQUEST", *reqDER)};
}

Status writePEM(const std::string& path, mode_t mode, std::string_view blockType, std::string_view der) {
  std::string pem = pemEncode(blockType, der);
  // pemEncode signals failure only by returning an empty string, so that is checked here.
  if (pem.empty()) return Failf("encode {} PEM: {}", blockType, "encoding failed");
  // Replaced whole through a temporary file: an existing file keeps neither
  // a wider mode nor half of its old content.
  return platform::fs::AtomicWrite(path, pem, mode);
}

}  // namespace orvane::clustertls
