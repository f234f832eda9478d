// Session tokens under a fixed key and clock. The first byte picks the
// mode:
//   0: the rest is a token to verify;
//   1: the rest is a payload, signed here with the key, then verified;
//   2: the rest is an actor: Issue, then Verify must give it back, and the
//      token with any one character changed must be refused.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/session/signer.hpp"

namespace {

using namespace orvane;
namespace crypto = platform::crypto;

constexpr int64_t kNow = 1'700'000'000;

const session::Signer& signer() {
  static const session::Signer s{
      .Secret = std::string(session::kSecretSize, 'k'),
      .Audience = std::string(session::kAdminAudience),
      .Now = [] { return platform::Time::Unix(kNow); },
      .TTL = std::chrono::hours(24),
  };
  return s;
}

std::string b64(std::string_view s) {
  return crypto::Base64Encode(s, crypto::Alphabet::URL, crypto::Padding::Without);
}

// An accepted token is one this key signed, still valid, for this audience.
void checkAccepted(const session::Token& t) {
  FUZZ_CHECK(kNow < t.Exp);
  FUZZ_CHECK(t.Aud.empty() || t.Aud == session::kAdminAudience);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz::AsText(data + 1, size - 1);
  const auto& s = signer();

  switch (data[0] % 3) {
    case 0: {
      auto t = s.Verify(in);
      if (t) checkAccepted(*t);
      else FUZZ_CHECK(t.error().Is(session::kInvalidToken) || t.error().Is(session::kTokenExpired) ||
                      t.error().Is(session::kAudienceMismatch));
      break;
    }
    case 1: {
      const auto mac = crypto::HMACSHA256(s.Secret, in);
      const std::string token = b64(in) + "." + b64(crypto::Bytes(mac));
      auto t = s.Verify(token);
      auto decoded = platform::json::Decode<session::Token>(in);
      if (!decoded) {
        FUZZ_CHECK(!t && t.error().Is(session::kInvalidToken));
      } else if (t) {
        checkAccepted(*t);
        FUZZ_CHECK(t->Actor == decoded->Actor && t->Exp == decoded->Exp && t->Iat == decoded->Iat);
      } else {
        FUZZ_CHECK(t.error().Is(session::kTokenExpired) || t.error().Is(session::kAudienceMismatch));
      }
      // The same payload under another key is refused.
      auto other = s;
      other.Secret[0] ^= 1;
      FUZZ_CHECK(!other.Verify(token));
      break;
    }
    case 2: {
      auto issued = s.Issue(in);
      FUZZ_CHECK(issued.has_value());
      auto t = s.Verify(issued->Text);
      FUZZ_CHECK(t.has_value());
      FUZZ_CHECK(t->Iat == kNow && t->Exp == kNow + 24 * 3600);
      FUZZ_CHECK(t->Aud == session::kAdminAudience);
      // Text that is not UTF-8 is made valid on the way into JSON; valid
      // text comes back byte for byte.
      if (fuzz::IsUTF8(in)) FUZZ_CHECK(t->Actor == in);
      // A token has exactly one accepted spelling.
      std::string text = issued->Text;
      const size_t at = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % text.size();
      for (char c : std::string_view("A_-.=a0")) {
        if (text[at] == c) continue;
        std::string changed = text;
        changed[at] = c;
        FUZZ_CHECK(!s.Verify(changed));
      }
      break;
    }
  }
  return 0;
}
