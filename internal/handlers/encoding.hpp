#pragma once
// Tolerant base64 for bodies handed in by outside components: standard
// alphabet with padding first, then URL-safe without padding.
#include <string>
#include <string_view>

#include "internal/platform/errors.hpp"

namespace orvane::handlers {

inline const ErrorKind kNotBase64{"not base64"};

// The first decoder that accepts the text wins; "not base64" when none does.
Result<std::string> base64DecodeTolerant(std::string_view s);

}  // namespace orvane::handlers
