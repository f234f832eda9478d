/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA-256 and PBKDF2, reads randomness with getrandom, and does
 * hex and base64 by hand. The digest functions fill a fixed 32-byte array and abort through must
 * when OpenSSL fails. Sha256Hasher keeps one EVP context in its Impl, reset by each Final.
 * Base64Decode runs a fast loop over whole four-character groups, then a careful per-character
 * loop for newlines, padding and the short last group.
 */
#include "internal/platform/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane::platform::crypto {

namespace {

// SHA-256 through OpenSSL fails only when memory runs out; nothing sensible
// can continue from there.
void must(bool ok, const char* what) {
  // Aborting rather than returning lets every digest function return a plain Digest with no error
  // path.
  if (!ok) {
    std::fprintf(stderr, "orvane: %s failed\n", what);
    std::abort();
  }
}

}  // namespace

Digest SHA256(std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  // A reported length other than 32 also aborts, so out is never returned partly filled.
  must(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 &&
           len == out.size(),
       "EVP_Digest");
  return out;
}

std::string SHA256Hex(std::string_view data) { return HexEncode(Bytes(SHA256(data))); }

Digest HMACSHA256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  // HMAC() takes a null key pointer as "no key"; an empty key must still be
  // a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  must(HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
            &len) != nullptr &&
           len == out.size(),
       "HMAC");
  return out;
}

Digest PBKDF2HMACSHA256(std::string_view password, std::string_view salt, int iterations) {
  Digest out{};
  must(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                         iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1,
       "PKCS5_PBKDF2_HMAC");
  return out;
}

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() {
    ctx = EVP_MD_CTX_new();
    must(ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1,
         "EVP_DigestInit_ex");
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) {
  must(EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) == 1, "EVP_DigestUpdate");
}

Digest Sha256Hasher::Final() {
  Digest out{};
  unsigned int len = 0;
  must(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) == 1 && len == out.size(),
       "EVP_DigestFinal_ex");
  // Re-initialising after finalising lets the next Update start a new digest from empty input.
  must(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) == 1, "EVP_DigestInit_ex");
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop resumes at got; EINTR retries, and
  // any other error fails with strerror's text. An n of 0 returns an empty string without any
  // call.
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Failf("read random: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without calling CRYPTO_memcmp, so their data pointers are never
  // passed on.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // High nibble first: byte 0xA5 becomes "a5".
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Base64. OpenSSL's coder knows neither the URL alphabet nor unpadded input,
// so this is ours. Decoding follows RFC 4648 and names the offset of the
// first bad byte ("illegal base64 data at input byte N"), the wording API
// clients already see in error answers.
// ---------------------------------------------------------------------------

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct DecodeMap {
  uint8_t v[256];
  // Every byte starts as 0xFF, meaning not in the alphabet; alphabet characters then get 0..63, so
  // a value with either of the top two bits set marks a bad byte.
  constexpr explicit DecodeMap(const char* alphabet) : v{} {
    for (auto& x : v) x = 0xFF;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
};

constexpr DecodeMap kStdMap(kStd);
constexpr DecodeMap kURLMap(kURL);

Error corrupt(size_t at) {
  return Error(kInvalidBase64, fmt::format("illegal base64 data at input byte {}", at));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data, Alphabet alphabet, Padding padding) {
  const char* abc = alphabet == Alphabet::Std ? kStd : kURL;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(abc[v >> 18 & 0x3F]);
    out.push_back(abc[v >> 12 & 0x3F]);
    out.push_back(abc[v >> 6 & 0x3F]);
    out.push_back(abc[v & 0x3F]);
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The short tail is shifted as if it were a whole group: one byte yields two characters, two
  // bytes yield three. E.g. "f" (0x66) gives v = 0x660000 and indices 25 and 32, so "Zg", plus
  // "==" when padded.
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out.push_back(abc[v >> 18 & 0x3F]);
  out.push_back(abc[v >> 12 & 0x3F]);
  if (rest == 2) out.push_back(abc[v >> 6 & 0x3F]);
  if (padding == Padding::With) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Result<std::string> Base64Decode(std::string_view src, Alphabet alphabet, Padding padding,
                                 TrailingBits trailing) {
  const DecodeMap& map = alphabet == Alphabet::Std ? kStdMap : kURLMap;
  const bool padded = padding == Padding::With;
  const bool strict = trailing == TrailingBits::Reject;
  std::string out;
  size_t si = 0;
  // Whole quanta of four alphabet characters, three bytes each, as long as
  // they last: the bulk of a large input. Newlines, padding and the last
  // partial quantum go through the careful loop below.
  {
    // Sized for the most the fast loop can write and cut back afterwards; the reserve then leaves
    // room for the remaining groups plus one partial group, so the careful loop's push_backs do
    // not reallocate.
    out.resize(src.size() / 4 * 3);
    char* d = out.data();
    const auto* s = reinterpret_cast<const unsigned char*>(src.data());
    while (si + 4 <= src.size()) {
      uint8_t a = map.v[s[si]], b = map.v[s[si + 1]], c = map.v[s[si + 2]], e = map.v[s[si + 3]];
      if (((a | b | c | e) & 0xC0) != 0) break;  // 0xFF: not in the alphabet
      *d++ = static_cast<char>(a << 2 | b >> 4);
      *d++ = static_cast<char>(b << 4 | c >> 2);
      *d++ = static_cast<char>(c << 6 | e);
      si += 4;
    }
    out.resize(static_cast<size_t>(d - out.data()));
    out.reserve(out.size() + (src.size() - si) / 4 * 3 + 3);
  }

  while (si < src.size()) {
    // One quantum: up to four alphabet characters, skipping CR/LF.
    uint8_t q[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool garbageAfterPad = false;
    size_t garbageAt = 0;
    // j counts alphabet characters in this quantum; a skipped newline undoes its increment, so CR
    // and LF may appear anywhere.
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;  // only newlines were left
        // One leftover character holds only six bits, less than a byte, so it fails in both modes;
        // with padding, any short final quantum fails.
        if (j == 1 || padded) return Fail(corrupt(si - static_cast<size_t>(j)));
        dlen = j;
        break;
      }
      char in = src[si++];
      uint8_t v = map.v[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        q[j] = v;
        continue;
      }
      if (isNewline(in)) {
        --j;
        continue;
      }
      // Any byte outside the alphabet that is not a newline fails at its own offset, including "="
      // when no padding is expected.
      if (!padded || in != '=') return Fail(corrupt(si - 1));
      // Padding: must come after at least two characters and close the input.
      if (j < 2) return Fail(corrupt(si - 1));
      // After two characters a second "=" must follow, with only newlines in between; after three
      // characters, one "=" is enough.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return Fail(corrupt(src.size()));
        if (src[si] != '=') return Fail(corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      // Text after the padding is an error, but it is reported only after this quantum's
      // trailing-bit checks, whose error takes precedence.
      if (si < src.size()) {
        garbageAfterPad = true;
        garbageAt = si;
      }
      dlen = j;
      break;
    }

    uint32_t val = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    char b0 = static_cast<char>(val >> 16), b1 = static_cast<char>(val >> 8),
         b2 = static_cast<char>(val);
    // dlen is the number of characters read: four give three bytes, three give two, two give one.
    // E.g. unpadded "QUJDRA": "QUJD" goes through the fast loop as "ABC", then "RA" leaves dlen 2
    // and adds "D".
    switch (dlen) {
      case 4:
        out.push_back(b0);
        out.push_back(b1);
        out.push_back(b2);
        break;
      case 3:
        if (strict && b2 != 0) return Fail(corrupt(si - 1));
        out.push_back(b0);
        out.push_back(b1);
        break;
      case 2:
        // Under Reject, the bits below the last whole byte must be zero, so "Zh==" fails: h (33)
        // leaves b1 = 0x10, while "Zg==" leaves 0.
        if (strict && (b1 != 0 || b2 != 0)) return Fail(corrupt(si - 2));
        out.push_back(b0);
        break;
    }
    if (garbageAfterPad) return Fail(corrupt(garbageAt));
  }
  return out;
}

}  // namespace orvane::platform::crypto
