#pragma once
// DKIM signing keys: the key record, Ed25519 key generation, selector syntax,
// the repository over `dkim_keys` and the key files Rspamd signs with.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::dkim {

namespace json = platform::json;

// Fixed errors; handlers map them to 404 and 409.
inline const ErrorKind kNotFound{"dkim key not found"};
inline const ErrorKind kSelectorExists{"selector already exists for this domain"};
// Deactivate of a key that is already inactive; the error also carries
// database::kNoRows and its text.
inline const ErrorKind kAlreadyInactive{"dkim key already inactive"};
// Carried by "selector is empty" and "invalid selector: ..." (answered 400).
inline const ErrorKind kInvalidSelector{"invalid selector"};

struct Key {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string Selector;
  std::string Algorithm;      // always "ed25519"
  std::string PrivateKeyPEM;  // PKCS#8 PEM; never in JSON
  std::string PublicKeyTXT;   // "v=DKIM1; k=ed25519; p=<base64>"
  bool Active = false;
  platform::Time CreatedAt;
  platform::Time RevokedAt;  // zero while active (NULL in the table)
  std::string DomainName;    // filled by ListActiveAll only
};

// JSON key, member, column, flags. DomainName is no column of dkim_keys: it
// comes from the join in ListActiveAll.
inline const auto kKeyFields = json::Table<Key>{"Key", {
    {"id", &Key::ID, "id", json::ReadOnly},
    {"domain_id", &Key::DomainID, "domain_id"},
    {"selector", &Key::Selector, "selector"},
    {"algorithm", &Key::Algorithm, "algorithm"},
    {"private_key_pem", &Key::PrivateKeyPEM, "private_key_pem", json::ColumnOnly},
    {"public_key_txt", &Key::PublicKeyTXT, "public_key_txt"},
    {"active", &Key::Active, "active", json::ReadOnly},
    {"created_at", &Key::CreatedAt, "created_at", json::ReadOnly},
    {"revoked_at", &Key::RevokedAt, "revoked_at", json::OmitEmpty | json::ReadOnly},
    {"domain_name", &Key::DomainName, "", json::OmitEmpty},
}};
inline const auto& TableOf(const Key*) { return kKeyFields; }

// A fresh Ed25519 pair.
struct KeyPair {
  std::string PrivateKeyPEM;  // PKCS#8 (RFC 8410), "-----BEGIN PRIVATE KEY-----"
  std::string PublicKeyTXT;   // "v=DKIM1; k=ed25519; p=" + 44 Base64 characters
};
Result<KeyPair> GenerateKeyPair();
// The TXT value for a stored private key (the check that a pair belongs
// together). Errors for a PEM that is not an Ed25519 private key.
Result<std::string> PublicTXTFromPrivatePEM(std::string_view pem);

// The key as Rspamd 3.4 loads an Ed25519 signing key: Base64 of the 64-byte
// secret key (seed followed by public key) and a line feed. Rspamd cannot
// read Ed25519 keys in PKCS#8 PEM, so key files hold this form.
Result<std::string> RspamdKeyFromPEM(std::string_view pem);

// "selector is empty", or "invalid selector: <quoted>" when it breaks the
// RFC 6376 syntax (dot-separated labels of letters, digits and hyphens, no
// hyphen at either end of a label, at most 63 characters each).
Status ValidateSelector(std::string_view selector);

class Repo {
 public:
  virtual ~Repo() = default;
  // Validates the selector, generates the pair and inserts it.
  virtual Result<Key> Create(const Context& ctx, int64_t domainID, std::string_view selector) = 0;
  // Every key of the domain, newest first, private keys emptied.
  virtual Result<std::vector<Key>> ListByDomain(const Context& ctx, int64_t domainID) = 0;
  // Active keys of active domains with DomainName, private keys included,
  // ordered by domain name, newest first within a domain.
  virtual Result<std::vector<Key>> ListActiveAll(const Context& ctx) = 0;
  // kNotFound for a missing id; kAlreadyInactive (with database::kNoRows)
  // for a key that is already inactive.
  virtual Status Deactivate(const Context& ctx, int64_t id) = 0;
};

class PGRepo final : public Repo {
 public:
  explicit PGRepo(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  Result<Key> Create(const Context& ctx, int64_t domainID, std::string_view selector) override;
  Result<std::vector<Key>> ListByDomain(const Context& ctx, int64_t domainID) override;
  Result<std::vector<Key>> ListActiveAll(const Context& ctx) override;
  Status Deactivate(const Context& ctx, int64_t id) override;

 private:
  std::shared_ptr<database::Pool> pool_;
};

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool);

// "<domain>.<selector>.key" in dir.
std::string KeyFilePath(std::string_view dir, const Key& k);

// Creates dir (mode 0750) and writes each key that has a domain name to
// KeyFilePath (mode 0640, RspamdKeyFromPEM of its PEM). Returns the paths
// written.
Result<std::vector<std::string>> WriteKeyFiles(std::string_view dir, const std::vector<Key>& keys);

}  // namespace orvane::dkim
