#pragma once
// The domain registry: name normalisation, the insert/update defaults and
// the repository over the `domains` table.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/services/domains/domain.hpp"

namespace orvane::domains {

// Fixed errors; handlers map them to 404, 409 and 400.
inline const ErrorKind kNotFound{"domain not found"};
inline const ErrorKind kAlreadyExists{"domain already exists"};
// Carried by `invalid domain name: empty` and `invalid domain name: "<input>"`.
inline const ErrorKind kInvalidName{"invalid domain name"};
// A field that cannot be written where it lands (400): "invalid domain:
// <field> ...".
inline const ErrorKind kInvalid{"invalid domain"};

// Lower-cased, trimmed name without one trailing dot, checked label by
// label; errors are of kind kInvalidName.
Result<std::string> normalizeName(std::string_view in);

// Checks the fields that reach the generated Postfix files. relay_host is
// the value column of the transport map, which splits on white space and
// ends at a line break; error of kind kInvalid.
Status validateFields(const Domain& d);

// Fills the zero fields that have a default (ports, TLS policies, rate
// limit, direction, neural threshold, backup-MX hold time).
void applyDefaults(Domain& d);

class Repo {
 public:
  virtual ~Repo() = default;
  // Every domain, ordered by name.
  virtual Result<std::vector<Domain>> List(const Context& ctx) = 0;
  virtual Result<Domain> Get(const Context& ctx, int64_t id) = 0;
  // Normalises name first.
  virtual Result<Domain> GetByName(const Context& ctx, std::string_view name) = 0;
  // Normalises the name, checks the fields (validateFields), applies the
  // defaults and inserts; kAlreadyExists when the name is taken.
  virtual Result<Domain> Create(const Context& ctx, Domain d) = 0;
  // A full replacement of the row, checked as for Create; an empty name
  // keeps the stored one.
  virtual Result<Domain> Update(const Context& ctx, int64_t id, Domain d) = 0;
  virtual Status Delete(const Context& ctx, int64_t id) = 0;
};

class PGRepo final : public Repo {
 public:
  explicit PGRepo(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  Result<std::vector<Domain>> List(const Context& ctx) override;
  Result<Domain> Get(const Context& ctx, int64_t id) override;
  Result<Domain> GetByName(const Context& ctx, std::string_view name) override;
  Result<Domain> Create(const Context& ctx, Domain d) override;
  Result<Domain> Update(const Context& ctx, int64_t id, Domain d) override;
  Status Delete(const Context& ctx, int64_t id) override;

 private:
  std::shared_ptr<database::Pool> pool_;
};

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool);

}  // namespace orvane::domains
