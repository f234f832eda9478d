#include "internal/services/quarantine/repo.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/records.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fiber/fiber.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/quarantine/committer.hpp"

namespace orvane::quarantine {

namespace {

// Built once from kMessageFields, so the sixteen columns can never drift
// from the record.
const std::string& selectList() {
  static const std::string s = kMessageFields.SelectList();
  return s;
}

const std::string& listSQL() {
  static const std::string sql =
      "SELECT " + selectList() + " FROM quarantine_messages ORDER BY received_at DESC, id DESC LIMIT $1";
  return sql;
}

// A LIKE pattern matching s anywhere: its own percent signs, underscores
// and backslashes (LIKE's default escape character) stand for themselves.
std::string containsPattern(std::string_view s) {
  std::string p = "%";
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

const std::string& listForRecipientsSQL() {
  static const std::string sql = "SELECT " + selectList() +
                                 " FROM quarantine_messages WHERE lower(recipient) = ANY($1)"
                                 " ORDER BY received_at DESC, id DESC LIMIT $2";
  return sql;
}

const std::string& getSQL() {
  static const std::string sql = "SELECT " + selectList() + " FROM quarantine_messages WHERE id = $1";
  return sql;
}

// The only guard of a status change is the status in the WHERE clause.
std::string flipSQL(std::string_view atColumn, std::string_view byColumn) {
  return "UPDATE quarantine_messages SET status = $2, " + std::string(atColumn) + " = now(), " +
         std::string(byColumn) + " = $3 WHERE id = $1 AND status = 'quarantined' RETURNING " + selectList();
}

const std::string& releaseSQL() {
  static const std::string sql = flipSQL("released_at", "released_by");
  return sql;
}

const std::string& discardSQL() {
  static const std::string sql = flipSQL("discarded_at", "discarded_by");
  return sql;
}

Result<Message> scan(const database::Row& row) { return database::ScanRecord<Message>(row); }

Result<std::vector<Message>> scanAll(const Result<database::Rows>& rows) {
  return database::ScanRecords<Message>(rows);
}

}  // namespace

int64_t EffectiveLimit(int64_t limit) {
  return limit < 1 || limit > kMaxListLimit ? kDefaultListLimit : limit;
}

std::string BlobID(std::string_view body) { return platform::crypto::SHA256Hex(body); }

std::string BlobFilePath(std::string_view dir, std::string_view blobID) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(blobID);
  p.append(".eml");
  return p;
}

PGRepo::PGRepo(std::shared_ptr<database::Pool> pool, std::string blobDir, std::string nodeID)
    : pool_(std::move(pool)),
      blobDir_(std::move(blobDir)),
      nodeID_(std::move(nodeID)),
      committer_(std::make_unique<intakeCommitter>(pool_, blobDir_, nodeID_)) {}

PGRepo::~PGRepo() = default;

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool, std::string blobDir, std::string nodeID) {
  return std::make_shared<PGRepo>(std::move(pool), std::move(blobDir), std::move(nodeID));
}

std::string PGRepo::BlobPath(const Message& m) const { return BlobFilePath(blobDir_, m.BlobID); }

Result<std::vector<Message>> PGRepo::List(const Context& ctx, int64_t limit) {
  return scanAll(pool_->Query(ctx, listSQL(), {EffectiveLimit(limit)}));
}

Result<MessagePage> PGRepo::ListPage(const Context& ctx, const ListQuery& q) {
  const int64_t limit = EffectiveLimit(q.Limit);
  database::FilteredList list("SELECT " + selectList() + " FROM quarantine_messages", "received_at", "id");
  if (!q.Text.empty()) {
    const std::string like = containsPattern(q.Text);
    list.Where("sender ILIKE ? OR recipient ILIKE ? OR subject ILIKE ?", like, like, like);
  }
  if (!q.Status.empty()) list.Where("status = ?", q.Status);
  if (q.Since) list.Where("received_at >= ?::timestamptz", *q.Since);
  if (q.Until) list.Where("received_at < ?::timestamptz", *q.Until);
  list.After(q.Before);
  // One row more than the page tells whether another page follows.
  const std::string sql = list.SQL(limit + 1);
  auto rows = scanAll(pool_->Query(ctx, sql, list.Args()));
  if (!rows) return Fail(rows.error());
  MessagePage page;
  page.Messages = std::move(*rows);
  if (static_cast<int64_t>(page.Messages.size()) > limit) {
    page.Messages.resize(static_cast<size_t>(limit));
    page.Next = database::Keyset{.At = page.Messages.back().ReceivedAt, .ID = page.Messages.back().ID};
  }
  return page;
}

Result<StatusCounts> PGRepo::CountByStatus(const Context& ctx, std::optional<platform::Time> since,
                                           std::optional<platform::Time> until) {
  auto row = pool_->QueryRow(ctx,
                             "SELECT count(*) FILTER (WHERE status = 'quarantined'), "
                             "count(*) FILTER (WHERE status = 'released'), "
                             "count(*) FILTER (WHERE status = 'discarded') FROM quarantine_messages "
                             "WHERE ($1::timestamptz IS NULL OR received_at >= $1) "
                             "AND ($2::timestamptz IS NULL OR received_at < $2)",
                             {since, until});
  if (!row) return Fail(row.error());
  return StatusCounts{.Quarantined = row->Int64(0), .Released = row->Int64(1), .Discarded = row->Int64(2)};
}

Result<std::vector<Message>> PGRepo::ListForRecipients(const Context& ctx, const std::vector<std::string>& recipients,
                                                       int64_t limit) {
  if (recipients.empty()) return std::vector<Message>{};
  std::vector<std::string> wanted;
  wanted.reserve(recipients.size());
  for (const auto& r : recipients) wanted.push_back(LowerASCII(TrimSpace(r)));
  return scanAll(pool_->Query(ctx, listForRecipientsSQL(), {wanted, EffectiveLimit(limit)}));
}

Result<Message> PGRepo::Get(const Context& ctx, int64_t id) {
  return database::ScanOne<Message>(pool_->QueryRow(ctx, getSQL(), {id}), kNotFound);
}

Result<Message> PGRepo::Store(const Context& ctx, const StoreRequest& req, std::string_view body,
                              const std::optional<StoreAudit>& audit) {
  // The file comes first: a row must never point at bytes that were not
  // kept. A row missing after a database failure is added by the next store
  // of the same bytes, which finds the file in place. The folder is synced
  // by the committer, once for every file of a batch, before the rows.
  // Hash, write and sync take the blocking pool on a fiber.
  std::string blobID, path;
  if (auto st = platform::fiber::Blocking([&]() -> Status {
        blobID = BlobID(body);
        path = BlobFilePath(blobDir_, blobID);
        if (auto mk = platform::fs::MkdirAll(blobDir_, kBlobDirMode); !mk) return mk;
        if (auto w = writeBlobOnce(path, body, FolderSync::Later); !w) return Fail(w.error());
        return Ok();
      });
      !st)
    return Fail(st.error());

  auto stored = committer_->Commit(ctx, pendingIntake{.Req = req,
                                                      .BlobID = blobID,
                                                      .Size = static_cast<int64_t>(body.size()),
                                                      .Audit = audit,
                                                      .Ctx = ctx});
  if (!stored) return Fail(stored.error());
  // The orphan sweep may have taken the file while the row was on its way
  // (it looked before the row existed); the row now keeps it, so put it back.
  if (auto w = platform::fiber::Blocking([&] { return writeBlobOnce(path, body); }); !w) return Fail(w.error());
  return stored;
}

Result<Message> PGRepo::flipStatus(const Context& ctx, int64_t id, std::string_view actor, std::string_view status,
                                   const std::string& sql) {
  auto cur = Get(ctx, id);
  if (!cur) return Fail(cur.error());
  if (cur->Status != kStatusQuarantined) return Fail(kNotPending);
  // No row here means another change won between the read and the update;
  // the database client's no-row error goes up unchanged.
  auto row = pool_->QueryRow(ctx, sql, {id, status, actor});
  if (!row) return Fail(row.error());
  return scan(*row);
}

Result<Message> PGRepo::MarkReleased(const Context& ctx, int64_t id, std::string_view actor) {
  return flipStatus(ctx, id, actor, kStatusReleased, releaseSQL());
}

Result<Message> PGRepo::MarkDiscarded(const Context& ctx, int64_t id, std::string_view actor) {
  return flipStatus(ctx, id, actor, kStatusDiscarded, discardSQL());
}

}  // namespace orvane::quarantine
