#pragma once
// The header section of a held message, read from its blob file for the
// administrator's view: fields in file order, each unfolded.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"

namespace orvane::quarantine {

namespace json = platform::json;

// At most this much of a blob file is read for its header section.
inline constexpr size_t kMaxHeaderBytes = size_t{256} << 10;

struct HeaderField {
  std::string Name;   // as written, without trailing blanks
  std::string Value;  // unfolded (each line break before a blank removed), outer blanks trimmed
};

inline const auto kHeaderFieldFields = json::Table<HeaderField>{"HeaderField", {
    {"name", &HeaderField::Name},
    {"value", &HeaderField::Value},
}};
inline const auto& TableOf(const HeaderField*) { return kHeaderFieldFields; }

struct HeaderSection {
  std::vector<HeaderField> Fields;
  // The limit came before the end of the section; fields after it are missing.
  bool Truncated = false;
};

// Parses the header section at the start of text. Lines end in LF or CR LF.
// The section ends at the first empty line, at the end of text, or at a line
// that is no field (no colon, or a name outside printable ASCII), as it does
// for mail readers; an mbox "From " line in front is skipped, and so is a
// continuation line with no field before it. complete: text is the whole
// message; otherwise a last line without its line break is left out and, when
// the section did not end, Truncated is set.
HeaderSection ParseHeaderSection(std::string_view text, bool complete);

// Reads at most maxBytes from the start of the file at path and parses the
// header section there. Errors: "open <path>: <reason>", "read <path>:
// <reason>".
Result<HeaderSection> ReadHeaderSection(const std::string& path, size_t maxBytes = kMaxHeaderBytes);

}  // namespace orvane::quarantine
