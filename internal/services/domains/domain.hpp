/*
 * Declares the mail-domain record as a flat struct of settings and binds each member to a JSON
 * key, a database column and flags in kDomainFields. Generic JSON and database code reaches that
 * table through the TableOf overload, which is picked by a Domain pointer, so a new member needs a
 * matching row in the table as well. In several members a zero or empty value means "unset" and is
 * filled by applyDefaults or inherited from the mail configuration.
 */
#pragma once
// The mail-domain record and its one field table. The table's order is the
// JSON order and the column order of every SELECT and RETURNING list.
#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::domains {

namespace json = platform::json;

// Only the members with a row in kDomainFields are serialised or stored; the table has one row per
// member here.
struct Domain {
  // ReadOnly in the table, as are CreatedAt and UpdatedAt, so it is left out of the writable
  // columns.
  int64_t ID = 0;
  std::string Name;
  bool Active = false;
  std::string MXTarget;   // NULL in the table when empty
  std::string RelayHost;  // NULL when empty
  std::string Notes;      // NULL when empty
  bool IMAPAuthEnabled = false;
  std::string IMAPHost;  // NULL when empty
  // Of the three ports, only this row carries OmitEmpty; the transport and recipient-verify ports
  // are always listed.
  int64_t IMAPPort = 0;
  bool IMAPTLS = false;
  bool IMAPSkipVerify = false;
  std::string Direction;      // inbound, outbound, both
  std::string TransportHost;  // NULL when empty
  int64_t TransportPort = 0;
  std::string TransportTLS;  // none, may, encrypt
  // OmitEmpty but not NullWhenEmpty, so unlike the host fields an empty value is stored as an
  // empty string rather than NULL.
  std::string RelaySourceIPs;
  int64_t OutboundRateLimit = 0;
  std::string OutboundTLSPolicy;  // none, may, encrypt, dane
  std::string HeaderRewriteFrom;
  // 0 means the mail_config value applies.
  double SpamRejectThreshold = 0;
  double SpamAddHeaderThreshold = 0;
  double SpamGreylistThreshold = 0;
  // Unset inherits the mail_config value; set overrides it.
  std::optional<bool> GreylistingEnabled;
  std::optional<bool> QuarantineEnabled;
  std::optional<bool> DigestEnabled;
  bool DKIMSign = false;
  bool RecipientVerifyEnabled = false;
  std::string RecipientVerifyHost;  // NULL when empty
  int64_t RecipientVerifyPort = 0;
  bool SMTPAuthRelay = false;
  bool NeuralEnabled = false;
  // applyDefaults turns 0 into 1, so a stored threshold of exactly 0 cannot be kept through Create
  // or Update.
  double NeuralThreshold = 0;
  bool RatelimitEnabled = false;
  std::string RatelimitRate;
  bool SandboxEnabled = false;
  bool SandboxAutoQuarantine = false;
  double SandboxAutoScore = 0;
  bool SandboxClawback = false;
  bool BackupMX = false;
  std::string BackupMXRelay;
  // applyDefaults turns 0 into 72, so a zero hold time is replaced on every write.
  int64_t BackupMXHoldTime = 0;  // hours
  std::string DigestInterval;    // empty inherits
  std::string DigestSendTime;    // empty inherits
  bool OutboundSpamCheck = false;
  bool AllowExternalAliases = false;
  // OmitEmpty, so the empty case is left out of JSON output.
  std::string ForceAction;  // '', accept, reject, greylist
  platform::Time CreatedAt;
  platform::Time UpdatedAt;
};

// json key, member, column, flags.
inline const auto kDomainFields = json::Table<Domain>{"Domain", {
    {"id", &Domain::ID, "id", json::ReadOnly},
    {"name", &Domain::Name, "name"},
    {"active", &Domain::Active, "active"},
    {"mx_target", &Domain::MXTarget, "mx_target", json::OmitEmpty | json::NullWhenEmpty},
    {"relay_host", &Domain::RelayHost, "relay_host", json::OmitEmpty | json::NullWhenEmpty},
    {"notes", &Domain::Notes, "notes", json::OmitEmpty | json::NullWhenEmpty},
    {"imap_auth_enabled", &Domain::IMAPAuthEnabled, "imap_auth_enabled"},
    {"imap_host", &Domain::IMAPHost, "imap_host", json::OmitEmpty | json::NullWhenEmpty},
    {"imap_port", &Domain::IMAPPort, "imap_port", json::OmitEmpty},
    {"imap_tls", &Domain::IMAPTLS, "imap_tls"},
    {"imap_skip_verify", &Domain::IMAPSkipVerify, "imap_skip_verify"},
    {"direction", &Domain::Direction, "direction"},
    {"transport_host", &Domain::TransportHost, "transport_host", json::OmitEmpty | json::NullWhenEmpty},
    {"transport_port", &Domain::TransportPort, "transport_port"},
    {"transport_tls", &Domain::TransportTLS, "transport_tls"},
    {"relay_source_ips", &Domain::RelaySourceIPs, "relay_source_ips", json::OmitEmpty},
    {"outbound_rate_limit", &Domain::OutboundRateLimit, "outbound_rate_limit"},
    {"outbound_tls_policy", &Domain::OutboundTLSPolicy, "outbound_tls_policy"},
    {"header_rewrite_from", &Domain::HeaderRewriteFrom, "header_rewrite_from", json::OmitEmpty},
    {"spam_reject_threshold", &Domain::SpamRejectThreshold, "spam_reject_threshold"},
    {"spam_add_header_threshold", &Domain::SpamAddHeaderThreshold, "spam_add_header_threshold"},
    {"spam_greylist_threshold", &Domain::SpamGreylistThreshold, "spam_greylist_threshold"},
    {"greylisting_enabled", &Domain::GreylistingEnabled, "greylisting_enabled_override", json::OmitEmpty},
    {"quarantine_enabled", &Domain::QuarantineEnabled, "quarantine_enabled_override", json::OmitEmpty},
    {"digest_enabled", &Domain::DigestEnabled, "digest_enabled_override", json::OmitEmpty},
    {"dkim_sign", &Domain::DKIMSign, "dkim_sign"},
    {"recipient_verify_enabled", &Domain::RecipientVerifyEnabled, "recipient_verify_enabled"},
    {"recipient_verify_host", &Domain::RecipientVerifyHost, "recipient_verify_host",
     json::OmitEmpty | json::NullWhenEmpty},
    {"recipient_verify_port", &Domain::RecipientVerifyPort, "recipient_verify_port"},
    {"smtp_auth_relay", &Domain::SMTPAuthRelay, "smtp_auth_relay"},
    {"neural_enabled", &Domain::NeuralEnabled, "neural_enabled"},
    {"neural_threshold", &Domain::NeuralThreshold, "neural_threshold"},
    {"ratelimit_enabled", &Domain::RatelimitEnabled, "ratelimit_enabled"},
    {"ratelimit_rate", &Domain::RatelimitRate, "ratelimit_rate", json::OmitEmpty},
    {"sandbox_enabled", &Domain::SandboxEnabled, "sandbox_enabled"},
    {"sandbox_auto_quarantine", &Domain::SandboxAutoQuarantine, "sandbox_auto_quarantine"},
    {"sandbox_auto_score", &Domain::SandboxAutoScore, "sandbox_auto_score"},
    {"sandbox_clawback", &Domain::SandboxClawback, "sandbox_clawback"},
    {"backup_mx", &Domain::BackupMX, "backup_mx"},
    {"backup_mx_relay", &Domain::BackupMXRelay, "backup_mx_relay", json::OmitEmpty},
    {"backup_mx_hold_time", &Domain::BackupMXHoldTime, "backup_mx_hold_time"},
    {"digest_interval", &Domain::DigestInterval, "digest_interval", json::OmitEmpty},
    {"digest_send_time", &Domain::DigestSendTime, "digest_send_time", json::OmitEmpty},
    {"outbound_spam_check", &Domain::OutboundSpamCheck, "outbound_spam_check"},
    {"allow_external_aliases", &Domain::AllowExternalAliases, "allow_external_aliases"},
    {"force_action", &Domain::ForceAction, "force_action", json::OmitEmpty},
    {"created_at", &Domain::CreatedAt, "created_at", json::ReadOnly},
    {"updated_at", &Domain::UpdatedAt, "updated_at", json::ReadOnly},
}};
// The pointer only selects this overload and is never read, so a null Domain pointer is enough to
// reach the table.
inline const auto& TableOf(const Domain*) { return kDomainFields; }

}  // namespace orvane::domains
