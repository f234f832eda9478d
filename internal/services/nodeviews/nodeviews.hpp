#pragma once
// What this node shows of itself in the cluster views: its Postfix mail
// queue, its own service log from the journal, and its quarantine blob
// files. The cluster-wide views gather the same from every node.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"

namespace orvane::nodeviews {

// Fixed errors of BlobFile.
inline const ErrorKind kInvalidBlobID{"invalid id"};
inline const ErrorKind kBlobNotFound{"blob not found on this node"};

// The unit whose journal the log view shows.
inline constexpr std::string_view kServiceUnit = "orvane-api.service";

// One message of `postqueue -p`.
struct postQueueEntry {
  std::string QueueID;    // without the trailing "*" of the active queue
  int64_t Size = 0;
  std::string Timestamp;  // four words of the arrival time, single blanks
  std::string Sender;
};

inline const auto kPostQueueEntryFields = platform::json::Table<postQueueEntry>{"postQueueEntry", {
    {"queue_id", &postQueueEntry::QueueID},
    {"size_bytes", &postQueueEntry::Size},
    {"received_at", &postQueueEntry::Timestamp},
    {"sender", &postQueueEntry::Sender},
}};
inline const auto& TableOf(const postQueueEntry*) { return kPostQueueEntryFields; }

// The entries of `postqueue -p` output; nullopt when it holds no entry line
// (an empty queue answers null, not []). Header, closing, recipient and
// deferral-reason lines are skipped.
std::optional<std::vector<postQueueEntry>> parsePostqueue(std::string_view out);

// This node's mail queue: `postqueue -p` under ctx, parsed. A tool that
// cannot run or fails gives an empty list rather than an error.
std::optional<std::vector<postQueueEntry>> MailQueue(const Context& ctx);

// The last tail entries of the service's journal (`journalctl -o json`
// under ctx), each a JSON object as text. Lines that are not JSON are
// dropped, and a line over 1 MiB ends the reading; a journal that cannot be
// read gives no entries.
std::vector<std::string> JournalEntries(const Context& ctx, int tail);

// A blob id: 1 to 128 of A-Z a-z 0-9 - _.
bool ValidBlobID(std::string_view id);

// The path of blob id's file in the quarantine folder dir, when it is a
// regular file this process can open. kInvalidBlobID for an id outside
// ValidBlobID (nothing is looked up), kBlobNotFound otherwise.
Result<std::string> BlobFile(std::string_view dir, std::string_view id);

}  // namespace orvane::nodeviews
