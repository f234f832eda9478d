/*
 * Declares the mail policy record and what moves it between JSON, the database and checks.
 * kConfigFields ties each Config member to one key and column and marks two of them read-only;
 * TableOf hands that table to code written for any record type. Validate vets the strings that go
 * into main.cf and reports failures as kInvalid. Repo and PGRepo read and replace row 1, and an
 * update sends every writable field, so a Config that was not read first would overwrite the
 * stored values with its defaults.
 */
#pragma once
// The one global mail policy: row 1 of `mail_config`. JSON keys equal the
// column names, and the field table's order is the column order of every
// SELECT/RETURNING list and of scanRow.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::mailconfig {

namespace json = platform::json;

// Plain value type with one member per column. The defaults are zero, false or empty, and Update
// writes them as they stand, so storing a default-constructed Config would reset every writable
// column. Member order does not need to follow kConfigFields, because the table reaches each
// member through a member pointer and alone fixes the column order.
struct Config {
  // Validate refuses this value if it holds any control character, and the error names it as
  // hostname.
  std::string Hostname;
  // Checked like Hostname for control characters and reported as listen_address.
  std::string ListenAddress;
  int64_t SMTPPort = 0;
  int64_t SubmissionPort = 0;
  // Checked like Hostname for control characters and reported as my_networks.
  std::string MyNetworks;
  // Not one of the six strings Validate checks, so any text is stored as given.
  std::string TLSMode;
  // The most tightly checked string: it may hold no control character, blank, comma or colon.
  // "TLSv1.2" is stored, while "TLSv1.2,TLSv1.3" or "TLSv1.2 TLSv1.3" returns kInvalid.
  std::string TLSMinVersion;
  // Validate refuses a control character here, as it does for the key path below.
  std::string TLSCertPath;
  std::string TLSKeyPath;
  // Validate puts no bound on the integer settings, so zero or negative values are stored as
  // given.
  int64_t MessageSizeLimit = 0;
  int64_t ClientConnectionRateLimit = 0;
  int64_t ClientMessageRateLimit = 0;
  int64_t MaxQueueLifetime = 0;
  int64_t MaxRecipientsPerMessage = 0;
  // The spam thresholds are doubles with no range or ordering check between them before they are
  // stored.
  double SpamRejectThreshold = 0;
  double SpamAddHeaderThreshold = 0;
  double SpamGreylistThreshold = 0;
  bool PostscreenEnabled = false;
  int64_t PostscreenDNSBLThreshold = 0;
  int64_t PostscreenGreetWait = 0;
  std::string PostscreenDNSBLAction;
  bool GreylistingEnabled = false;
  bool DKIMEnabled = false;
  bool ARCEnabled = false;
  bool RBLEnabled = false;
  bool SPFEnabled = false;
  bool DMARCEnabled = false;
  bool DKIMCheckPubkey = false;
  std::string AntivirusMode;
  std::string ClamAVHost;
  int64_t ClamAVPort = 0;
  std::string ClamAVOnVirus;
  bool ClamAVExtendedSigs = false;
  bool ICAPEnabled = false;
  std::string ICAPServerURL;
  int64_t ICAPTimeout = 0;
  std::string ICAPOnVirus;
  bool YARAEnabled = false;
  int64_t YARAUpdateHours = 0;
  bool AttachmentFilterEnabled = false;
  // Held as one string; nothing in these files splits it or checks its entries.
  std::string BlockedExtensions;
  std::string BlockedMimeTypes;
  bool NeuralEnabled = false;
  int64_t NeuralMinTrainHam = 0;
  int64_t NeuralMinTrainSpam = 0;
  double NeuralLearningRate = 0;
  double AutolearnThresholdSpam = 0;
  double AutolearnThresholdHam = 0;
  bool MXCheckEnabled = false;
  bool PhishingEnabled = false;
  bool SURBLEnabled = false;
  bool FuzzyEnabled = false;
  std::string FuzzyServer;
  bool ReputationEnabled = false;
  bool ASNEnabled = false;
  bool ChartableEnabled = false;
  bool OnceReceivedEnabled = false;
  bool RepliesEnabled = false;
  bool SpoofProtectionEnabled = false;
  double SpoofProtectionScore = 0;
  bool SpamtrapEnabled = false;
  std::string SpamtrapAddresses;
  bool RatelimitEnabled = false;
  int64_t RatelimitBurst = 0;
  std::string RatelimitRate;
  double MaxScoreAntivirus = 0;
  double MaxScoreRBL = 0;
  double MaxScoreReputation = 0;
  double MaxScoreHFilter = 0;
  bool ForceRejectVirus = false;
  bool ForceRejectPhishing = false;
  bool QuarantineEnabled = false;
  int64_t QuarantineRetention = 0;
  int64_t QuarantineMaxSize = 0;
  std::string QuarantinePortalDomain;
  bool QuarantinePortalActive = false;
  bool DigestEnabled = false;
  std::string DigestInterval;
  std::string DigestSendTime;
  std::string DigestSubject;
  // The only optional member, so it can hold no value. Update never sends it, so it only reports
  // what the database already holds.
  std::optional<platform::Time> DigestLastSent;
  std::string HAMode;
  bool BCCCopyEnabled = false;
  int64_t BCCCopyRetention = 0;
  int64_t BCCCopyMaxSizeMB = 0;
  bool RecipientVerifyEnabled = false;
  bool ExternalBannerEnabled = false;
  // Validate does not check this, so line breaks and other control characters are kept. The same
  // is true of the other HTML and subject strings below.
  std::string ExternalBannerHTML;
  std::string ExternalBannerWhitelistDomains;
  bool DisclaimerEnabled = false;
  std::string DisclaimerHTML;
  std::string DisclaimerPosition;
  bool DMARCReportingEnabled = false;
  std::string DMARCReportEmail;
  bool SMTPAuthEnabled = false;
  bool BlockedSenderNotifyEnabled = false;
  std::string BlockedSenderNotifySubject;
  std::string BlockedSenderNotifyHTML;
  std::string BlockedSenderNotifyReasons;
  bool Active = false;
  // Any value the caller sets is dropped, because Update's SQL writes updated_at=NOW() itself. The
  // stored time comes back in the row that RETURNING gives.
  platform::Time UpdatedAt;
};

// digest_last_sent and updated_at are read back but never written: the
// digest runner owns the first, the database sets the second.
inline const auto kConfigFields = json::Table<Config>{"Config", {
    {"hostname", &Config::Hostname, "hostname"},
    {"listen_address", &Config::ListenAddress, "listen_address"},
    {"smtp_port", &Config::SMTPPort, "smtp_port"},
    {"submission_port", &Config::SubmissionPort, "submission_port"},
    {"my_networks", &Config::MyNetworks, "my_networks"},
    {"tls_mode", &Config::TLSMode, "tls_mode"},
    {"tls_min_version", &Config::TLSMinVersion, "tls_min_version"},
    {"tls_cert_path", &Config::TLSCertPath, "tls_cert_path"},
    {"tls_key_path", &Config::TLSKeyPath, "tls_key_path"},
    {"message_size_limit", &Config::MessageSizeLimit, "message_size_limit"},
    {"client_connection_rate_limit", &Config::ClientConnectionRateLimit, "client_connection_rate_limit"},
    {"client_message_rate_limit", &Config::ClientMessageRateLimit, "client_message_rate_limit"},
    {"max_queue_lifetime", &Config::MaxQueueLifetime, "max_queue_lifetime"},
    {"max_recipients_per_message", &Config::MaxRecipientsPerMessage, "max_recipients_per_message"},
    {"spam_reject_threshold", &Config::SpamRejectThreshold, "spam_reject_threshold"},
    {"spam_add_header_threshold", &Config::SpamAddHeaderThreshold, "spam_add_header_threshold"},
    {"spam_greylist_threshold", &Config::SpamGreylistThreshold, "spam_greylist_threshold"},
    {"postscreen_enabled", &Config::PostscreenEnabled, "postscreen_enabled"},
    {"postscreen_dnsbl_threshold", &Config::PostscreenDNSBLThreshold, "postscreen_dnsbl_threshold"},
    {"postscreen_greet_wait", &Config::PostscreenGreetWait, "postscreen_greet_wait"},
    {"postscreen_dnsbl_action", &Config::PostscreenDNSBLAction, "postscreen_dnsbl_action"},
    {"greylisting_enabled", &Config::GreylistingEnabled, "greylisting_enabled"},
    {"dkim_enabled", &Config::DKIMEnabled, "dkim_enabled"},
    {"arc_enabled", &Config::ARCEnabled, "arc_enabled"},
    {"rbl_enabled", &Config::RBLEnabled, "rbl_enabled"},
    {"spf_enabled", &Config::SPFEnabled, "spf_enabled"},
    {"dmarc_enabled", &Config::DMARCEnabled, "dmarc_enabled"},
    {"dkim_check_pubkey", &Config::DKIMCheckPubkey, "dkim_check_pubkey"},
    {"antivirus_mode", &Config::AntivirusMode, "antivirus_mode"},
    {"clamav_host", &Config::ClamAVHost, "clamav_host"},
    {"clamav_port", &Config::ClamAVPort, "clamav_port"},
    {"clamav_on_virus", &Config::ClamAVOnVirus, "clamav_on_virus"},
    {"clamav_extended_sigs", &Config::ClamAVExtendedSigs, "clamav_extended_sigs"},
    {"icap_enabled", &Config::ICAPEnabled, "icap_enabled"},
    {"icap_server_url", &Config::ICAPServerURL, "icap_server_url"},
    {"icap_timeout", &Config::ICAPTimeout, "icap_timeout"},
    {"icap_on_virus", &Config::ICAPOnVirus, "icap_on_virus"},
    {"yara_enabled", &Config::YARAEnabled, "yara_enabled"},
    {"yara_update_hours", &Config::YARAUpdateHours, "yara_update_hours"},
    {"attachment_filter_enabled", &Config::AttachmentFilterEnabled, "attachment_filter_enabled"},
    {"blocked_extensions", &Config::BlockedExtensions, "blocked_extensions"},
    {"blocked_mime_types", &Config::BlockedMimeTypes, "blocked_mime_types"},
    {"neural_enabled", &Config::NeuralEnabled, "neural_enabled"},
    {"neural_min_train_ham", &Config::NeuralMinTrainHam, "neural_min_train_ham"},
    {"neural_min_train_spam", &Config::NeuralMinTrainSpam, "neural_min_train_spam"},
    {"neural_learning_rate", &Config::NeuralLearningRate, "neural_learning_rate"},
    {"autolearn_threshold_spam", &Config::AutolearnThresholdSpam, "autolearn_threshold_spam"},
    {"autolearn_threshold_ham", &Config::AutolearnThresholdHam, "autolearn_threshold_ham"},
    {"mx_check_enabled", &Config::MXCheckEnabled, "mx_check_enabled"},
    {"phishing_enabled", &Config::PhishingEnabled, "phishing_enabled"},
    {"surbl_enabled", &Config::SURBLEnabled, "surbl_enabled"},
    {"fuzzy_enabled", &Config::FuzzyEnabled, "fuzzy_enabled"},
    {"fuzzy_server", &Config::FuzzyServer, "fuzzy_server"},
    {"reputation_enabled", &Config::ReputationEnabled, "reputation_enabled"},
    {"asn_enabled", &Config::ASNEnabled, "asn_enabled"},
    {"chartable_enabled", &Config::ChartableEnabled, "chartable_enabled"},
    {"once_received_enabled", &Config::OnceReceivedEnabled, "once_received_enabled"},
    {"replies_enabled", &Config::RepliesEnabled, "replies_enabled"},
    {"spoof_protection_enabled", &Config::SpoofProtectionEnabled, "spoof_protection_enabled"},
    {"spoof_protection_score", &Config::SpoofProtectionScore, "spoof_protection_score"},
    {"spamtrap_enabled", &Config::SpamtrapEnabled, "spamtrap_enabled"},
    {"spamtrap_addresses", &Config::SpamtrapAddresses, "spamtrap_addresses"},
    {"ratelimit_enabled", &Config::RatelimitEnabled, "ratelimit_enabled"},
    {"ratelimit_burst", &Config::RatelimitBurst, "ratelimit_burst"},
    {"ratelimit_rate", &Config::RatelimitRate, "ratelimit_rate"},
    {"max_score_antivirus", &Config::MaxScoreAntivirus, "max_score_antivirus"},
    {"max_score_rbl", &Config::MaxScoreRBL, "max_score_rbl"},
    {"max_score_reputation", &Config::MaxScoreReputation, "max_score_reputation"},
    {"max_score_hfilter", &Config::MaxScoreHFilter, "max_score_hfilter"},
    {"force_reject_virus", &Config::ForceRejectVirus, "force_reject_virus"},
    {"force_reject_phishing", &Config::ForceRejectPhishing, "force_reject_phishing"},
    {"quarantine_enabled", &Config::QuarantineEnabled, "quarantine_enabled"},
    {"quarantine_retention", &Config::QuarantineRetention, "quarantine_retention"},
    {"quarantine_max_size", &Config::QuarantineMaxSize, "quarantine_max_size"},
    {"quarantine_portal_domain", &Config::QuarantinePortalDomain, "quarantine_portal_domain"},
    {"quarantine_portal_active", &Config::QuarantinePortalActive, "quarantine_portal_active"},
    {"digest_enabled", &Config::DigestEnabled, "digest_enabled"},
    {"digest_interval", &Config::DigestInterval, "digest_interval"},
    {"digest_send_time", &Config::DigestSendTime, "digest_send_time"},
    {"digest_subject", &Config::DigestSubject, "digest_subject"},
    {"digest_last_sent", &Config::DigestLastSent, "digest_last_sent", json::OmitEmpty | json::ReadOnly},
    {"ha_mode", &Config::HAMode, "ha_mode"},
    {"bcc_copy_enabled", &Config::BCCCopyEnabled, "bcc_copy_enabled"},
    {"bcc_copy_retention", &Config::BCCCopyRetention, "bcc_copy_retention"},
    {"bcc_copy_max_size_mb", &Config::BCCCopyMaxSizeMB, "bcc_copy_max_size_mb"},
    {"recipient_verify_enabled", &Config::RecipientVerifyEnabled, "recipient_verify_enabled"},
    {"external_banner_enabled", &Config::ExternalBannerEnabled, "external_banner_enabled"},
    {"external_banner_html", &Config::ExternalBannerHTML, "external_banner_html"},
    {"external_banner_whitelist_domains", &Config::ExternalBannerWhitelistDomains, "external_banner_whitelist_domains"},
    {"disclaimer_enabled", &Config::DisclaimerEnabled, "disclaimer_enabled"},
    {"disclaimer_html", &Config::DisclaimerHTML, "disclaimer_html"},
    {"disclaimer_position", &Config::DisclaimerPosition, "disclaimer_position"},
    {"dmarc_reporting_enabled", &Config::DMARCReportingEnabled, "dmarc_reporting_enabled"},
    {"dmarc_report_email", &Config::DMARCReportEmail, "dmarc_report_email"},
    {"smtp_auth_enabled", &Config::SMTPAuthEnabled, "smtp_auth_enabled"},
    {"blocked_sender_notify_enabled", &Config::BlockedSenderNotifyEnabled, "blocked_sender_notify_enabled"},
    {"blocked_sender_notify_subject", &Config::BlockedSenderNotifySubject, "blocked_sender_notify_subject"},
    {"blocked_sender_notify_html", &Config::BlockedSenderNotifyHTML, "blocked_sender_notify_html"},
    {"blocked_sender_notify_reasons", &Config::BlockedSenderNotifyReasons, "blocked_sender_notify_reasons"},
    {"active", &Config::Active, "active"},
    {"updated_at", &Config::UpdatedAt, "updated_at", json::ReadOnly},
}};
// The pointer argument only selects this overload and is never dereferenced, so a null Config* is
// enough. This lets code written for any record type reach kConfigFields by overloading on the
// pointer type.
inline const auto& TableOf(const Config*) { return kConfigFields; }

// A field that cannot be written where it lands (400 in the handler); the
// text reads "invalid mail config: <field> ...".
inline const ErrorKind kInvalid{"invalid mail config"};

// Checks the text fields that become main.cf values: none may hold a
// control character (a line break would start a parameter of its own), and
// tls_min_version, one item of a protocol list, no blank, comma or colon
// either. The other fields are free text or never reach a file.
Status Validate(const Config& c);

// The interface the rest of the program depends on for the policy row. PGRepo is the
// database-backed one, and other classes can stand in for it because both methods are virtual.
class Repo {
 public:
  virtual ~Repo() = default;
  // Row 1; the database's errors unchanged (database::kNoRows without it).
  virtual Result<Config> Get(const Context& ctx) = 0;
  // Replaces row 1 with every writable field of c and returns the stored
  // row; digest_last_sent and c.UpdatedAt are ignored.
  virtual Result<Config> Update(const Context& ctx, const Config& c) = 0;
};

// Each method makes one QueryRow call on pool_ and sends the row through scanRow. No state is kept
// between calls, so one instance can serve every caller.
class PGRepo final : public Repo {
 public:
  // pool must not be null, because Get and Update dereference pool_ without a check.
  explicit PGRepo(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  // Reads row 1 with a SELECT built once from kConfigFields. A missing row gives the database's
  // no-rows error as it is.
  Result<Config> Get(const Context& ctx) override;
  // Binds the writable fields in table order, sets updated_at in SQL and returns the row from
  // RETURNING, so the caller sees the timestamp the database chose.
  Result<Config> Update(const Context& ctx, const Config& c) override;

 private:
  // Shared ownership keeps the pool alive for as long as this repository is.
  std::shared_ptr<database::Pool> pool_;
};

// Builds a PGRepo with make_shared. The result converts to std::shared_ptr<Repo> for callers that
// need only the interface.
std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool);

// Binds one row whose values follow kConfigFields.Columns() to a new Config.
Result<Config> scanRow(const database::Row& row);

}  // namespace orvane::mailconfig
