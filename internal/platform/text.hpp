#pragma once
// Small text helpers shared across packages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);

// Removes blanks and tabs at both ends: the optional white space of header
// and parameter syntax (HTTP, MIME), which never includes line ends.
std::string_view TrimBlanks(std::string_view s);

// ASCII letters to lower case; every other byte unchanged.
std::string LowerASCII(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without case;
// every other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The value (0..15) of a hexadecimal digit of either case; -1 for any other
// byte.
int HexDigitValue(char c);

// Whether s holds an ASCII control character (below 0x20, or DEL): such a
// byte could end a line, a field or a string of a generated file.
bool HasControl(std::string_view s);
// HasControl, or a blank: for values that land where a format splits on
// white space (a map's key or value, an item of a list).
bool HasSpaceOrControl(std::string_view s);

// Length (1..4) of the well-formed UTF-8 sequence at s[i], with its code
// point in cp; 0 when the bytes there are not valid UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp);

}  // namespace orvane
