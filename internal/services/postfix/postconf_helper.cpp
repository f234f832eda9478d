/*
 * Checks the helper's name=value arguments against the fixed list of main.cf parameters before any
 * of them is applied.
 */
#include "internal/services/postfix/postconf_helper.hpp"

#include <algorithm>

#include "internal/platform/text.hpp"

namespace orvane::postfix {

bool IsMainCfParam(std::string_view name) {
  // A linear scan of the fixed name list that needs an exact, case-sensitive match.
  return std::find(kMainCfParamNames.begin(), kMainCfParamNames.end(), name) != kMainCfParamNames.end();
}

Status CheckPostconfArgs(std::span<const std::string> args) {
  if (args.empty()) return Fail(Error("no parameters given"));
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const size_t eq = a.find('=');
    // eq == 0 rejects an empty name such as "=x". The split happens at the first '=', so a value
    // may itself contain '='.
    if (eq == std::string_view::npos || eq == 0) {
      return Failf("argument {} is not name=value: {}", i + 1, Quote(a));
    }
    const std::string_view name = a.substr(0, eq), value = a.substr(eq + 1);
    if (!IsMainCfParam(name)) {
      return Failf("{} is not a parameter the mail configuration sets", Quote(name));
    }
    // A line break would start a parameter of its own in main.cf.
    if (HasControl(value)) return Failf("the value of {} holds a control character", name);
  }
  return Ok();
}

}  // namespace orvane::postfix
