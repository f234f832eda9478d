/*
 * Checks and normalises filter rules before they are stored. Each validator trims and lower-cases
 * fields in place, fills defaults for an empty action, match mode or priority, and returns the
 * first failure as a kInvalid error whose text starts with "invalid filter: ". Sender values are
 * checked according to their match type, IP values go through inet_pton with an optional prefix
 * length, and content patterns in regex mode are compiled with RE2 so that bad syntax is refused
 * before storage.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "internal/platform/text.hpp"
#include "internal/services/mailfilters/filters.hpp"

namespace orvane::mailfilters {

namespace {

std::unexpected<Error> invalid(std::string_view reason) {
  return Fail(Error(kInvalid, "invalid filter: " + std::string(reason)));
}

bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// inet_pton refuses IPv4 octets with leading zeros, shorthand forms such as
// "10.1" and IPv6 zones, which is exactly the strict form wanted here.
int addressFamily(const std::string& s) {
  // inet_pton would stop at a NUL and accept what comes before it.
  if (s.find('\0') != std::string::npos) return 0;
  // The buffer is sized for an IPv6 address, the larger of the two, so both calls can write into
  // it.
  unsigned char buf[sizeof(struct in6_addr)];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return AF_INET6;
  return 0;
}

bool isPrefixLength(std::string_view s, int maxBits) {
  // More than three digits can never be at most 128, and the limit also keeps n from overflowing;
  // leading zeros pass, so "08" reads as 8.
  if (s.empty() || s.size() > 3) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= maxBits;
}

// "invalid regex: <message>" when the pattern is not valid RE2 syntax.
Status compileRegex(const std::string& pattern) {
  RE2::Options opts;
  // A bad pattern is reported through the returned status rather than through RE2's own log
  // output.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return invalid("invalid regex: " + re.error());
  return Ok();
}

}  // namespace

bool isIPOrCIDR(std::string_view v) {
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return addressFamily(std::string(v)) != 0;
  int family = addressFamily(std::string(v.substr(0, slash)));
  if (family == 0) return false;
  return isPrefixLength(v.substr(slash + 1), family == AF_INET ? 32 : 128);
}

Status ValidateSender(SenderFilter& f) {
  // The trimmed value is written back, so the stored rule holds the trimmed form.
  f.Value = std::string(TrimSpace(f.Value));
  if (f.Value.empty()) return invalid("value is required");
  // Values become lines of Rspamd map files, which have no escaping: a line
  // break would smuggle in entries of its own, a blank end the key.
  if (HasSpaceOrControl(f.Value)) return invalid("value must not contain white space or control characters");

  f.UserEmail = LowerASCII(TrimSpace(f.UserEmail));
  if (HasControl(f.UserEmail)) return invalid("user_email must not contain control characters");
  // A rule belongs to a domain, to a mailbox, or to neither, never to both at once.
  if (f.DomainID && !f.UserEmail.empty()) return invalid("domain_id and user_email are mutually exclusive");
  // Only the presence of an '@' is checked here.
  if (!f.DomainID && !f.UserEmail.empty() && !contains(f.UserEmail, '@'))
    return invalid("user_email must look like an address");

  if (f.ListType != "whitelist" && f.ListType != "blacklist")
    return invalid("list_type must be whitelist or blacklist");

  if (f.MatchType == "sender") {
    if (!contains(f.Value, '@')) return invalid("sender must look like an email address");
  } else if (f.MatchType == "sender_domain") {
    // A value such as "mail.test" passes, while "localhost" fails because it has no dot.
    if (contains(f.Value, '@') || !contains(f.Value, '.')) return invalid("sender_domain must be a bare domain");
  } else if (f.MatchType == "ip") {
    if (!isIPOrCIDR(f.Value)) return invalid("ip must be an IPv4/IPv6 address or CIDR");
  } else {
    return invalid("match_type must be sender | sender_domain | ip");
  }

  // An empty action defaults to reject for sender rules.
  if (f.Action.empty()) f.Action = "reject";
  if (f.Action != "tag" && f.Action != "accept" && f.Action != "reject" && f.Action != "greylist" &&
      f.Action != "quarantine")
    return invalid("invalid action " + Quote(f.Action));
  return Ok();
}

Status ValidateContent(ContentFilter& f) {
  f.Pattern = std::string(TrimSpace(f.Pattern));
  if (f.Pattern.empty()) return invalid("pattern is required");
  if (HasControl(f.Pattern)) return invalid("pattern must not contain control characters");

  if (f.Scope == "user") {
    f.UserEmail = LowerASCII(TrimSpace(f.UserEmail));
    if (f.UserEmail.empty() || !contains(f.UserEmail, '@')) return invalid("scope=user requires user_email");
    if (HasControl(f.UserEmail)) return invalid("user_email must not contain control characters");
  } else if (f.Scope == "domain") {
    if (!f.DomainID) return invalid("scope=domain requires domain_id");
    // Domain scope clears user_email, and global scope clears both owners, so a stored row carries
    // only the owner its scope uses.
    f.UserEmail.clear();
  } else if (f.Scope == "global") {
    f.DomainID.reset();
    f.UserEmail.clear();
  } else {
    return invalid("scope must be global | domain | user");
  }

  const auto& t = f.FilterType;
  if (t != "sender" && t != "body_keyword" && t != "header_match" && t != "attachment_name" &&
      t != "attachment_type" && t != "subject_keyword")
    return invalid("invalid filter_type " + Quote(t));

  if (f.MatchMode.empty()) f.MatchMode = "contains";
  if (f.MatchMode == "regex") {
    if (auto st = compileRegex(f.Pattern); !st) return st;
  } else if (f.MatchMode != "contains" && f.MatchMode != "exact") {
    return invalid("invalid match_mode " + Quote(f.MatchMode));
  }

  // A header_match rule has nothing to compare against without a header name.
  if (t == "header_match" && f.HeaderName.empty()) return invalid("header_match requires header_name");
  // A field name is printable ASCII without blanks or a colon.
  if (HasSpaceOrControl(f.HeaderName) || contains(f.HeaderName, ':'))
    return invalid("header_name must be a header field name, without blanks, colons or control characters");

  // An empty action defaults to quarantine for content rules.
  if (f.Action.empty()) f.Action = "quarantine";
  if (f.Action == "add_header") {
    if (f.HeaderName.empty()) return invalid("add_header action requires header_name");
  } else if (f.Action != "accept" && f.Action != "reject" && f.Action != "discard" && f.Action != "quarantine") {
    return invalid("invalid action " + Quote(f.Action));
  }

  // A priority of 0 is treated as unset and becomes 100, so 0 itself is never stored.
  if (f.Priority == 0) f.Priority = 100;
  return Ok();
}

}  // namespace orvane::mailfilters
