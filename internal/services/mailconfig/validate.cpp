/*
 * Rejects text that would break main.cf. It checks six strings for control characters, then checks
 * the shape of tls_min_version, and returns the first failure as kInvalid.
 */
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/text.hpp"
#include "internal/services/mailconfig/config.hpp"

namespace orvane::mailconfig {

Status Validate(const Config& c) {
  const std::pair<std::string_view, const std::string*> mainCf[] = {
      {"hostname", &c.Hostname},           {"listen_address", &c.ListenAddress},
      {"my_networks", &c.MyNetworks},      {"tls_min_version", &c.TLSMinVersion},
      {"tls_cert_path", &c.TLSCertPath},   {"tls_key_path", &c.TLSKeyPath},
  };
  for (const auto& [key, value] : mainCf) {
    if (HasControl(*value)) {
      return Fail(Error(kInvalid, "invalid mail config: " + std::string(key) + " must not contain control characters"));
    }
  }
  // Runs after the loop, so a control character in tls_min_version gets the loop's message.
  // "TLSv1.2" passes, and "TLSv1.2 TLSv1.3" fails on the blank.
  if (HasSpaceOrControl(c.TLSMinVersion) || c.TLSMinVersion.find_first_of(",:") != std::string::npos) {
    return Fail(Error(kInvalid, "invalid mail config: tls_min_version must be one protocol name, such as TLSv1.2"));
  }
  return Ok();
}

}  // namespace orvane::mailconfig
