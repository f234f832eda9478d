#pragma once
// The quarantine store: an index row per held message in quarantine_messages
// (seen by every node) and the raw message as a blob file on the node that
// took it in, named by the SHA-256 of its bytes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/database/keyset.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/services/quarantine/message.hpp"

namespace orvane::quarantine {

// Fixed errors; the handlers answer 404 and 409 for them.
inline const ErrorKind kNotFound{"quarantine message not found"};
inline const ErrorKind kNotPending{"message not in a releasable/discardable state"};

inline constexpr std::string_view kDefaultBlobDir = "/var/lib/orvane/quarantine";
inline constexpr mode_t kBlobDirMode = 0750;
inline constexpr mode_t kBlobFileMode = 0600;

// A blob file that no row has named for this long is removed by the orphan
// sweep (ORVANE_QUARANTINE_ORPHAN_AGE). It must stay well above the longest
// an intake can take between writing its file and committing its row.
inline constexpr std::chrono::seconds kDefaultOrphanAge{3600};

// List limits: a limit outside 1..500 becomes 100.
inline constexpr int64_t kDefaultListLimit = 100;
inline constexpr int64_t kMaxListLimit = 500;
int64_t EffectiveLimit(int64_t limit);

// The blob id of a raw message: SHA-256 as 64 lower-case hex digits.
std::string BlobID(std::string_view body);
// <dir>/<blob id>.eml
std::string BlobFilePath(std::string_view dir, std::string_view blobID);

// A filtered page of the list (the administrator console's search). Empty
// texts and absent values do not filter.
struct ListQuery {
  std::string Text{};    // case-insensitive substring of sender, recipient or subject
  std::string Status{};  // quarantined, released or discarded
  std::optional<platform::Time> Since{};  // received_at >= Since
  std::optional<platform::Time> Until{};  // received_at < Until
  std::optional<database::Keyset> Before{};  // the previous page's last row
  int64_t Limit = 0;                       // EffectiveLimit
};

// How many messages arrived in a time range, by status.
struct StatusCounts {
  int64_t Quarantined = 0, Released = 0, Discarded = 0;
};

struct MessagePage {
  std::vector<Message> Messages;
  // The last row, when more rows follow it.
  std::optional<database::Keyset> Next;
};

// Retention: messages older than this many days are removed by
// orvane-scheduler (ORVANE_QUARANTINE_RETENTION_DAYS; 0 keeps them forever).
inline constexpr int64_t kDefaultRetentionDays = 30;
// Larger ages are refused as settings and arguments (their seconds would
// not fit the arithmetic).
inline constexpr int64_t kMaxRetentionDays = 1'000'000;
inline constexpr int64_t kPurgeBatch = 500;
inline constexpr std::chrono::milliseconds kPurgePause{50};
inline constexpr std::chrono::hours kRetentionEvery{1};

struct PurgeOptions {
  std::chrono::seconds Age{0};  // rows with received_at older than now - Age go
  int64_t BatchSize = kPurgeBatch;  // rows per statement (and transaction)
  // Between batches, so intakes and status changes get their turn.
  std::chrono::milliseconds Pause = kPurgePause;
  bool DryRun = false;  // only count
};

struct PurgeCounts {
  int64_t Rows = 0;   // rows removed (or due, in a dry run)
  int64_t Files = 0;  // blob files removed (or present, in a dry run)
  int64_t Bytes = 0;  // their size
};

struct PurgeResult {
  PurgeCounts Counts{};
  std::optional<Error> Err{};  // what stopped the run early
};

// Intakes committed together at most: one folder sync, one statement for
// their rows, one for their audit entries and one commit.
inline constexpr size_t kMaxIntakeBatch = 32;

// The audit entry written with a stored message, in the transaction of its
// row; its detail is the stored Message.
struct StoreAudit {
  std::string Actor;
  std::string Action;
};

// Receives one chunk of a copied blob; an error stops the copy.
using ChunkWriter = std::function<Status(std::string_view chunk)>;

class Repo {
 public:
  virtual ~Repo() = default;
  // Where this node keeps the message's blob file (whether or not it is there).
  virtual std::string BlobPath(const Message& m) const = 0;
  // Every status, newest received_at first, at most EffectiveLimit(limit).
  virtual Result<std::vector<Message>> List(const Context& ctx, int64_t limit) = 0;
  // One page of the messages matching q, newest (received_at, id) first.
  virtual Result<MessagePage> ListPage(const Context& ctx, const ListQuery& q) = 0;
  // Messages with since <= received_at < until (absent bounds do not
  // bound), counted by status in one statement.
  virtual Result<StatusCounts> CountByStatus(const Context& ctx, std::optional<platform::Time> since,
                                             std::optional<platform::Time> until) = 0;
  // Messages whose lower-cased recipient is one of the given addresses
  // (each trimmed and lower-cased); an empty list reads nothing.
  virtual Result<std::vector<Message>> ListForRecipients(const Context& ctx,
                                                         const std::vector<std::string>& recipients,
                                                         int64_t limit) = 0;
  // kNotFound when no row has this id.
  virtual Result<Message> Get(const Context& ctx, int64_t id) = 0;
  // Writes the blob file unless it exists, then inserts the row or, for
  // known bytes, refreshes received_at, rspamd_score and (when given)
  // reason of the existing row; status and stamps stay as they are.
  // With audit, the audit entry of the stored message commits with the
  // row; an entry that fails on its own is dropped and the row stands.
  virtual Result<Message> Store(const Context& ctx, const StoreRequest& req, std::string_view body,
                                const std::optional<StoreAudit>& audit) = 0;
  Result<Message> Store(const Context& ctx, const StoreRequest& req, std::string_view body) {
    return Store(ctx, req, body, std::nullopt);
  }
  // quarantined -> released / discarded, stamped with the database's now
  // and the actor. kNotPending when the row is already final; the database's
  // no-row error when another change won the race.
  virtual Result<Message> MarkReleased(const Context& ctx, int64_t id, std::string_view actor) = 0;
  virtual Result<Message> MarkDiscarded(const Context& ctx, int64_t id, std::string_view actor) = 0;
  // Streams the blob file to write in chunks; returns the bytes copied. The
  // open error reads "open <path>: <reason>".
  virtual Result<int64_t> CopyBlob(const ChunkWriter& write, const Message& m) const = 0;
  // Deletes the blob file; a missing file is success.
  virtual Status RemoveBlob(const Message& m) const = 0;
};

class intakeCommitter;

class PGRepo final : public Repo {
 public:
  // blobDir: folder of the blob files; nodeID: written into node_id of
  // every row this repository creates.
  PGRepo(std::shared_ptr<database::Pool> pool, std::string blobDir = std::string(kDefaultBlobDir),
         std::string nodeID = "local");
  // Finishes the intakes already handed to the committer first.
  ~PGRepo() override;
  PGRepo(const PGRepo&) = delete;
  PGRepo& operator=(const PGRepo&) = delete;

  const std::string& BlobDir() const { return blobDir_; }
  const std::string& NodeID() const { return nodeID_; }

  std::string BlobPath(const Message& m) const override;
  Result<std::vector<Message>> List(const Context& ctx, int64_t limit) override;
  Result<MessagePage> ListPage(const Context& ctx, const ListQuery& q) override;
  Result<StatusCounts> CountByStatus(const Context& ctx, std::optional<platform::Time> since,
                                     std::optional<platform::Time> until) override;
  Result<std::vector<Message>> ListForRecipients(const Context& ctx, const std::vector<std::string>& recipients,
                                                 int64_t limit) override;
  Result<Message> Get(const Context& ctx, int64_t id) override;
  // Concurrent stores share their durability costs: each writes and syncs
  // its own blob file, then waits while one committer thread syncs the
  // folder once for the intakes that are ready, inserts their rows (and
  // audit entries) in one transaction and commits once. The next batch
  // gathers while one commits; an intake that comes alone goes at once.
  // A batch that fails is retried one intake per transaction, so a row
  // that fails on its own (say, an unknown domain) fails only its store.
  using Repo::Store;
  Result<Message> Store(const Context& ctx, const StoreRequest& req, std::string_view body,
                        const std::optional<StoreAudit>& audit) override;
  Result<Message> MarkReleased(const Context& ctx, int64_t id, std::string_view actor) override;
  Result<Message> MarkDiscarded(const Context& ctx, int64_t id, std::string_view actor) override;
  Result<int64_t> CopyBlob(const ChunkWriter& write, const Message& m) const override;
  Status RemoveBlob(const Message& m) const override;

  // Removes the blob files in BlobDir that no row names and that no intake
  // has written or reused for at least age, and temporary files of writes
  // that never finished, just as old. Returns how many files went. Safe
  // beside running intakes (see sweep.cpp); a database error removes nothing
  // more and is returned.
  Result<int64_t> SweepOrphans(const Context& ctx, std::chrono::nanoseconds age);

  // Removes the messages received longer ago than opt.Age (every status):
  // each batch of rows goes in one statement, then their blob files. With
  // DryRun nothing changes and the counts say what would go. The counts
  // cover what was done before an error too.
  PurgeResult PurgeOlderThan(const Context& ctx, const PurgeOptions& opt);

 private:
  // One of the two status changes; sql names its stamp columns.
  Result<Message> flipStatus(const Context& ctx, int64_t id, std::string_view actor, std::string_view status,
                             const std::string& sql);

  std::shared_ptr<database::Pool> pool_;
  std::string blobDir_;
  std::string nodeID_;
  // Started with the first store.
  std::unique_ptr<intakeCommitter> committer_;
};

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool, std::string blobDir = std::string(kDefaultBlobDir),
                            std::string nodeID = "local");

// Runs repo.SweepOrphans(age) at once and then every `age` (at least a
// second) until stop ends, each sweep under its own 60-second deadline.
// Logs the number of files removed (only when there were some) and failures;
// never the files themselves.
void RunOrphanSweeps(const Context& stop, PGRepo& repo, std::chrono::nanoseconds age);

// One retention pass: repo.PurgeOlderThan(days) in batches of kPurgeBatch
// with kPurgePause between them, ending early when stop does. Logs one line
// when something was removed (rows and files) and one on failure; whatever
// a failed pass left is due again at the next one.
void RunRetentionPass(const Context& stop, PGRepo& repo, int64_t days);

// -- blob files ---------------------------------------------------------------

// Writes body to path unless a file is there already (an entry that cannot
// be examined also counts as present). The bytes go to a unique temporary
// sibling with mode 0600, are synced and then renamed into place without
// replacing an existing file, so a reader sees the whole message or none.
// An existing file gets its modification time set to now, which keeps the
// orphan sweep away from it; one that vanished before that is written anew.
// Returns whether this call created the file. With FolderSync::Later the
// caller syncs the folder (syncFolder) before anything relies on the name.
enum class FolderSync { Now, Later };
Result<bool> writeBlobOnce(const std::string& path, std::string_view body, FolderSync sync = FolderSync::Now);

// Makes the names created in dir durable (fsync of the folder). A failure
// leaves complete files behind and is not reported.
void syncFolder(const std::string& dir);

// Whether the blob file can be opened for reading: "open <path>: <reason>"
// when it cannot.
Status BlobReadable(const std::string& path);

// -- re-submission --------------------------------------------------------------

// The program that takes a released message back into the local mail system.
inline constexpr std::string_view kSendmailBinary = "sendmail";

// Hands the file at path to `sendmail -i -- <recipient>` (one leading "<"
// and one trailing ">" stripped from the recipient), the file as standard
// input, bound to ctx. Errors: the open error of the file as it is, or
// "sendmail <recipient>: <process error> (<trimmed stderr>)".
Status ResubmitViaSendmail(const Context& ctx, const std::string& path, std::string_view recipient,
                           std::string_view sendmail = kSendmailBinary);

// -- placeholder ------------------------------------------------------------------

// The stand-in message stored when the JSON intake carries no raw message.
std::string syntheticMessage(const StoreRequest& req, platform::Time now);

}  // namespace orvane::quarantine
