#pragma once
// PostgreSQL access: where the database is (ConnStringFromEnv), the shared
// connection pool (Open, Pool) and a small text-format query API. libpq stays
// inside this folder's .cpp files; callers see only the types below.
//
// Every call takes a Context: waiting for a free connection, connecting and
// running the statement all end when it ends. A statement cut short that way
// is cancelled on the server and its connection is thrown away.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::database {

// QueryRow found nothing.
inline const ErrorKind kNoRows{"no rows in result set"};
// Attached to database errors with these SQLSTATEs (23505, 23503, 23514,
// 23502); the error's text stays "ERROR: <message> (SQLSTATE <code>)".
inline const ErrorKind kUniqueViolation{"unique violation"};
inline const ErrorKind kForeignKeyViolation{"foreign key violation"};
inline const ErrorKind kCheckViolation{"check violation"};
inline const ErrorKind kNotNullViolation{"not null violation"};
// The pool was closed.
inline const ErrorKind kPoolClosed{"closed pool"};

// Where the connection string comes from when nothing else says.
inline constexpr std::string_view kConfFile = "/etc/orvane/db.conf";
inline constexpr std::string_view kDefaultConnString =
    "host=/var/run/postgresql dbname=orvane sslmode=disable";

// The connection string: $ORVANE_DB_URL when not empty (unchanged), else the
// trimmed content of /etc/orvane/db.conf when readable and not blank, else
// kDefaultConnString.
std::string ConnStringFromEnv();
// The same rule with another file in place of /etc/orvane/db.conf.
std::string ConnStringFromEnv(const std::string& confFile);

// A connection string in the form libpq's own tools (pg_dump, pg_restore)
// take it without a secret on their command line, where every local user
// could read it: Env holds the PG* variables of the settings that have one
// (password included); Conninfo, for --dbname, holds the others and is never
// empty, so the tools always read it as a connection string. The pool's own
// keys are dropped.
struct ToolConnection {
  std::vector<std::pair<std::string, std::string>> Env;
  std::string Conninfo;
};
Result<ToolConnection> ToolConnectionFor(std::string_view connString);

// One statement parameter in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

// The parameters $1, $2, ... of one statement, converted to PostgreSQL's
// text input forms. Build with Add or all at once: Params{name, id, nullptr}.
class Params {
 public:
  Params() = default;
  template <typename... Ts>
    requires(sizeof...(Ts) > 0 &&
             !(sizeof...(Ts) == 1 && (std::same_as<std::remove_cvref_t<Ts>, Params> && ...)))
  Params(Ts&&... values) {  // NOLINT: implicit so that {a, b} works at call sites
    values_.reserve(sizeof...(Ts));
    (Add(std::forward<Ts>(values)), ...);
  }

  Params& Add(std::string_view v) { values_.emplace_back(std::string(v)); return *this; }
  Params& Add(const std::string& v) { values_.emplace_back(v); return *this; }
  Params& Add(std::string&& v) { values_.emplace_back(std::move(v)); return *this; }
  // A null pointer is SQL NULL.
  Params& Add(const char* v);
  Params& Add(std::nullptr_t) { values_.emplace_back(std::nullopt); return *this; }
  Params& Add(std::nullopt_t) { values_.emplace_back(std::nullopt); return *this; }
  Params& Add(bool v) { values_.emplace_back(v ? "true" : "false"); return *this; }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Params& Add(T v) {
    if constexpr (std::is_signed_v<T>) return addInt(static_cast<int64_t>(v));
    else return addUint(static_cast<uint64_t>(v));
  }
  // Shortest text that reads back as the same double; NaN and infinities in
  // PostgreSQL's spelling.
  Params& Add(double v);
  Params& Add(float v) { return Add(static_cast<double>(v)); }
  // RFC 3339 in UTC with nanoseconds (PostgreSQL keeps microseconds).
  Params& Add(const platform::Time& t);
  // Arrays, for "= ANY($1)".
  Params& Add(std::span<const std::string> v);
  Params& Add(const std::vector<std::string>& v) { return Add(std::span<const std::string>(v)); }
  Params& Add(std::span<const int64_t> v);
  Params& Add(const std::vector<int64_t>& v) { return Add(std::span<const int64_t>(v)); }
  // NULL when empty.
  template <typename T>
  Params& Add(const std::optional<T>& v) {
    if (!v) return Add(std::nullopt);
    return Add(*v);
  }
  // Already in text form.
  Params& AddParam(Param p) { values_.push_back(std::move(p)); return *this; }

  size_t Size() const { return values_.size(); }
  bool Empty() const { return values_.empty(); }
  const Param& operator[](size_t i) const { return values_[i]; }
  const std::vector<Param>& Values() const { return values_; }

 private:
  Params& addInt(int64_t v);
  Params& addUint(uint64_t v);
  std::vector<Param> values_;
};

namespace detail {
struct ResultHandle;  // owns one PGresult
}

// One row of a result. Cheap to copy; keeps the whole result alive. Views
// returned by Text and ColumnName stay valid as long as any Row or Rows of
// the result exists.
//
// The typed readers expect the column's text form to fit: reading a column
// as the wrong type is a programming error and throws std::logic_error. A
// NULL reads as the zero value; the Opt* readers give nullopt instead.
class Row {
 public:
  Row() = default;

  size_t Size() const;
  bool IsNull(size_t i) const;
  std::string_view Text(size_t i) const;
  int64_t Int64(size_t i) const;
  double Double(size_t i) const;
  bool Bool(size_t i) const;
  platform::Time Time(size_t i) const;

  std::optional<std::string> OptText(size_t i) const;
  std::optional<int64_t> OptInt64(size_t i) const;
  std::optional<double> OptDouble(size_t i) const;
  std::optional<bool> OptBool(size_t i) const;
  std::optional<platform::Time> OptTime(size_t i) const;

  std::string_view ColumnName(size_t i) const;
  // The position of the named column, if the result has one.
  std::optional<size_t> ColumnIndex(std::string_view name) const;

 private:
  friend class Rows;
  Row(std::shared_ptr<const detail::ResultHandle> res, int row) : res_(std::move(res)), row_(row) {}
  const char* value(size_t i) const;
  std::shared_ptr<const detail::ResultHandle> res_;
  int row_ = 0;
};

// The result of one statement: its rows (possibly none) and the number of
// rows it affected.
class Rows {
 public:
  Rows() = default;

  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  Row operator[](size_t i) const;
  // Rows inserted, updated, deleted, selected, ... as the command tag says; 0
  // for commands that report no count.
  int64_t Affected() const;
  // The command tag, e.g. "INSERT 0 1".
  std::string_view Command() const;
  size_t Columns() const;
  std::string_view ColumnName(size_t i) const;

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Row operator*() const { return (*rows_)[i_]; }
    Iterator& operator++() { ++i_; return *this; }
    Iterator operator++(int) { Iterator t = *this; ++i_; return t; }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    friend class Rows;
    Iterator(const Rows* rows, size_t i) : rows_(rows), i_(i) {}
    const Rows* rows_ = nullptr;
    size_t i_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, Size()); }

 private:
  friend struct detail::ResultHandle;
  friend class Conn;
  explicit Rows(std::shared_ptr<const detail::ResultHandle> res) : res_(std::move(res)) {}
  std::shared_ptr<const detail::ResultHandle> res_;
};

// One statement of a pipeline. SQL must outlive the Pipeline call.
struct Statement {
  std::string_view SQL;
  Params Args;
};

// What a pipeline did: one result per statement up to the first failure;
// FailedAt and Err name that failure (the statements after it did not run).
struct PipelineResult {
  std::vector<Rows> Results;
  std::optional<size_t> FailedAt;
  Error Err;
};

namespace detail {
struct PooledConn;
struct PoolImpl;
}  // namespace detail

// One connection, lent by Pool::WithConn or Pool::Tx for the length of a
// callback. Not for use from several threads at once.
class Conn {
 public:
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& args = {});
  // The first row; kNoRows when there is none.
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Params& args = {});
  // The number of rows affected.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& args = {});
  // The statements in libpq's pipeline mode: one round trip, yet the same
  // effect as running them one after another, each in its own transaction
  // unless the statements themselves open one with BEGIN (a block left open
  // at the end is rolled back). Stops at the first failure. The returned
  // error is for a failure to talk to the server before anything ran.
  Result<PipelineResult> Pipeline(const Context& ctx, std::span<const Statement> statements);
  // Several statements in one string, without parameters (simple protocol,
  // one implicit transaction unless the script manages its own).
  Status ExecScript(const Context& ctx, std::string_view sql);
  // BEGIN, fn, then COMMIT, or ROLLBACK when fn fails (its error is
  // returned). A COMMIT that the server turns into a rollback is an error.
  Status Tx(const Context& ctx, const std::function<Status(Conn&)>& fn);

 private:
  friend struct detail::PoolImpl;
  explicit Conn(detail::PooledConn* c) : c_(c) {}
  detail::PooledConn* c_;
};

struct PoolStats {
  size_t MaxConns = 0;   // the bound on open connections
  size_t Open = 0;       // connections open or being opened
  size_t Idle = 0;       // open and waiting for a caller
};

// A bounded set of connections, safe for concurrent use. Connections that
// broke are dropped and replaced on demand, so calls fail while the server
// is away and work again once it is back. Each connection lives at most 30
// minutes. The size bound is 8 unless the connection string carries
// pool_max_conns.
class Pool {
 public:
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& args = {});
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Params& args = {});
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& args = {});
  Result<PipelineResult> Pipeline(const Context& ctx, std::span<const Statement> statements);
  Result<PipelineResult> Pipeline(const Context& ctx, std::initializer_list<Statement> statements) {
    return Pipeline(ctx, std::span<const Statement>(statements.begin(), statements.size()));
  }
  // fn inside BEGIN ... COMMIT on one connection (see Conn::Tx).
  Status Tx(const Context& ctx, const std::function<Status(Conn&)>& fn);
  // Lends one connection to fn for several statements on the same session.
  Status WithConn(const Context& ctx, const std::function<Status(Conn&)>& fn);
  // Makes sure a connection can be had and answers.
  Status Ping(const Context& ctx);

  PoolStats Stats() const;
  // Closes idle connections now and the others when their callers are done;
  // later calls fail with kPoolClosed. Idempotent.
  void Close();

 private:
  friend struct detail::PoolImpl;
  explicit Pool(std::unique_ptr<detail::PoolImpl> impl);
  std::unique_ptr<detail::PoolImpl> impl_;
};

// Opens a pool for connString (keyword/value or URL form) and makes one
// connection to prove it works, waiting at most 5 seconds for that.
// Errors: "empty DSN", "parse DSN: <cause>", "open pool: <cause>", "ping: <cause>".
Result<std::shared_ptr<Pool>> Open(const Context& ctx, std::string_view connString);

}  // namespace orvane::database
