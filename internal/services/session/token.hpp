#pragma once
// The session token record: also the token's payload (compact JSON, keys in
// this order; "aud" left out when empty).
#include <cstdint>
#include <string>

#include "internal/platform/json/record.hpp"

namespace orvane::session {

struct Token {
  std::string Actor;
  std::string Aud;
  int64_t Iat = 0;  // Unix seconds
  int64_t Exp = 0;  // Unix seconds
};

inline const auto kTokenFields = platform::json::Table<Token>{"Token", {
    {"actor", &Token::Actor, ""},
    {"aud", &Token::Aud, "", platform::json::OmitEmpty},
    {"iat", &Token::Iat, ""},
    {"exp", &Token::Exp, ""},
}};
inline const auto& TableOf(const Token*) { return kTokenFields; }

}  // namespace orvane::session
