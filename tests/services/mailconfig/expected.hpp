/*
 * Holds the expected JSON texts for the mail configuration tests and a helper that hides the time
 * stamp, so a comparison does not depend on when the row was written. A test encodes a Config,
 * passes the text through maskUpdatedAt and compares it byte for byte with one of the two
 * constants. Key order, spacing and number formatting must therefore match the encoder exactly,
 * and a change to any of them fails every test that uses these strings.
 */
#pragma once
// The JSON form of the mail_config row as the migrations seed it, and of a
// record of zero values; "@" stands for the updated_at time stamp (see
// maskUpdatedAt).
#include <regex>
#include <string>

namespace orvane::testing {

// Adjacent raw literals are joined by the compiler into one string, and the j delimiter lets each
// piece hold quotes without escaping. Keys run from hostname to active, the first and last
// writable columns checked by the field table test, and end with updated_at. There is no
// digest_last_sent key, because the seeded row leaves it unset and the encoding then omits it.
// Whole-valued numbers such as spam_reject_threshold 15 appear without a fraction, while
// neural_learning_rate keeps 0.01.
inline const std::string kSeededConfigJSON =
    R"j({"hostname":"mail.localhost","listen_address":"0.0.0.0","smtp_port":25,"submission_port":587,)j"
    R"j("my_networks":"127.0.0.0/8","tls_mode":"may","tls_min_version":"TLSv1.2","tls_cert_path":"",)j"
    R"j("tls_key_path":"","message_size_limit":26214400,"client_connection_rate_limit":50,)j"
    R"j("client_message_rate_limit":100,"max_queue_lifetime":259200,"max_recipients_per_message":50,)j"
    R"j("spam_reject_threshold":15,"spam_add_header_threshold":6,"spam_greylist_threshold":4,)j"
    R"j("postscreen_enabled":false,"postscreen_dnsbl_threshold":3,"postscreen_greet_wait":6,)j"
    R"j("postscreen_dnsbl_action":"enforce","greylisting_enabled":true,"dkim_enabled":false,)j"
    R"j("arc_enabled":false,"rbl_enabled":true,"spf_enabled":true,"dmarc_enabled":true,)j"
    R"j("dkim_check_pubkey":true,"antivirus_mode":"disabled","clamav_host":"127.0.0.1",)j"
    R"j("clamav_port":3310,"clamav_on_virus":"quarantine","clamav_extended_sigs":true,)j"
    R"j("icap_enabled":false,"icap_server_url":"","icap_timeout":30,"icap_on_virus":"quarantine",)j"
    R"j("yara_enabled":false,"yara_update_hours":24,"attachment_filter_enabled":false,)j"
    R"j("blocked_extensions":"exe,bat,cmd,com,scr,pif,vbs,js,wsf,msi","blocked_mime_types":"",)j"
    R"j("neural_enabled":false,"neural_min_train_ham":200,"neural_min_train_spam":200,)j"
    R"j("neural_learning_rate":0.01,"autolearn_threshold_spam":12,"autolearn_threshold_ham":-1,)j"
    R"j("mx_check_enabled":true,"phishing_enabled":true,"surbl_enabled":true,"fuzzy_enabled":false,)j"
    R"j("fuzzy_server":"rspamd.com","reputation_enabled":false,"asn_enabled":true,)j"
    R"j("chartable_enabled":true,"once_received_enabled":true,"replies_enabled":true,)j"
    R"j("spoof_protection_enabled":true,"spoof_protection_score":50,"spamtrap_enabled":false,)j"
    R"j("spamtrap_addresses":"","ratelimit_enabled":false,"ratelimit_burst":100,)j"
    R"j("ratelimit_rate":"1 / 1m","max_score_antivirus":14,"max_score_rbl":12,"max_score_reputation":6,)j"
    R"j("max_score_hfilter":6,"force_reject_virus":true,"force_reject_phishing":true,)j"
    R"j("quarantine_enabled":true,"quarantine_retention":30,"quarantine_max_size":1000,)j"
    R"j("quarantine_portal_domain":"","quarantine_portal_active":false,"digest_enabled":false,)j"
    R"j("digest_interval":"24h","digest_send_time":"08:00","digest_subject":"Quarantäne-Bericht",)j"
    R"j("ha_mode":"","bcc_copy_enabled":false,"bcc_copy_retention":72,"bcc_copy_max_size_mb":5120,)j"
    R"j("recipient_verify_enabled":false,"external_banner_enabled":false,"external_banner_html":"",)j"
    R"j("external_banner_whitelist_domains":"","disclaimer_enabled":false,"disclaimer_html":"",)j"
    R"j("disclaimer_position":"bottom","dmarc_reporting_enabled":false,"dmarc_report_email":"",)j"
    R"j("smtp_auth_enabled":false,"blocked_sender_notify_enabled":false,)j"
    R"j("blocked_sender_notify_subject":"Ihre E-Mail konnte nicht zugestellt werden",)j"
    R"j("blocked_sender_notify_html":"","blocked_sender_notify_reasons":"spam,virus","active":false,)j"
    R"j("updated_at":"@"})j";

// The form a default Config takes after Update stores it and reads it back: every string is empty,
// every number is 0 and every flag is false, in the same key order as the seeded form. It also
// fixes that a zero floating value such as neural_learning_rate is written as 0, not 0.0.
inline const std::string kZeroConfigJSON =
    R"j({"hostname":"","listen_address":"","smtp_port":0,"submission_port":0,"my_networks":"",)j"
    R"j("tls_mode":"","tls_min_version":"","tls_cert_path":"","tls_key_path":"","message_size_limit":0,)j"
    R"j("client_connection_rate_limit":0,"client_message_rate_limit":0,"max_queue_lifetime":0,)j"
    R"j("max_recipients_per_message":0,"spam_reject_threshold":0,"spam_add_header_threshold":0,)j"
    R"j("spam_greylist_threshold":0,"postscreen_enabled":false,"postscreen_dnsbl_threshold":0,)j"
    R"j("postscreen_greet_wait":0,"postscreen_dnsbl_action":"","greylisting_enabled":false,)j"
    R"j("dkim_enabled":false,"arc_enabled":false,"rbl_enabled":false,"spf_enabled":false,)j"
    R"j("dmarc_enabled":false,"dkim_check_pubkey":false,"antivirus_mode":"","clamav_host":"",)j"
    R"j("clamav_port":0,"clamav_on_virus":"","clamav_extended_sigs":false,"icap_enabled":false,)j"
    R"j("icap_server_url":"","icap_timeout":0,"icap_on_virus":"","yara_enabled":false,)j"
    R"j("yara_update_hours":0,"attachment_filter_enabled":false,"blocked_extensions":"",)j"
    R"j("blocked_mime_types":"","neural_enabled":false,"neural_min_train_ham":0,)j"
    R"j("neural_min_train_spam":0,"neural_learning_rate":0,"autolearn_threshold_spam":0,)j"
    R"j("autolearn_threshold_ham":0,"mx_check_enabled":false,"phishing_enabled":false,)j"
    R"j("surbl_enabled":false,"fuzzy_enabled":false,"fuzzy_server":"","reputation_enabled":false,)j"
    R"j("asn_enabled":false,"chartable_enabled":false,"once_received_enabled":false,)j"
    R"j("replies_enabled":false,"spoof_protection_enabled":false,"spoof_protection_score":0,)j"
    R"j("spamtrap_enabled":false,"spamtrap_addresses":"","ratelimit_enabled":false,"ratelimit_burst":0,)j"
    R"j("ratelimit_rate":"","max_score_antivirus":0,"max_score_rbl":0,"max_score_reputation":0,)j"
    R"j("max_score_hfilter":0,"force_reject_virus":false,"force_reject_phishing":false,)j"
    R"j("quarantine_enabled":false,"quarantine_retention":0,"quarantine_max_size":0,)j"
    R"j("quarantine_portal_domain":"","quarantine_portal_active":false,"digest_enabled":false,)j"
    R"j("digest_interval":"","digest_send_time":"","digest_subject":"","ha_mode":"",)j"
    R"j("bcc_copy_enabled":false,"bcc_copy_retention":0,"bcc_copy_max_size_mb":0,)j"
    R"j("recipient_verify_enabled":false,"external_banner_enabled":false,"external_banner_html":"",)j"
    R"j("external_banner_whitelist_domains":"","disclaimer_enabled":false,"disclaimer_html":"",)j"
    R"j("disclaimer_position":"","dmarc_reporting_enabled":false,"dmarc_report_email":"",)j"
    R"j("smtp_auth_enabled":false,"blocked_sender_notify_enabled":false,)j"
    R"j("blocked_sender_notify_subject":"","blocked_sender_notify_html":"",)j"
    R"j("blocked_sender_notify_reasons":"","active":false,"updated_at":"@"})j";

// Replaces the value of every "updated_at" key by "@" when it is an RFC 3339
// UTC time stamp; anything else stays and fails the comparison.
inline std::string maskUpdatedAt(const std::string& json) {
  // The pattern needs a four-digit year, two-digit date and time parts, an optional fraction of
  // one to nine digits and a literal Z, all inside the quoted value. For example,
  // 2025-02-03T04:05:06.789Z matches with fraction .789 and 2020-01-01T00:00:00Z matches without
  // one. The regex is built once, on the first call, as a function-local static.
  static const std::regex re(R"re("updated_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z")re");
  // The replacement repeats the key text because the match consumed it. Every match is rewritten,
  // and the rest of the string is copied unchanged.
  return std::regex_replace(json, re, R"("updated_at":"@")");
}

}  // namespace orvane::testing
