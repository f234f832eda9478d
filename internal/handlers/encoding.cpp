/*
 * base64DecodeTolerant walks a table of decoders built once, and returns the output of the first
 * one that accepts the input. Text that both decoders could read is therefore always decoded with
 * the standard alphabet.
 */
#include "internal/handlers/encoding.hpp"

#include <array>
#include <functional>
#include <utility>

#include "internal/platform/crypto/crypto.hpp"

namespace orvane::handlers {

namespace {

namespace crypto = platform::crypto;
using Decoder = std::function<Result<std::string>(std::string_view)>;

// Built once; tried in this order. Like the common lenient decoders, unused
// trailing bits are ignored.
const std::array<std::pair<std::string_view, Decoder>, 2>& decoders() {
  // Being a function-local static, the table is built on first use, and the language makes that
  // initialisation thread-safe.
  static const std::array<std::pair<std::string_view, Decoder>, 2> table = {{
      {"std", [](std::string_view s) {
         return crypto::Base64Decode(s, crypto::Alphabet::Std, crypto::Padding::With,
                                     crypto::TrailingBits::Ignore);
       }},
      {"url", [](std::string_view s) {
         return crypto::Base64Decode(s, crypto::Alphabet::URL, crypto::Padding::Without,
                                     crypto::TrailingBits::Ignore);
       }},
  }};
  return table;
}

}  // namespace

Result<std::string> base64DecodeTolerant(std::string_view s) {
  for (const auto& [name, decode] : decoders()) {
    if (auto out = decode(s)) return out;
  }
  // Each decoder's own error is dropped, so the caller only ever sees kNotBase64.
  return Fail(kNotBase64);
}

}  // namespace orvane::handlers
