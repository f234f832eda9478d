#pragma once
// bcrypt ("$2b$", cost 12) for the administrator's password.
#include <string>
#include <string_view>

#include "internal/platform/errors.hpp"

namespace orvane::setup {

inline constexpr int kBcryptCost = 12;
// bcrypt reads at most 72 bytes of a password; longer ones are refused
// rather than silently cut.
inline constexpr size_t kBcryptMaxPassword = 72;
inline const ErrorKind kPasswordTooLong{"bcrypt: password length exceeds 72 bytes"};

// A fresh "$2b$12$..." hash with a random salt.
Result<std::string> HashPassword(std::string_view password);
// Whether the password matches the stored hash (compared in constant time).
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace orvane::setup
