#pragma once
// The Postfix generator. From the domain registry it renders two lookup
// files into Dir:
//   relay_domains  one active domain name per line (not compiled)
//   transport      "<name>\t<relay_host>" per active domain, ":" for an
//                  empty relay host; compiled with postmap
// Files are written only when they changed apart from their time-stamp line,
// and Postfix is reloaded ("sudo -n postfix reload") when one was written.
// ApplyMainCf (maincf.cpp) brings a few main.cf parameters in line with the
// global mail configuration.
//
// A Generator is built once and shared: its operations only read its fields,
// so concurrent runs are safe (whole files are written; the last writer wins).
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/timefmt/time.hpp"
#include "internal/services/domains/domain.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/postfix/maincf.hpp"
#include "internal/services/postfix/postconf_helper.hpp"

namespace orvane::mailconfig {
struct Config;
}

namespace orvane::postfix {

inline constexpr std::string_view kRelayDomainsFile = "relay_domains";
inline constexpr std::string_view kTransportFile = "transport";
inline constexpr mode_t kDirMode = 0750;
inline constexpr mode_t kFileMode = 0640;

// The two header lines every generated Postfix file starts with; the time is
// UTC in whole seconds ("2025-01-31T08:00:00Z").
std::string FileHeader(platform::Time at);

// {"relay_domains": ..., "transport": ...}, headers included. Only active
// domains appear, ordered by name byte for byte.
std::map<std::string, std::string> Render(const std::vector<domains::Domain>& ds, platform::Time at);
inline std::map<std::string, std::string> Render(const std::vector<domains::Domain>& ds) {
  return Render(ds, platform::Time::Now());
}

// One generation run.
struct Result {
  std::string Dir;
  std::map<std::string, std::string> Files;  // both rendered files, by name
  std::vector<std::string> Touched;          // files written, ascending; empty when none
  bool Reloaded = false;                     // Postfix reloaded successfully in this run
};

struct Generator {
  std::string Dir = "/etc/orvane/postfix.d";
  std::shared_ptr<domains::Repo> Repo;
  std::string PostmapBinary = "postmap";
  std::string PostfixBinary = "postfix";
  bool ReloadOnWrite = true;
  // How ApplyMainCf writes a parameter: "postconf -e name=value" itself
  // (false: running as root, in tests and development), or
  // "sudo -n <PostconfHelper> name=value" (true: the service account, which
  // cannot write /etc/postfix; orvane-api sets it when not root).
  bool PostconfThroughHelper = false;
  std::string PostconfHelper = std::string(kPostconfHelperPath);

  // Lists the domains, renders, writes what changed, compiles the transport
  // map when it was written and reloads when anything was. Errors:
  // "list domains: ...", file errors as they are, "postmap <path>: ... (...)";
  // an active domain whose name or relay_host holds white space or a control
  // character ends the run before anything is written.
  // A failed reload is logged and leaves Reloaded false.
  orvane::Result<Result> Generate(const Context& ctx) const;

  // Writes the parameters of MainCfParams(cfg) whose current value (as
  // "postconf -h" shows it) differs, in name order, then reloads when any
  // was written. A null cfg does nothing.
  MainCfApply ApplyMainCf(const Context& ctx, const mailconfig::Config* cfg) const;
  MainCfApply ApplyMainCf(const Context& ctx, const mailconfig::Config& cfg) const {
    return ApplyMainCf(ctx, &cfg);
  }

  // "sudo -n <PostfixBinary> reload"; "postfix reload: <err> (<stderr>)".
  Status Reload(const Context& ctx) const;

  // postconf from the same place as PostmapBinary when that ends in
  // "postmap", else "postconf" from PATH.
  std::string PostconfBinary() const;
};

}  // namespace orvane::postfix
