/*
 * Checks the crypto helpers against fixed expected values: one-shot and streaming SHA-256,
 * HMAC-SHA256, random bytes, a constant-time comparison, lower-case hex, and base64 in two
 * alphabets with and without padding. Digests are compared directly or as hex, with Bytes applied
 * before HexEncode. The base64 tests fix which malformed inputs are refused and the exact error
 * text, including the input offset each refusal reports.
 */
#include "internal/platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvane::platform::crypto {
namespace {

// Turns a hex string into raw bytes, two digits per byte; for example "0a1b" yields 0x0a then
// 0x1b. The loop needs i + 1 < size, so an odd final digit is dropped. A pair that does not start
// with a hex digit makes std::stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Each input goes through SHA256Hex and also through HexEncode of the raw SHA256 digest, so the
// two paths must agree. The cases cover empty input, several lengths, a million bytes, and the
// byte values 0x00 and 0xff.
TEST(SHA256, KnownAnswers) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters of the input are printed on failure, which keeps the
    // million-byte case readable.
    EXPECT_EQ(SHA256Hex(c.in), c.hex) << c.in.substr(0, 20);
    EXPECT_EQ(HexEncode(Bytes(SHA256(c.in))), c.hex);
  }
}

TEST(SHA256, StreamingMatchesOneShotAndRestartsAfterFinal) {
  std::string data;
  // Casting i * 7 to char wraps modulo 256, and 7 shares no factor with 256, so the data runs
  // through every byte value.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
  Sha256Hasher h;
  // Uneven chunks across the 64-byte block boundary.
  for (size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 % 1021 + 1)
    h.Update(std::string_view(data).substr(off, step));
  EXPECT_EQ(h.Final(), SHA256(data));
  // After Final the hasher starts again from nothing.
  h.Update("abc");
  EXPECT_EQ(HexEncode(Bytes(h.Final())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A Final with nothing fed since the previous Final equals the digest of the empty string.
  EXPECT_EQ(h.Final(), SHA256(""));
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated MAC).
TEST(HMACSHA256, RFC4231) {
  // Each case holds a key, a message and the expected MAC in lower-case hex. Two keys are 131
  // bytes, longer than the 64-byte block, so those cases exercise the path where the key itself is
  // hashed.
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // The MAC is compared as hex so that a mismatch prints readably.
  for (const auto& c : cases) EXPECT_EQ(HexEncode(Bytes(HMACSHA256(c.key, c.data))), c.mac);
}

// A zero-length key and a zero-length message must still give a full 32-byte MAC through the key
// padding and both hash passes.
TEST(HMACSHA256, EmptyKeyAndData) {
  // Checked against `openssl dgst -sha256 -hmac ''`.
  EXPECT_EQ(HexEncode(Bytes(HMACSHA256("", ""))),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(RandomBytes, LengthAndVariety) {
  // A zero-length request succeeds and yields an empty string.
  EXPECT_EQ(RandomBytes(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = RandomBytes(32);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 32u);
    seen.insert(*r);
  }
  // Eight 32-byte draws must all differ; with 256 random bits each, a repeat from real random
  // output is practically impossible.
  EXPECT_EQ(seen.size(), 8u);
  // A large request is filled completely, not only the first chunk.
  auto big = RandomBytes(1 << 20);
  ASSERT_TRUE(big.has_value());
  // Sixty-four zero bytes by chance has negligible odds, so comparing the tail with zeros shows
  // whether the end of the buffer was written.
  EXPECT_NE(big->substr(big->size() - 64), std::string(64, '\0'));
}

// The explicit lengths keep the embedded NULs inside the strings, so the comparison has to use the
// full length rather than stop at the first NUL. Any difference in length or in a single byte
// compares false.
TEST(ConstantTimeEqual, Cases) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(HexEncode, LowerCase) {
  EXPECT_EQ(HexEncode(""), "");
  // Each byte becomes two lower-case digits, with a leading zero below 0x10.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

// RFC 4648 section 10 vectors plus bytes that differ between the alphabets.
TEST(Base64, EncodeTable) {
  // Each input is given with its four encodings. For example, one byte "f" is 8 bits and fills two
  // 6-bit characters, followed by two '=' in padded mode and nothing in raw mode. The two rows
  // made of 0xfb, 0xff and 0xbf bytes produce the only characters where the alphabets differ.
  struct Case {
    std::string in, stdPad, stdRaw, urlPad, urlRaw;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA", "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    // Encoding is checked in all four alphabet and padding combinations.
    EXPECT_EQ(Base64Encode(c.in, Alphabet::Std, Padding::With), c.stdPad);
    EXPECT_EQ(Base64Encode(c.in, Alphabet::Std, Padding::Without), c.stdRaw);
    EXPECT_EQ(Base64Encode(c.in, Alphabet::URL, Padding::With), c.urlPad);
    EXPECT_EQ(Base64Encode(c.in, Alphabet::URL, Padding::Without), c.urlRaw);
    // And back again in every mode.
    EXPECT_EQ(Base64Decode(c.stdPad, Alphabet::Std, Padding::With).value(), c.in);
    EXPECT_EQ(Base64Decode(c.stdRaw, Alphabet::Std, Padding::Without).value(), c.in);
    EXPECT_EQ(Base64Decode(c.urlPad, Alphabet::URL, Padding::With).value(), c.in);
    EXPECT_EQ(Base64Decode(c.urlRaw, Alphabet::URL, Padding::Without).value(), c.in);
  }
}

TEST(Base64, RoundTripAllLengths) {
  std::string data;
  // Lengths 0 to 69 cover every remainder modulo 3 many times over and span many whole 3-byte
  // groups.
  for (int n = 0; n < 70; ++n) {
    for (auto a : {Alphabet::Std, Alphabet::URL})
      for (auto p : {Padding::With, Padding::Without}) {
        auto enc = Base64Encode(data, a, p);
        EXPECT_EQ(Base64Decode(enc, a, p).value(), data) << n;
      }
    // The byte is appended after the checks, so the first round tests the empty string. Varying n
    // * 37 + 11 keeps the bytes from repeating in a short cycle.
    data.push_back(static_cast<char>(n * 37 + 11));
  }
}

// Carriage returns and newlines are skipped anywhere, even between the two '=' of the padding, and
// input made only of them decodes to nothing.
TEST(Base64, DecodeAccepted) {
  struct Case {
    std::string in;
    Alphabet a;
    Padding p;
    std::string want;
  } cases[] = {
      {"Zm9v\r\nYmFy\n", Alphabet::Std, Padding::With, "foobar"},
      {"\nZ\rg=\n=\n", Alphabet::Std, Padding::With, "f"},
      {"Zm9vYg\n", Alphabet::URL, Padding::Without, "foob"},
      {"\r\n", Alphabet::Std, Padding::With, ""},
      // Long runs of whole quanta, broken by a newline and ended by padding.
      {"Zm9vYmFyZm9vYmFy\nZm9vYmE=", Alphabet::Std, Padding::With, "foobarfoobarfooba"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.a, c.p);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

// Every refusal must carry kInvalidBase64 and name a byte offset. For example, in "Zm9v!" the
// first group decodes and the '!' at index 4 is reported. An incomplete group can report where the
// group starts, as "Zm9vY" does with 4, or where the input ends, as "Zg=" does with 3.
TEST(Base64, DecodeRejected) {
  struct Case {
    std::string in;
    Alphabet a;
    Padding p;
    size_t at;  // reported offset
  } cases[] = {
      {"Zg", Alphabet::Std, Padding::With, 0},          // padding missing
      {"Zg=", Alphabet::Std, Padding::With, 3},         // padding incomplete
      {"Zm9vY", Alphabet::Std, Padding::With, 4},       // one character left over
      {"Zm9vYmFyZm9vYmFy!AAA", Alphabet::Std, Padding::With, 16},  // after whole quanta
      {"Z===", Alphabet::Std, Padding::With, 1},        // padding too early
      {"=", Alphabet::Std, Padding::With, 0},
      {"Zg==Zg==", Alphabet::Std, Padding::With, 4},    // data after padding
      {"Zm8=v", Alphabet::Std, Padding::With, 4},
      {"Zm9v!", Alphabet::Std, Padding::With, 4},       // outside the alphabet
      {"Zm 9v", Alphabet::Std, Padding::With, 2},       // blanks are not skipped
      {"-_8=", Alphabet::Std, Padding::With, 0},        // URL characters in std
      {"+/8", Alphabet::URL, Padding::Without, 0},      // std characters in URL
      {"Zg==", Alphabet::URL, Padding::Without, 2},     // padding where none is allowed
      {"Zm9vYg=", Alphabet::URL, Padding::Without, 6},
      {"Z", Alphabet::URL, Padding::Without, 0},        // a single character is no byte
      {"Zm9vY", Alphabet::URL, Padding::Without, 4},
      {"Zh==", Alphabet::Std, Padding::With, 2},        // non-zero trailing bits
      {"Zm9=", Alphabet::Std, Padding::With, 3},
      {"Zh", Alphabet::URL, Padding::Without, 0},
      {"Zm9", Alphabet::URL, Padding::Without, 2},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.a, c.p);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_TRUE(r.error().Is(kInvalidBase64));
    // The message is fixed text followed by the offset in decimal.
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(c.at))
        << c.in;
  }
}

TEST(Base64, TrailingBitsCanBeIgnored) {
  // TrailingBits::Ignore accepts non-zero unused bits in the last character. In "Zh==", 'h'
  // differs from the 'g' of "Zg==" only in the bits beyond the 8 that make up "f", and strict mode
  // refuses them.
  EXPECT_EQ(Base64Decode("Zh==", Alphabet::Std, Padding::With, TrailingBits::Ignore).value(), "f");
  EXPECT_EQ(Base64Decode("Zm9", Alphabet::URL, Padding::Without, TrailingBits::Ignore).value(),
            "fo");
  // Everything else stays strict.
  EXPECT_FALSE(Base64Decode("Zh=", Alphabet::Std, Padding::With, TrailingBits::Ignore));
}

}  // namespace
}  // namespace orvane::platform::crypto
