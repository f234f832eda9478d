#pragma once
// The first-run setup records: the state file's content and the body of the
// completion request.
#include <optional>
#include <string>

#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::setup {

// Content of setup.json. An absent file is the empty state (not completed).
struct State {
  std::string AdminEmail;         // trimmed, lower case
  std::string AdminPasswordHash;  // bcrypt, cost 12
  std::string FQDN;               // trimmed
  std::string ACMEEmail;          // trimmed, lower case
  std::string FirstMailDomain;    // trimmed; stored only
  bool Completed = false;
  std::optional<platform::Time> CompletedAt;  // UTC
};

inline const auto kStateFields = platform::json::Table<State>{"State", {
    {"admin_email", &State::AdminEmail},
    {"admin_password_hash", &State::AdminPasswordHash},
    {"fqdn", &State::FQDN},
    {"acme_email", &State::ACMEEmail},
    {"first_mail_domain", &State::FirstMailDomain, "", platform::json::OmitEmpty},
    {"completed", &State::Completed},
    {"completed_at", &State::CompletedAt, "", platform::json::OmitEmpty},
}};
inline const auto& TableOf(const State*) { return kStateFields; }

// Body of POST /api/v1/setup/complete.
struct Request {
  std::string AdminEmail;
  std::string AdminPassword;
  std::string FQDN;
  std::string ACMEEmail;
  std::string FirstMailDomain;
};

inline const auto kRequestFields = platform::json::Table<Request>{"Request", {
    {"admin_email", &Request::AdminEmail},
    {"admin_password", &Request::AdminPassword},
    {"fqdn", &Request::FQDN},
    {"acme_email", &Request::ACMEEmail},
    {"first_mail_domain", &Request::FirstMailDomain},
}};
inline const auto& TableOf(const Request*) { return kRequestFields; }

}  // namespace orvane::setup
