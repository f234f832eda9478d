#include "internal/services/setup/password.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fiber/fiber.hpp"

namespace orvane::setup {

namespace {

// crypt_rn reads a C string, so a password with a NUL byte cannot be hashed
// as given; refuse it instead of hashing a prefix.
bool hashable(std::string_view password) {
  return password.size() <= kBcryptMaxPassword && password.find('\0') == std::string_view::npos;
}

Result<std::string> hashHere(std::string_view password) {
  if (password.size() > kBcryptMaxPassword) return Fail(kPasswordTooLong);
  if (!hashable(password)) return Failf("bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws them from the system source.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr)
    return Failf("bcrypt: generate salt: {}", std::strerror(errno));
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return Failf("bcrypt: hash: {}", std::strerror(errno));
  return std::string(out);
}

bool checkHere(std::string_view hash, std::string_view password) {
  if (!hash.starts_with("$2") || !hashable(password)) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password), setting(hash);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  return platform::crypto::ConstantTimeEqual(out, hash);
}

}  // namespace

// bcrypt takes a few hundred milliseconds of CPU on purpose: on a fiber it
// runs on the blocking pool.
Result<std::string> HashPassword(std::string_view password) {
  return platform::fiber::Blocking([&] { return hashHere(password); });
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  return platform::fiber::Blocking([&] { return checkHere(hash, password); });
}

}  // namespace orvane::setup
