#pragma once
// Hashes, MACs, randomness and the text encodings used by tokens, quarantine
// blob names and key files. OpenSSL stays inside the .cpp files.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors.hpp"

namespace orvane::platform::crypto {

using Digest = std::array<uint8_t, 32>;

// The digest's bytes as a string view (valid while the digest lives).
inline std::string_view Bytes(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

Digest SHA256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);
Digest HMACSHA256(std::string_view key, std::string_view data);
// PBKDF2 with HMAC-SHA-256 (RFC 8018), one 32-byte block: the salted
// password of SCRAM-SHA-256.
Digest PBKDF2HMACSHA256(std::string_view password, std::string_view salt, int iterations);

// Incremental SHA-256 for data that does not fit in memory at once.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything added so far; the hasher then starts afresh.
  Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// n bytes from the operating system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// Equal length and equal bytes, in time that depends only on the length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);

enum class Alphabet { Std, URL };   // "+/" or "-_"
enum class Padding { With, Without };
// Whether the unused low bits of the last encoded character must be zero.
// Reject refuses encodings no encoder produces (e.g. "Zh==" for "f").
enum class TrailingBits { Reject, Ignore };

// Fails when decoding does; the text is "illegal base64 data at input byte N".
inline const ErrorKind kInvalidBase64{"illegal base64 data"};

std::string Base64Encode(std::string_view data, Alphabet alphabet, Padding padding);
// Strict decoding: with Padding::With the input must be padded to a multiple
// of four, with Padding::Without "=" is an invalid character. Characters
// outside the alphabet fail; CR and LF are skipped anywhere.
Result<std::string> Base64Decode(std::string_view text, Alphabet alphabet, Padding padding,
                                 TrailingBits trailing = TrailingBits::Reject);

}  // namespace orvane::platform::crypto
