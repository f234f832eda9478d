/*
 * Stores sender and content mail-filter rules in PostgreSQL behind PGRepo. The SQL text for each
 * record type is built once from its field table and kept in function-local statics, so column
 * lists, placeholder numbers and RETURNING lists follow the records. Each create or update first
 * runs the matching validator, which normalises the record in place. It then binds the record's
 * params in field-table order, and an update appends the id as the last parameter. The per-user
 * create path takes an advisory transaction lock keyed by the lower-cased mailbox, counts that
 * mailbox's sender and user-scope content rules together, and inserts only while the count is
 * below the limit.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/database/records.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/mailfilters/filters.hpp"

namespace orvane::mailfilters {

namespace {

// The statements are built once from the field tables, so their column lists
// follow the records. Reads coalesce the nullable text columns to ''; writes
// turn '' back into NULL.
template <typename T>
struct Statements {
  // Both insert and update end in RETURNING selectList, so every write hands back the stored row
  // in the same shape a read gives.
  std::string selectList, insert, update;

  Statements(const json::Table<T>& table, std::string_view tableName) {
    selectList = table.SelectList();
    std::string names, values, sets;
    // n numbers the placeholders $1..$n over the writable columns in field-table order, and the
    // values from params() must arrive in that same order.
    size_t n = 0;
    for (const auto& f : table.Fields()) {
      // Fields that are not columns, or are read-only, get no placeholder, so they are never
      // written by either statement.
      if (!f.IsColumn() || f.Has(json::ReadOnly)) continue;
      ++n;
      std::string p = "$" + std::to_string(n);
      // For example, a third writable text column marked NullWhenEmpty gets "NULLIF($3, '')", so
      // an empty string is stored as NULL.
      if (f.Has(json::NullWhenEmpty) && f.IsText()) p = "NULLIF(" + p + ", '')";
      if (n > 1) names += ", ", values += ", ";
      names += f.Column();
      values += p;
      // sets keeps its trailing ", " because "updated_at = NOW()" is always appended after it, so
      // the SET list never ends in a comma.
      sets += f.Column() + " = " + p + ", ";
    }
    const std::string t(tableName);
    insert = "INSERT INTO " + t + " (" + names + ") VALUES (" + values + ") RETURNING " + selectList;
    // With three writable columns the text reads "SET a = $1, b = $2, c = $3, updated_at = NOW()
    // WHERE id = $4", which is why the update methods add the id after the record's params.
    update = "UPDATE " + t + " SET " + sets + "updated_at = NOW() WHERE id = $" + std::to_string(n + 1) +
             " RETURNING " + selectList;
  }
};

const Statements<SenderFilter>& senderSQL() {
  // Built on the first call; the language makes the initialisation of a function-local static run
  // once even under concurrent first calls.
  static const Statements<SenderFilter> s(kSenderFilterFields, "mail_sender_filters");
  return s;
}
const Statements<ContentFilter>& contentSQL() {
  static const Statements<ContentFilter> s(kContentFilterFields, "mail_content_filters");
  return s;
}

// ORDER BY names the table's columns, not the coalesced output columns of
// the same name, so NULLS FIRST applies to the stored values.
const std::string& listSendersSQL() {
  static const std::string sql = "SELECT " + senderSQL().selectList +
                                 " FROM mail_sender_filters f ORDER BY f.domain_id NULLS FIRST,"
                                 " f.user_email NULLS FIRST, f.list_type, f.match_type, f.value";
  return sql;
}
const std::string& listSendersForUserSQL() {
  // Callers pass $1 already trimmed and lower-cased, so comparing with LOWER(user_email) matches
  // however the stored address was spelled.
  static const std::string sql = "SELECT " + senderSQL().selectList +
                                 " FROM mail_sender_filters f WHERE LOWER(f.user_email) = $1"
                                 " ORDER BY f.list_type, f.match_type, f.value";
  return sql;
}
const std::string& getSenderSQL() {
  static const std::string sql = "SELECT " + senderSQL().selectList + " FROM mail_sender_filters WHERE id = $1";
  return sql;
}
constexpr std::string_view kDeleteSenderSQL = "DELETE FROM mail_sender_filters WHERE id = $1";

const std::string& listContentsSQL() {
  static const std::string sql = "SELECT " + contentSQL().selectList +
                                 " FROM mail_content_filters f ORDER BY f.priority ASC, f.scope,"
                                 " f.domain_id NULLS FIRST, f.filter_type";
  return sql;
}
const std::string& listContentsForUserSQL() {
  static const std::string sql = "SELECT " + contentSQL().selectList +
                                 " FROM mail_content_filters f WHERE f.scope = 'user' AND LOWER(f.user_email) = $1"
                                 " ORDER BY f.priority ASC, f.filter_type";
  return sql;
}
const std::string& getContentSQL() {
  static const std::string sql = "SELECT " + contentSQL().selectList + " FROM mail_content_filters WHERE id = $1";
  return sql;
}
constexpr std::string_view kDeleteContentSQL = "DELETE FROM mail_content_filters WHERE id = $1";

// Serialises the rule creations of one mailbox until the transaction ends,
// so two requests at once cannot both pass the count below.
constexpr std::string_view kLockUserSQL = "SELECT pg_advisory_xact_lock(hashtext('mail_filters_per_user'), hashtext($1))";
// Every rule a mailbox owns: its sender rules and its user-scope content rules.
constexpr std::string_view kCountUserSQL =
    "SELECT (SELECT count(*) FROM mail_sender_filters WHERE LOWER(user_email) = $1)"
    " + (SELECT count(*) FROM mail_content_filters WHERE scope = 'user' AND LOWER(user_email) = $1)";

// Turns a record into positional arguments in the order its field table yields them, which must
// line up with the placeholders built in Statements.
template <typename T>
database::Params params(const T& rec) {
  database::Params args;
  for (auto& p : json::tableOf<T>().Params(rec)) args.AddParam(std::move(p));
  return args;
}

// Maps a deletion's affected-row count: an error passes through, 0 rows means the id did not exist
// (kNotFound), and any other count is success.
Status deleted(Result<int64_t> n) {
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(kNotFound);
  return Ok();
}

std::string normalizeEmail(std::string_view email) { return LowerASCII(TrimSpace(email)); }

// Inserts a validated rule of f.UserEmail unless that mailbox already owns
// maxPerUser rules.
template <typename T>
Result<T> insertWithinLimit(const Context& ctx, database::Pool& pool, const std::string& insertSQL, const T& f,
                            int64_t maxPerUser) {
  // The lock key and the count use the same normalised address, so requests that differ only in
  // case or surrounding blanks share one lock and one count.
  const std::string user = normalizeEmail(f.UserEmail);
  std::optional<T> stored;
  auto st = pool.Tx(ctx, [&](database::Conn& c) -> Status {
    if (auto r = c.Exec(ctx, kLockUserSQL, {user}); !r) return Fail(r.error());
    auto n = c.QueryRow(ctx, kCountUserSQL, {user});
    if (!n) return Fail(n.error());
    // For example, with maxPerUser 20 and a mailbox owning 15 sender rules and 5 user-scope
    // content rules, 20 >= 20 fails and nothing is inserted.
    if (n->Int64(0) >= maxPerUser) {
      return Fail(Error(kLimitReached, fmt::format("filter limit reached: at most {} filters per user", maxPerUser)));
    }
    // The insert runs on the same connection inside the transaction, so the advisory lock taken
    // above is still held and no parallel insert can slip in after the count.
    auto rec = database::ScanOne<T>(c.QueryRow(ctx, insertSQL, params(f)));
    if (!rec) return Fail(rec.error());
    stored = std::move(*rec);
    return Ok();
  });
  // When the transaction fails, stored was never set, and this return keeps it from being
  // dereferenced.
  if (!st) return Fail(st.error());
  return std::move(*stored);
}

}  // namespace

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool) {
  return std::make_shared<PGRepo>(std::move(pool));
}

// -- Sender filters ----------------------------------------------------------

Result<std::vector<SenderFilter>> PGRepo::ListSenders(const Context& ctx) {
  return database::ScanRecords<SenderFilter>(pool_->Query(ctx, listSendersSQL()));
}

Result<std::vector<SenderFilter>> PGRepo::ListSendersForUser(const Context& ctx, std::string_view email) {
  const std::string e = normalizeEmail(email);
  // A blank address gives an empty list without running a query.
  if (e.empty()) return std::vector<SenderFilter>{};
  return database::ScanRecords<SenderFilter>(pool_->Query(ctx, listSendersForUserSQL(), {e}));
}

Result<SenderFilter> PGRepo::GetSender(const Context& ctx, int64_t id) {
  // Passing kNotFound makes a missing row a not-found error instead of a scan failure.
  return database::ScanOne<SenderFilter>(pool_->QueryRow(ctx, getSenderSQL(), {id}), kNotFound);
}

Result<SenderFilter> PGRepo::CreateSender(const Context& ctx, SenderFilter f) {
  if (auto st = ValidateSender(f); !st) return Fail(st.error());
  // This path applies no per-mailbox limit; CreateUserSender is the limited one.
  return database::ScanOne<SenderFilter>(pool_->QueryRow(ctx, senderSQL().insert, params(f)));
}

Result<SenderFilter> PGRepo::UpdateSender(const Context& ctx, int64_t id, SenderFilter f) {
  if (auto st = ValidateSender(f); !st) return Fail(st.error());
  auto args = params(f);
  // The id becomes the last placeholder, $n+1, of the built UPDATE.
  args.Add(id);
  // When no row has this id, the UPDATE returns nothing and the result is kNotFound.
  return database::ScanOne<SenderFilter>(pool_->QueryRow(ctx, senderSQL().update, args), kNotFound);
}

Status PGRepo::DeleteSender(const Context& ctx, int64_t id) {
  return deleted(pool_->Exec(ctx, kDeleteSenderSQL, {id}));
}

Result<SenderFilter> PGRepo::CreateUserSender(const Context& ctx, SenderFilter f, int64_t maxPerUser) {
  // Validation runs before the transaction, so an invalid rule never takes the lock or counts
  // rules.
  if (auto st = ValidateSender(f); !st) return Fail(st.error());
  return insertWithinLimit(ctx, *pool_, senderSQL().insert, f, maxPerUser);
}

// -- Content filters ---------------------------------------------------------

Result<std::vector<ContentFilter>> PGRepo::ListContents(const Context& ctx) {
  return database::ScanRecords<ContentFilter>(pool_->Query(ctx, listContentsSQL()));
}

Result<std::vector<ContentFilter>> PGRepo::ListContentsForUser(const Context& ctx, std::string_view email) {
  const std::string e = normalizeEmail(email);
  if (e.empty()) return std::vector<ContentFilter>{};
  return database::ScanRecords<ContentFilter>(pool_->Query(ctx, listContentsForUserSQL(), {e}));
}

Result<ContentFilter> PGRepo::GetContent(const Context& ctx, int64_t id) {
  return database::ScanOne<ContentFilter>(pool_->QueryRow(ctx, getContentSQL(), {id}), kNotFound);
}

Result<ContentFilter> PGRepo::CreateContent(const Context& ctx, ContentFilter f) {
  if (auto st = ValidateContent(f); !st) return Fail(st.error());
  return database::ScanOne<ContentFilter>(pool_->QueryRow(ctx, contentSQL().insert, params(f)));
}

Result<ContentFilter> PGRepo::UpdateContent(const Context& ctx, int64_t id, ContentFilter f) {
  if (auto st = ValidateContent(f); !st) return Fail(st.error());
  auto args = params(f);
  args.Add(id);
  return database::ScanOne<ContentFilter>(pool_->QueryRow(ctx, contentSQL().update, args), kNotFound);
}

Status PGRepo::DeleteContent(const Context& ctx, int64_t id) {
  return deleted(pool_->Exec(ctx, kDeleteContentSQL, {id}));
}

Result<ContentFilter> PGRepo::CreateUserContent(const Context& ctx, ContentFilter f, int64_t maxPerUser) {
  if (auto st = ValidateContent(f); !st) return Fail(st.error());
  return insertWithinLimit(ctx, *pool_, contentSQL().insert, f, maxPerUser);
}

}  // namespace orvane::mailfilters
