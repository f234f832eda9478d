#pragma once
// /quarantine: held messages for administrators. Intake (JSON or multipart),
// list, read, download, release through sendmail and discard. The download
// and the error mapping are shared with the portal.
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/quarantine/actions.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// The largest raw message taken in, in either form. Larger ones are
// refused with 413; a message is never stored cut short.
inline constexpr size_t kQuarantineMaxMessage = size_t{64} << 20;
// A multipart intake body: the message plus "meta" and the framing.
inline constexpr size_t kQuarantineMaxMultipart = kQuarantineMaxMessage + (size_t{1} << 20);
// A JSON intake body: base64 of a 64 MiB message is about 85.4 MiB, plus
// the metadata. Also the route's limit, as the engine reads the body before
// the media type is known.
inline constexpr size_t kQuarantineMaxJSON = size_t{96} << 20;

class QuarantineHandler {
 public:
  // audit may be null: nothing is logged then. The intake's entry is written
  // by repo in the transaction of the stored row (the same database as
  // audit's); release and discard log through audit.
  QuarantineHandler(std::shared_ptr<quarantine::Repo> repo, std::shared_ptr<audit::Repo> audit,
                    std::string sendmail = std::string(quarantine::kSendmailBinary))
      : repo_(std::move(repo)), audit_(std::move(audit)), sendmail_(std::move(sendmail)) {}

  // GET/POST /quarantine, GET /quarantine/:id, GET /quarantine/:id/body,
  // GET /quarantine/:id/headers, POST /quarantine/:id/release and /discard
  // on g (the "/api/v1" group).
  void Register(http::Group& g);

  // Since start: messages the intake stored, and their bytes.
  uint64_t Stored() const { return stored_.load(std::memory_order_relaxed); }
  uint64_t StoredBytes() const { return storedBytes_.load(std::memory_order_relaxed); }

  // 200 {"messages": [...]}; query "limit" (1..500, else 100). With any of
  // "q", "status", "since", "until" or "before" the search form: 200
  // {"messages": [...], "next": "<cursor>"} ("next" only when more follow);
  // 400 for a value it cannot use.
  // 200 {"discarded": n, "quarantined": n, "released": n, "total": n} for
  // the messages received in [since, until) (both optional, RFC 3339).
  http::Response Stats(http::Request& req);
  http::Response List(http::Request& req);
  // 201 with the stored Message; 400 for bad input, 413 for a message over
  // 64 MiB, 500 when storing fails.
  http::Response Store(http::Request& req);
  // 200 with the Message; 400 "invalid id"; 404.
  http::Response Get(http::Request& req);
  // 200 streaming the raw message; 404 when the blob is not on this node.
  http::Response DownloadBody(http::Request& req);
  // 200 {"headers": [{"name": ..., "value": ...}, ...]} from the start of
  // this node's blob file, in file order and unfolded, "truncated": true
  // added when the section runs past 256 KiB; 404 as for the download when
  // the blob is not here; 500 for a read error.
  http::Response Headers(http::Request& req);
  // Sends the message again, then marks it released: 200; 502 when
  // sendmail fails (nothing changes); 409 when it was no longer held.
  http::Response Release(http::Request& req);
  // Marks the message discarded and deletes its blob file: 200; 409.
  http::Response Discard(http::Request& req);

 private:
  http::Response listPage(http::Request& req, int64_t limit);
  quarantine::ActionDeps deps() const { return {.Messages = *repo_, .Audit = audit_.get(), .Sendmail = sendmail_}; }

  std::shared_ptr<quarantine::Repo> repo_;
  std::shared_ptr<audit::Repo> audit_;
  std::string sendmail_;
  std::atomic<uint64_t> stored_{0}, storedBytes_{0};
};

// The answer for a quarantine repository or release/discard error: 404 for
// "quarantine message not found", 409 for "message not in a
// releasable/discardable state", 502 {"error": "sendmail failed: <text>"}
// for a failed re-submission, else 500; the body is {"error": <text>}.
http::Response quarantineError(const Error& err);

// The raw message as an attachment named "<short id>.eml", streamed from
// this node's blob file; 404 {"error": "blob not available on this node:
// <open error>"} when the file cannot be opened here.
http::Response quarantineDownload(const quarantine::Repo& repo, const quarantine::Message& m);

}  // namespace orvane::handlers
