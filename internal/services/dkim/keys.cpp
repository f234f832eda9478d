// Ed25519 key material, selector syntax and key files.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "internal/platform/fs/fs.hpp"
#include "internal/services/dkim/dkim.hpp"

namespace orvane::dkim {

namespace fs = platform::fs;

namespace {

constexpr std::string_view kTXTPrefix = "v=DKIM1; k=ed25519; p=";

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The raw 32-byte public key as the TXT value.
Result<std::string> txtOf(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw)
    return Failf("read ed25519 public key");
  unsigned char b64[4 * ((sizeof raw + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, raw, static_cast<int>(len));
  return std::string(kTXTPrefix) + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// The DER prefix of an RFC 8410 PKCS#8 Ed25519 key without attributes or
// public key: SEQUENCE, version 0, AlgorithmIdentifier 1.3.101.112, then an
// OCTET STRING wrapping the 32-byte seed.
constexpr unsigned char kEd25519PKCS8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// The seed of a PEM block in exactly the form GenerateKeyPair writes. The
// general PEM decoder of OpenSSL 3 costs milliseconds per key, which adds
// up over every key on every Generate; other forms still go through it.
bool fastSeed(std::string_view pem, unsigned char seed[32]) {
  constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----\n";
  constexpr std::string_view kEnd = "\n-----END PRIVATE KEY-----";
  if (!pem.starts_with(kBegin)) return false;
  pem.remove_prefix(kBegin.size());
  if (pem.find(kEnd) != 64) return false;  // 48 bytes of DER are one 64-character line
  unsigned char der[49];
  if (EVP_DecodeBlock(der, reinterpret_cast<const unsigned char*>(pem.data()), 64) != 48) return false;
  const bool ok = std::memcmp(der, kEd25519PKCS8Prefix, sizeof kEd25519PKCS8Prefix) == 0;
  if (ok) std::memcpy(seed, der + sizeof kEd25519PKCS8Prefix, 32);
  OPENSSL_cleanse(der, sizeof der);
  return ok;
}

// The Ed25519 key of a PEM text; null when it is none.
PKey ed25519FromPEM(std::string_view pem) {
  unsigned char seed[32];
  if (fastSeed(pem, seed)) {
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    OPENSSL_cleanse(seed, sizeof seed);
    return key;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

// Writes a private key file: created 0640, and an existing file narrowed to
// 0640 before the key goes in, so the key is never readable by others. Group
// read is for Rspamd, which signs as its own user: the installed key folder
// belongs to Rspamd's group with the set-group-ID bit, so new key files take
// that group; a folder of the service account's own group exposes nothing. The
// file is overwritten in place and then cut to length rather than truncated
// first: ext4 flushes files that are truncated to zero and rewritten, which
// costs milliseconds per key on every Generate.
Status writePrivate(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return Fail(fs::PathError("open", path, errno));
  auto fail = [&](std::string_view op) {
    const int e = errno;
    ::close(fd);
    return Fail(fs::PathError(op, path, e));
  };
  if (::fchmod(fd, 0640) != 0) return fail("chmod");
  off_t off = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
    off += n;
  }
  if (::ftruncate(fd, off) != 0) return fail("truncate");
  if (::close(fd) != 0) return Fail(fs::PathError("close", path, errno));
  return Ok();
}

bool labelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

Result<KeyPair> GenerateKeyPair() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return Failf("init ed25519 key generation");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return Failf("generate ed25519 key");
  PKey key(raw);

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // PKCS#8 PrivateKeyInfo (RFC 8410), unencrypted: "BEGIN PRIVATE KEY".
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Failf("encode ed25519 private key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  KeyPair kp;
  kp.PrivateKeyPEM.assign(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  auto txt = txtOf(key.get());
  if (!txt) return Fail(txt.error());
  kp.PublicKeyTXT = std::move(*txt);
  return kp;
}

Result<std::string> PublicTXTFromPrivatePEM(std::string_view pem) {
  PKey key = ed25519FromPEM(pem);
  if (!key) return Failf("read private key: not an ed25519 PEM private key");
  return txtOf(key.get());
}

Result<std::string> RspamdKeyFromPEM(std::string_view pem) {
  PKey key = ed25519FromPEM(pem);
  if (!key) return Failf("read private key: not an ed25519 PEM private key");
  // seed || public key, the 64-byte secret-key form Rspamd loads.
  unsigned char raw[64];
  size_t seedLen = 32, pubLen = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), raw, &seedLen) != 1 || seedLen != 32 ||
      EVP_PKEY_get_raw_public_key(key.get(), raw + 32, &pubLen) != 1 || pubLen != 32)
    return Failf("read private key: raw ed25519 key");
  unsigned char b64[4 * ((sizeof raw + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, raw, static_cast<int>(sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  std::string out(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  OPENSSL_cleanse(b64, sizeof b64);
  out += '\n';
  return out;
}

Status ValidateSelector(std::string_view s) {
  if (s.empty()) return Fail(Error(kInvalidSelector, "selector is empty"));
  auto bad = [&] { return Fail(Error(kInvalidSelector, "invalid selector: " + Quote(s))); };
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return bad();
    for (char c : label) {
      if (!labelChar(c)) return bad();
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Ok();
}

std::string KeyFilePath(std::string_view dir, const Key& k) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += k.DomainName;
  p += '.';
  p += k.Selector;
  p += ".key";
  return p;
}

Result<std::vector<std::string>> WriteKeyFiles(std::string_view dir, const std::vector<Key>& keys) {
  const std::string d(dir);
  if (auto st = fs::MkdirAll(d, 0750); !st) return Fail(st.error());
  std::vector<std::string> written;
  for (const auto& k : keys) {
    if (k.DomainName.empty()) continue;
    // Names come from the database; a name that could leave the folder is
    // refused rather than written somewhere else.
    if (k.DomainName.find('/') != std::string::npos || !ValidateSelector(k.Selector))
      return Failf("key file for {} selector {}: unsafe name", Quote(k.DomainName), Quote(k.Selector));
    const std::string path = KeyFilePath(d, k);
    auto text = RspamdKeyFromPEM(k.PrivateKeyPEM);
    if (!text) return Fail(text.error().Wrapf("key {}", k.ID));
    auto st = writePrivate(path, *text);
    OPENSSL_cleanse(text->data(), text->size());
    if (!st) return Fail(st.error());
    written.push_back(path);
  }
  return written;
}

}  // namespace orvane::dkim
