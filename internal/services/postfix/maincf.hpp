#pragma once
// The handful of main.cf parameters that follow the global mail
// configuration. They are applied one by one through postconf, so every
// other line of the administrator's main.cf stays as it is.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors.hpp"

namespace orvane::mailconfig {
struct Config;
}

namespace orvane::postfix {

// Parameter name → wanted value; iterated in ascending name order.
using MainCfParamMap = std::map<std::string, std::string>;

// The parameters derived from cfg. A parameter whose source field is empty,
// zero or unknown is absent, so main.cf keeps whatever it has for it. A null
// cfg gives no parameters.
MainCfParamMap MainCfParams(const mailconfig::Config* cfg);
inline MainCfParamMap MainCfParams(const mailconfig::Config& cfg) { return MainCfParams(&cfg); }

// What ApplyMainCf did. On an error, Changed still lists the parameters
// written before it (they stay written) and nothing was reloaded.
struct MainCfApply {
  std::vector<std::string> Changed;  // names written, ascending; empty when none
  bool Reloaded = false;             // Postfix reloaded successfully after the writes
  std::optional<Error> Err;          // "postconf get <name>: ..." / "postconf set <name>: ..."
};

}  // namespace orvane::postfix
