/*
 * Derives a handful of main.cf parameters from the mail configuration and applies them through
 * postconf. MainCfParams maps the set config fields to parameter names. ApplyMainCf first refuses
 * the whole set if any value holds a control character. It then reads each current value with
 * "postconf -h" and writes only the differing ones, either through "postconf -e" or through the
 * sudo helper. Writing stops at the first error, and earlier writes stay. Postfix is reloaded once
 * at the end when something changed and ReloadOnWrite is set.
 */
#include "internal/services/postfix/maincf.hpp"
#include "internal/platform/text.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/exec/exec.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/postfix/generator.hpp"

namespace orvane::postfix {

namespace exec = platform::exec;
namespace log = platform::log;

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// "10.0.0.0/8, 192.168.0.0/16\t127.0.0.0/8" -> "10.0.0.0/8 192.168.0.0/16 127.0.0.0/8"
std::string joinNetworks(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto isSep = [](char c) { return c == ',' || kSpace.find(c) != std::string_view::npos; };
    while (i < in.size() && isSep(in[i])) ++i;
    size_t start = i;
    while (i < in.size() && !isSep(in[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(in.substr(start, i - start));
    }
  }
  return out;
}

// postconf -h <name>: the value as main.cf (or the default) has it.
orvane::Result<std::string> postconfGet(const Context& ctx, const std::string& postconf,
                                const std::string& name) {
  auto r = exec::Run(ctx, {.Path = postconf, .Args = {"-h", name}});
  if (!r) return Fail(r.error().WithStderr());
  std::string v = std::move(r->Stdout);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// postconf -e <name>=<value> as root, or the same through the root helper
// the sudo rule allows: main.cf is not the service account's to write.
Status postconfSet(const Context& ctx, const Generator& gen, const std::string& postconf,
                   const std::string& name, const std::string& value) {
  // "name=value" travels as a single argv element, so spaces in the value, such as a network list,
  // need no quoting.
  const std::string arg = name + "=" + value;
  exec::Command cmd{.Path = postconf, .Args = {"-e", arg}};
  // The helper receives only "name=value", without "-e".
  if (gen.PostconfThroughHelper) cmd = {.Path = "sudo", .Args = {"-n", gen.PostconfHelper, arg}};
  auto r = exec::Run(ctx, cmd);
  if (!r) return Fail(r.error().WithStderr());
  return Ok();
}

}  // namespace

MainCfParamMap MainCfParams(const mailconfig::Config* cfg) {
  MainCfParamMap p;
  if (cfg == nullptr) return p;
  const auto& c = *cfg;
  if (!c.Hostname.empty()) p["myhostname"] = c.Hostname;
  if (!c.ListenAddress.empty()) p["inet_interfaces"] = c.ListenAddress == "0.0.0.0" ? "all" : c.ListenAddress;
  if (!c.MyNetworks.empty()) p["mynetworks"] = joinNetworks(c.MyNetworks);
  // A zero or negative limit leaves the parameter out, so main.cf keeps its own value.
  if (c.MessageSizeLimit > 0) p["message_size_limit"] = std::to_string(c.MessageSizeLimit);
  if (c.MaxRecipientsPerMessage > 0) p["smtpd_recipient_limit"] = std::to_string(c.MaxRecipientsPerMessage);
  if (c.ClientConnectionRateLimit > 0)
    p["smtpd_client_connection_rate_limit"] = std::to_string(c.ClientConnectionRateLimit);
  if (c.ClientMessageRateLimit > 0)
    p["smtpd_client_message_rate_limit"] = std::to_string(c.ClientMessageRateLimit);
  // The lifetime is written with a seconds suffix: 432000 becomes "432000s".
  if (c.MaxQueueLifetime > 0) p["maximal_queue_lifetime"] = std::to_string(c.MaxQueueLifetime) + "s";
  // The client side never insists on TLS: many receiving servers lack it.
  if (c.TLSMode == "none") {
    p["smtpd_tls_security_level"] = "none";
    p["smtp_tls_security_level"] = "none";
  } else if (c.TLSMode == "may") {
    p["smtpd_tls_security_level"] = "may";
    p["smtp_tls_security_level"] = "may";
  } else if (c.TLSMode == "encrypt") {
    p["smtpd_tls_security_level"] = "encrypt";
    p["smtp_tls_security_level"] = "may";
  }
  if (!c.TLSMinVersion.empty()) {
    // The minimum version becomes a lower bound: "TLSv1.2" gives ">=TLSv1.2" on both sides.
    p["smtpd_tls_protocols"] = ">=" + c.TLSMinVersion;
    p["smtp_tls_protocols"] = ">=" + c.TLSMinVersion;
  }
  if (!c.TLSCertPath.empty()) p["smtpd_tls_cert_file"] = c.TLSCertPath;
  if (!c.TLSKeyPath.empty()) p["smtpd_tls_key_file"] = c.TLSKeyPath;
  return p;
}

MainCfApply Generator::ApplyMainCf(const Context& ctx, const mailconfig::Config* cfg) const {
  MainCfApply out;
  const auto params = MainCfParams(cfg);
  // A null cfg or one with nothing set returns at once, without running postconf.
  if (params.empty()) return out;
  // The API refuses such values; one that reaches here anyway must not
  // become a main.cf line of its own, so nothing is written.
  for (const auto& [name, want] : params) {
    // Every value is checked before the first write, so a bad value leaves main.cf untouched.
    if (HasControl(want)) {
      out.Err = Error(fmt::format("main.cf {}: the value holds a control character", name));
      return out;
    }
  }

  const std::string postconf = PostconfBinary();
  for (const auto& [name, want] : params) {  // std::map: ascending names
    auto cur = postconfGet(ctx, postconf, name);
    if (!cur) {
      out.Err = cur.error().Wrapf("postconf get {}", name);
      return out;
    }
    // Both sides are trimmed, so a difference only in surrounding white space causes no write.
    if (TrimSpace(*cur) == TrimSpace(want)) continue;
    if (auto set = postconfSet(ctx, *this, postconf, name, want); !set) {
      out.Err = set.error().Wrapf("postconf set {}", name);
      return out;
    }
    out.Changed.push_back(name);
  }

  // One reload covers all the parameters written in this run.
  if (!out.Changed.empty() && ReloadOnWrite) {
    if (auto rl = Reload(ctx); !rl) {
      // A failed reload is only logged: Err stays empty and Reloaded stays false.
      log::Warn("postfix reload after main.cf change failed",
                {log::Err(rl.error()), log::Strings("changed", out.Changed)});
    } else {
      out.Reloaded = true;
    }
  }
  return out;
}

}  // namespace orvane::postfix
