// `apt list --upgradable` output as the system view reads it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/apt/apt.hpp"

namespace {

using namespace orvane;

// The pattern's \s: RE2 counts no vertical tab as space.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (blank(c)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const auto pkgs = apt::ParseListUpgradable(text);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(pkgs.size() <= lines);
  for (const auto& p : pkgs) {
    // Up to the first "/" after its first character (the lazy group can
    // take a leading "/").
    FUZZ_CHECK(word(p.Name) && p.Name.find('/', 1) == std::string::npos);
    FUZZ_CHECK(word(p.Available));
    // Trimmed; "[upgradable from:  ]" leaves it empty.
    if (!p.Installed.empty()) {
      FUZZ_CHECK(!blank(p.Installed.front()) && !blank(p.Installed.back()) && p.Installed.front() != '\v' &&
                 p.Installed.back() != '\v');
    }
    FUZZ_CHECK(p.Installed.find(']') == std::string::npos && p.Installed.find('\n') == std::string::npos);
    FUZZ_CHECK(p.RebootRequired == apt::rebootRequired(p.Name));
    FUZZ_CHECK(text.find(p.Name) != std::string_view::npos);
  }
  FUZZ_CHECK(platform::json::Parse(platform::json::Encode(pkgs)).has_value());
  return 0;
}
