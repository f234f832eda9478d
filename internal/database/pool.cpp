// The connection pool and the statement cycle over non-blocking libpq: every
// wait is on the connection's socket in short slices, so that a context's
// deadline or cancellation ends it promptly. On a fiber (a request handler)
// the waits park the fiber instead of the thread. A statement cut short is
// cancelled on the server and its connection discarded.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "internal/database/detail.hpp"
#include "internal/database/poolwait.hpp"
#include "internal/platform/fiber/fiber.hpp"
#include "internal/platform/text.hpp"

namespace orvane::database {

namespace detail {

using Clock = std::chrono::steady_clock;

// Longest single wait, so that a cancelled context is noticed quickly.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// Cancel requests on their way at once. PQcancel has no time-out of its own:
// against a server that hangs instead of refusing, each one waits until the
// server moves again, so their number is bounded.
constexpr int kMaxCancelsInFlight = 4;
std::atomic<int> cancelsInFlight{0};

struct PooledConn {
  PGconn* pg = nullptr;
  Clock::time_point created;
  bool bad = false;  // must not go back to the pool
};

namespace {

void discardNotice(void*, const char*) {}

std::string trimmed(const char* s) { return s == nullptr ? std::string() : std::string(TrimSpace(s)); }

// Waits until fd is ready for events or the context ends. Returns the
// ready events, 0 when the context ended, -1 (errno set) on failure.
int waitIO(int fd, short events, const Context& ctx) {
  if (fd < 0) {
    errno = EBADF;  // libpq has closed the socket
    return -1;
  }
  for (;;) {
    if (ctx.Done()) return 0;
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice);
    if (auto rem = ctx.Remaining()) {
      // Round up so that a sub-millisecond remainder does not spin.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem);
      slice = std::min(slice, ms);
    }
    int r = platform::fiber::WaitFD(fd, events, slice);
    if (r > 0) return r;
    if (r < 0 && errno != EINTR) return -1;
  }
}

// The connection's own error text; marks it unusable when it broke.
Error connError(PooledConn* c) {
  if (PQstatus(c->pg) != CONNECTION_OK) c->bad = true;
  std::string msg = trimmed(PQerrorMessage(c->pg));
  if (msg.empty()) msg = "connection failed";
  return Error(msg);
}

// A database error as "ERROR: <message> (SQLSTATE <code>)", with a kind for
// the constraint violations callers act on.
Error resultError(const PGresult* r, PooledConn* c) {
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (code != nullptr && *code != '\0' && primary != nullptr) {
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev == nullptr) sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
    if (sev == nullptr) sev = "ERROR";
    Error e(fmt::format("{}: {} (SQLSTATE {})", sev, primary, code));
    std::string_view sc(code);
    if (sc == "23505") e = e.Also(kUniqueViolation);
    else if (sc == "23503") e = e.Also(kForeignKeyViolation);
    else if (sc == "23514") e = e.Also(kCheckViolation);
    else if (sc == "23502") e = e.Also(kNotNullViolation);
    if (PQstatus(c->pg) != CONNECTION_OK) c->bad = true;
    return e;
  }
  // Raised by libpq itself, usually a lost connection.
  std::string msg = trimmed(PQresultErrorMessage(r));
  if (msg.empty()) return connError(c);
  if (PQstatus(c->pg) != CONNECTION_OK) c->bad = true;
  return Error(msg);
}

// Gives up on the statement in flight: asks the server to cancel it (from a
// detached thread, because PQcancel blocks while it connects) and marks the
// connection for disposal. With too many cancels stuck already the server is
// not answering them; closing the connection is all that is left.
Error abandon(PooledConn* c, const Context& ctx) {
  c->bad = true;
  if (cancelsInFlight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancelsInFlight.fetch_sub(1);
    return ctx.Err();
  }
  if (PGcancel* cancel = PQgetCancel(c->pg)) {
    std::thread([cancel] {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
      cancelsInFlight.fetch_sub(1);
    }).detach();
  } else {
    cancelsInFlight.fetch_sub(1);
  }
  return ctx.Err();
}

// Sends everything libpq has buffered, reading input meanwhile so that the
// server never blocks on a full socket.
Status flushOut(PooledConn* c, const Context& ctx) {
  for (;;) {
    int r = PQflush(c->pg);
    if (r == 0) return Ok();
    if (r < 0) return Fail(connError(c));
    int ev = waitIO(PQsocket(c->pg), POLLIN | POLLOUT, ctx);
    if (ev == 0) return Fail(abandon(c, ctx));
    if (ev < 0) {
      c->bad = true;
      return Failf("poll: {}", ErrnoText(errno));
    }
    if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0 && PQconsumeInput(c->pg) == 0) return Fail(connError(c));
  }
}

// The next result; nullptr once the current statement has none left.
Result<PGresult*> nextResult(PooledConn* c, const Context& ctx) {
  while (PQisBusy(c->pg) != 0) {
    int ev = waitIO(PQsocket(c->pg), POLLIN, ctx);
    if (ev == 0) return Fail(abandon(c, ctx));
    if (ev < 0) {
      c->bad = true;
      return Failf("poll: {}", ErrnoText(errno));
    }
    if (PQconsumeInput(c->pg) == 0) return Fail(connError(c));
  }
  return PQgetResult(c->pg);
}

using ResultPtr = std::shared_ptr<const ResultHandle>;

bool resultOK(ExecStatusType s) {
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY;
}

// Reads every result of the statement (or script) just sent. Returns the
// last one, or the first error.
Result<ResultPtr> collect(PooledConn* c, const Context& ctx) {
  ResultPtr last;
  std::optional<Error> err;
  for (;;) {
    auto r = nextResult(c, ctx);
    if (!r) return Fail(r.error());
    if (*r == nullptr) break;
    auto h = std::make_shared<const ResultHandle>(*r);
    ExecStatusType st = PQresultStatus(*r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      c->bad = true;
      return Failf("COPY is not supported");
    }
    if (resultOK(st)) {
      if (!err) last = h;
    } else if (!err) {
      err = resultError(*r, c);
    }
  }
  if (PQstatus(c->pg) != CONNECTION_OK) c->bad = true;
  if (err) return Fail(*err);
  if (!last) return Fail(connError(c));
  return last;
}

// Keeps the parameter texts in the form PQsendQueryParams wants.
struct ParamArrays {
  explicit ParamArrays(const Params& p) {
    values.reserve(p.Size());
    for (const Param& v : p.Values()) values.push_back(v ? v->c_str() : nullptr);
  }
  int count() const { return static_cast<int>(values.size()); }
  const char* const* data() const { return values.empty() ? nullptr : values.data(); }
  std::vector<const char*> values;
};

bool sendParams(PooledConn* c, const std::string& sql, const Params& args) {
  ParamArrays pa(args);
  return PQsendQueryParams(c->pg, sql.c_str(), pa.count(), nullptr, pa.data(), nullptr, nullptr, 0) == 1;
}

bool isWord(std::string_view s, size_t i) {
  return i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_');
}

// The upper-cased words of s after white space and comments, at most n.
std::vector<std::string> leadingWords(std::string_view s, size_t n) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size() && words.size() < n) {
    char ch = s[i];
    if (std::isspace(static_cast<unsigned char>(ch))) {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      auto e = s.find('\n', i);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else if (s.substr(i, 2) == "/*") {
      auto e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? s.size() : e + 2;
    } else if (isWord(s, i)) {
      std::string w;
      while (isWord(s, i)) w.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++]))));
      words.push_back(std::move(w));
    } else {
      break;
    }
  }
  return words;
}

}  // namespace

TxControl classifyStatement(std::string_view sql) {
  auto w = leadingWords(sql, 2);
  if (w.empty()) return TxControl::None;
  const std::string& a = w[0];
  std::string b = w.size() > 1 ? w[1] : "";
  if (a == "BEGIN" || a == "START") return TxControl::Begin;
  if (a == "COMMIT" || a == "ROLLBACK") {
    if (b == "PREPARED" || b == "TO") return TxControl::Other;
    return TxControl::End;
  }
  if (a == "END" || a == "ABORT") return TxControl::End;
  if (a == "PREPARE" && b == "TRANSACTION") return TxControl::End;
  if (a == "SAVEPOINT" || a == "RELEASE") return TxControl::Other;
  return TxControl::None;
}

// ---- connections ----

struct PoolImpl {
  ConnConfig cfg;
  std::vector<const char*> keys, vals;  // NULL-terminated, into cfg.Params

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<PooledConn*> idle;  // most recently used last
  // Fibers waiting for a connection, oldest first, woken like the threads
  // on cv; a waker leaves the list when it is used.
  struct Sleeper {
    platform::fiber::Waker waker;
    bool queued = false;
  };
  std::list<Sleeper*> sleepers;
  size_t open = 0;                // idle + lent + being connected
  bool closed = false;
  // Acquisitions, those that found every connection lent, the time they
  // waited for one, and those whose context ended while waiting.
  std::atomic<uint64_t> acquires{0}, waits{0}, waitNanos{0}, waitsFailed{0};

  static PoolWaitStats waitStats(const Pool& pool) {
    const PoolImpl& p = *pool.impl_;
    return PoolWaitStats{
        .Acquires = p.acquires.load(std::memory_order_relaxed),
        .Waits = p.waits.load(std::memory_order_relaxed),
        .WaitsFailed = p.waitsFailed.load(std::memory_order_relaxed),
        .WaitSeconds = static_cast<double>(p.waitNanos.load(std::memory_order_relaxed)) / 1e9,
    };
  }

  explicit PoolImpl(ConnConfig c) : cfg(std::move(c)) {
    for (auto& [k, v] : cfg.Params) {
      keys.push_back(k.c_str());
      vals.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    vals.push_back(nullptr);
  }

  static Result<std::shared_ptr<Pool>> create(ConnConfig cfg) {
    if (cfg.MaxConns < 1) return Failf("pool_max_conns must be greater than 0");
    return std::shared_ptr<Pool>(new Pool(std::make_unique<PoolImpl>(std::move(cfg))));
  }

  static void destroy(PooledConn* c) {
    if (c == nullptr) return;
    PQfinish(c->pg);
    delete c;
  }

  bool expired(const PooledConn* c) const { return Clock::now() - c->created >= cfg.MaxConnLifetime; }

  // An idle connection with anything to read has been told something by
  // the server, most likely that it is going away: not worth keeping.
  static bool looksHealthy(PooledConn* c) {
    if (PQstatus(c->pg) != CONNECTION_OK) return false;
    pollfd p{PQsocket(c->pg), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  Result<PooledConn*> connect(const Context& ctx) {
    PGconn* pg = PQconnectStartParams(keys.data(), vals.data(), 0);
    if (pg == nullptr) return Failf("out of memory");
    auto c = std::make_unique<PooledConn>();
    c->pg = pg;
    c->created = Clock::now();
    PQsetNoticeProcessor(pg, discardNotice, nullptr);
    if (PQstatus(pg) == CONNECTION_BAD) {
      Error e = connError(c.get());
      destroy(c.release());
      return Fail(e);
    }
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        Error e = connError(c.get());
        destroy(c.release());
        return Fail(e);
      }
      int ev = waitIO(PQsocket(pg), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx);
      if (ev == 0) {
        destroy(c.release());
        return Fail(ctx.Err());
      }
      if (ev < 0) {
        std::string e = ErrnoText(errno);
        destroy(c.release());
        return Failf("poll: {}", e);
      }
      st = PQconnectPoll(pg);
    }
    if (PQsetnonblocking(pg, 1) != 0) {
      Error e = connError(c.get());
      destroy(c.release());
      return Fail(e);
    }
    return c.release();
  }

  Result<PooledConn*> acquire(const Context& ctx) {
    if (ctx.Done()) return Fail(ctx.Err());
    acquires.fetch_add(1, std::memory_order_relaxed);
    // Set at the first wait; the time until the loop is left is counted.
    std::optional<Clock::time_point> waitStart;
    struct WaitTimer {
      PoolImpl* pool;
      std::optional<Clock::time_point>& start;
      ~WaitTimer() {
        if (!start) return;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *start).count();
        pool->waitNanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(ns, 0)), std::memory_order_relaxed);
      }
    } waitTimer{this, waitStart};
    std::vector<PooledConn*> stale;
    auto dropStale = [&stale] {
      for (auto* s : stale) destroy(s);
      stale.clear();
    };
    std::unique_lock lk(mu);
    for (;;) {
      if (closed) {
        lk.unlock();
        dropStale();
        return Fail(kPoolClosed);
      }
      while (!idle.empty()) {
        PooledConn* c = idle.back();
        idle.pop_back();
        if (expired(c) || !looksHealthy(c)) {
          --open;
          stale.push_back(c);
          continue;
        }
        lk.unlock();
        dropStale();
        return c;
      }
      if (open < cfg.MaxConns) {
        ++open;
        lk.unlock();
        dropStale();
        auto c = connect(ctx);
        if (!c) {
          std::lock_guard g(mu);
          --open;
          wakeOne();
        }
        return c;
      }
      if (!stale.empty()) {
        lk.unlock();
        dropStale();
        lk.lock();
        continue;
      }
      if (!waitStart) {
        waitStart = Clock::now();
        waits.fetch_add(1, std::memory_order_relaxed);
      }
      auto slice = std::chrono::duration_cast<Clock::duration>(kWaitSlice);
      if (auto rem = ctx.Remaining()) slice = std::min(slice, *rem);
      if (platform::fiber::InFiber()) {
        // Queued under the lock that saw no connection, so a release in
        // between cannot be missed; unlocked before the fiber parks.
        Sleeper me;
        std::list<Sleeper*>::iterator at;
        platform::fiber::Park(slice, [&](platform::fiber::Waker w) {
          me.waker = std::move(w);
          me.queued = true;
          at = sleepers.insert(sleepers.end(), &me);
          lk.unlock();
        });
        lk.lock();
        if (me.queued) sleepers.erase(at);
      } else {
        cv.wait_for(lk, slice);
      }
      if (ctx.Done()) {
        waitsFailed.fetch_add(1, std::memory_order_relaxed);
        return Fail(ctx.Err());
      }
    }
  }

  // Under mu: a connection (or room for one) became free.
  void wakeOne() {
    cv.notify_one();
    if (sleepers.empty()) return;
    Sleeper* s = sleepers.front();
    sleepers.pop_front();
    s->queued = false;
    s->waker.Wake();
  }

  void release(PooledConn* c) {
    bool keep = !c->bad && PQstatus(c->pg) == CONNECTION_OK &&
                PQtransactionStatus(c->pg) == PQTRANS_IDLE && !expired(c);
    {
      std::lock_guard g(mu);
      if (keep && !closed) {
        idle.push_back(c);
        wakeOne();
        return;
      }
      --open;
      wakeOne();
    }
    destroy(c);
  }

  // Runs fn with a connection lent for its duration.
  template <typename F>
  auto with(const Context& ctx, F&& fn) -> decltype(fn(std::declval<Conn&>())) {
    auto c = acquire(ctx);
    if (!c) return Fail(c.error());
    struct Lease {
      PoolImpl* pool;
      PooledConn* conn;
      ~Lease() { pool->release(conn); }
    } lease{this, *c};
    Conn conn(*c);
    return fn(conn);
  }

  void close() {
    std::vector<PooledConn*> drop;
    {
      std::lock_guard g(mu);
      closed = true;
      drop.swap(idle);
      open -= drop.size();
      cv.notify_all();
      while (!sleepers.empty()) wakeOne();
    }
    for (auto* c : drop) destroy(c);
  }
};

Result<std::shared_ptr<Pool>> newPool(ConnConfig cfg) { return PoolImpl::create(std::move(cfg)); }

}  // namespace detail

using detail::collect;
using detail::flushOut;
using detail::nextResult;

// ---- Conn ----

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Params& args) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::string q(sql);
  if (!detail::sendParams(c_, q, args)) return Fail(detail::connError(c_));
  if (auto st = flushOut(c_, ctx); !st) return Fail(st.error());
  auto r = collect(c_, ctx);
  if (!r) return Fail(r.error());
  return Rows(std::move(*r));
}

Result<Row> Conn::QueryRow(const Context& ctx, std::string_view sql, const Params& args) {
  auto rows = Query(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  if (rows->Empty()) return Fail(kNoRows);
  return (*rows)[0];
}

Result<int64_t> Conn::Exec(const Context& ctx, std::string_view sql, const Params& args) {
  auto rows = Query(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  return rows->Affected();
}

Status Conn::ExecScript(const Context& ctx, std::string_view sql) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::string q(sql);
  if (PQsendQuery(c_->pg, q.c_str()) != 1) return Fail(detail::connError(c_));
  if (auto st = flushOut(c_, ctx); !st) return st;
  auto r = collect(c_, ctx);
  if (!r) return Fail(r.error());
  return Ok();
}

Status Conn::Tx(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  if (auto r = Exec(ctx, "BEGIN"); !r) return Fail(r.error());
  Status st;
  try {
    st = fn(*this);
  } catch (...) {
    c_->bad = true;  // closing the session rolls the transaction back
    throw;
  }
  if (!st) {
    if (c_->bad || ctx.Done() || !Exec(ctx, "ROLLBACK")) c_->bad = true;
    return st;
  }
  auto r = Query(ctx, "COMMIT");
  if (!r) return Fail(r.error());
  // The server answers COMMIT of a failed transaction with a rollback.
  if (r->Command() == "ROLLBACK") return Failf("commit unexpectedly resulted in rollback");
  return Ok();
}

Result<PipelineResult> Conn::Pipeline(const Context& ctx, std::span<const Statement> statements) {
  PipelineResult out;
  if (statements.empty()) return out;
  if (ctx.Done()) return Fail(ctx.Err());
  PGconn* pg = c_->pg;
  if (PQenterPipelineMode(pg) != 1) return Fail(detail::connError(c_));

  // Statements outside a block of their own are wrapped in BEGIN/COMMIT:
  // then a failure aborts the rest of the pipeline (the server skips to the
  // sync point) while what ran before it stays committed.
  enum class Part { Begin, Body, Commit };
  struct Item {
    size_t stmt;
    Part part;
  };
  std::vector<Item> plan;
  static const std::string kBegin = "BEGIN", kCommit = "COMMIT";
  static const Params kNone;
  bool inBlock = false;
  bool sent = true;
  for (size_t i = 0; i < statements.size() && sent; ++i) {
    auto kind = detail::classifyStatement(statements[i].SQL);
    bool wrap = !inBlock && kind == detail::TxControl::None;
    if (wrap) {
      sent = detail::sendParams(c_, kBegin, kNone);
      plan.push_back({i, Part::Begin});
    }
    sent = sent && detail::sendParams(c_, std::string(statements[i].SQL), statements[i].Args);
    plan.push_back({i, Part::Body});
    if (wrap) {
      sent = sent && detail::sendParams(c_, kCommit, kNone);
      plan.push_back({i, Part::Commit});
    }
    // Have the server send each statement's results as soon as they exist,
    // so that a failure or a deadline is pinned on the right statement.
    sent = sent && PQsendFlushRequest(pg) == 1;
    if (kind == detail::TxControl::Begin) inBlock = true;
    if (kind == detail::TxControl::End) inBlock = false;
  }
  if (!sent || PQpipelineSync(pg) != 1) {
    c_->bad = true;
    return Fail(detail::connError(c_));
  }
  if (auto st = flushOut(c_, ctx); !st) return Fail(st.error());

  auto fail = [&](size_t at, Error e) {
    if (!out.FailedAt) {
      out.FailedAt = at;
      out.Err = std::move(e);
      out.Results.resize(std::min(out.Results.size(), at));
    }
  };
  for (const Item& item : plan) {
    auto r = nextResult(c_, ctx);
    if (!r || *r == nullptr) {
      // Lost the connection or the context mid-way: what ran is unknown
      // from here on.
      c_->bad = true;
      fail(item.stmt, r ? detail::connError(c_) : r.error());
      return out;
    }
    auto h = std::make_shared<const detail::ResultHandle>(*r);
    ExecStatusType st = PQresultStatus(*r);
    if (st == PGRES_PIPELINE_ABORTED) {
      // skipped after an earlier failure
    } else if (!detail::resultOK(st)) {
      fail(item.stmt, detail::resultError(*r, c_));
    } else if (item.part == Part::Body && !out.FailedAt) {
      out.Results.push_back(Rows(h));
    }
    // Each statement's results end with a null.
    auto end = nextResult(c_, ctx);
    if (!end || *end != nullptr) {
      if (end && *end != nullptr) PQclear(*end);
      c_->bad = true;
      if (!end) fail(item.stmt, end.error());
      return out;
    }
  }
  for (;;) {
    auto r = nextResult(c_, ctx);
    if (!r || *r == nullptr) {
      c_->bad = true;
      return out;
    }
    bool sync = PQresultStatus(*r) == PGRES_PIPELINE_SYNC;
    PQclear(*r);
    if (sync) break;
  }
  if (PQexitPipelineMode(pg) != 1) {
    c_->bad = true;
    return out;
  }
  // A block the statements left open (or that failed) ends here.
  if (PQtransactionStatus(pg) != PQTRANS_IDLE && !Exec(ctx, "ROLLBACK")) c_->bad = true;
  return out;
}

// ---- Pool ----

Pool::Pool(std::unique_ptr<detail::PoolImpl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() { impl_->close(); }

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Params& args) {
  return impl_->with(ctx, [&](Conn& c) { return c.Query(ctx, sql, args); });
}

Result<Row> Pool::QueryRow(const Context& ctx, std::string_view sql, const Params& args) {
  return impl_->with(ctx, [&](Conn& c) { return c.QueryRow(ctx, sql, args); });
}

Result<int64_t> Pool::Exec(const Context& ctx, std::string_view sql, const Params& args) {
  return impl_->with(ctx, [&](Conn& c) { return c.Exec(ctx, sql, args); });
}

Result<PipelineResult> Pool::Pipeline(const Context& ctx, std::span<const Statement> statements) {
  if (statements.empty()) return PipelineResult{};
  return impl_->with(ctx, [&](Conn& c) { return c.Pipeline(ctx, statements); });
}

Status Pool::Tx(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  return impl_->with(ctx, [&](Conn& c) { return c.Tx(ctx, fn); });
}

Status Pool::WithConn(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  return impl_->with(ctx, [&](Conn& c) { return fn(c); });
}

Status Pool::Ping(const Context& ctx) {
  return impl_->with(ctx, [&](Conn& c) -> Status {
    auto r = c.Exec(ctx, ";");
    if (!r) return Fail(r.error());
    return Ok();
  });
}

PoolStats Pool::Stats() const {
  std::lock_guard g(impl_->mu);
  return PoolStats{impl_->cfg.MaxConns, impl_->open, impl_->idle.size()};
}

void Pool::Close() { impl_->close(); }

PoolWaitStats WaitStats(const Pool& p) { return detail::PoolImpl::waitStats(p); }

Result<std::shared_ptr<Pool>> Open(const Context& ctx, std::string_view connString) {
  if (connString.empty()) return Failf("empty DSN");
  auto cfg = detail::parseConnString(connString);
  if (!cfg) return Fail(cfg.error().Wrap("parse DSN"));
  auto pool = detail::newPool(std::move(*cfg));
  if (!pool) return Fail(pool.error().Wrap("open pool"));
  Context pingCtx = Context::WithTimeout(ctx, std::chrono::seconds(5));
  CancelGuard guard(pingCtx);
  if (auto st = (*pool)->Ping(pingCtx); !st) {
    (*pool)->Close();
    return Fail(st.error().Wrap("ping"));
  }
  return pool;
}

}  // namespace orvane::database
