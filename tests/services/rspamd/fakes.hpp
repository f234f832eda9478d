#pragma once
// An in-memory DKIM key repository for generator tests.
#include <vector>

#include "internal/services/dkim/dkim.hpp"

namespace orvane::testing {

class MemoryDKIMRepo final : public dkim::Repo {
 public:
  std::vector<dkim::Key> Active;  // what ListActiveAll answers
  std::optional<Error> ListErr;   // when set, ListActiveAll fails with it
  int ListCalls = 0;

  Result<dkim::Key> Create(const Context&, int64_t, std::string_view) override { return Failf("not used"); }
  Result<std::vector<dkim::Key>> ListByDomain(const Context&, int64_t) override { return Failf("not used"); }
  Result<std::vector<dkim::Key>> ListActiveAll(const Context&) override {
    ++ListCalls;
    if (ListErr) return Fail(*ListErr);
    return Active;
  }
  Status Deactivate(const Context&, int64_t) override { return Failf("not used"); }
};

// A key of `domain` with a freshly generated pair.
inline dkim::Key NewKey(int64_t id, std::string domain, std::string selector) {
  auto kp = dkim::GenerateKeyPair();
  dkim::Key k;
  k.ID = id;
  k.DomainID = id;
  k.Selector = std::move(selector);
  k.Algorithm = "ed25519";
  k.PrivateKeyPEM = kp ? kp->PrivateKeyPEM : "";
  k.PublicKeyTXT = kp ? kp->PublicKeyTXT : "";
  k.Active = true;
  k.DomainName = std::move(domain);
  return k;
}

}  // namespace orvane::testing
