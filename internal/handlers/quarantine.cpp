/*
 * Serves the administrators' quarantine routes over a quarantine repository, an optional audit
 * repository and a sendmail path. Intake chooses a decoder by Content-Type: JSON, or a missing
 * type, goes through fromJSON, which decodes base64 into an owned string or synthesises a message;
 * anything else goes through fromMultipart, which keeps the message as a view into the request
 * body. Both yield an Intake whose Body() is handed to the repository's Store. The read routes
 * fetch a Message by id, and the body and header routes first check that its blob file is readable
 * on this node. Release and discard hand off to the quarantine actions, and their errors, like
 * Get's, map through quarantineError.
 */
#include "internal/handlers/quarantine.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "internal/handlers/actor.hpp"
#include "internal/handlers/binding.hpp"
#include "internal/handlers/encoding.hpp"
#include "internal/handlers/ids.hpp"
#include "internal/handlers/paging.hpp"
#include "internal/platform/fiber/fiber.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/multipart/multipart.hpp"
#include "internal/services/quarantine/actions.hpp"
#include "internal/services/quarantine/headers.hpp"

namespace orvane::handlers {

namespace json = platform::json;
namespace multipart = platform::multipart;
using quarantine::Message;
using quarantine::StoreRequest;

namespace {

// Intake bodies above this are decoded on the blocking pool.
constexpr size_t kDecodeOffLoopBytes = 1 << 20;

// The JSON intake's one key beyond StoreRequest.
struct intakeBody {
  std::string BodyB64;
};
// Named "StoreRequest" like the main table, so an error about body_b64 names the same record as
// errors about the other fields.
const json::Table<intakeBody> kIntakeBodyFields{"StoreRequest", {
    {"body_b64", &intakeBody::BodyB64},
}};

// Applied only to the JSON intake; the multipart path skips these rules.
const RuleTable<StoreRequest> kStoreRules{"StoreRequest", {
    {"Sender", &StoreRequest::Sender, {Required()}},
    {"Recipient", &StoreRequest::Recipient, {Required()}},
}};

http::Response tooLarge(std::string_view what) { return http::ErrorJSON(413, what); }

// The Content-Type without its parameters, as sent.
std::string_view mediaType(std::string_view contentType) {
  // With neither ';' nor ' ' present, npos keeps the whole string:
  // "application/json;charset=utf-8" gives "application/json", and "application/json" stays as it
  // is.
  auto end = contentType.find_first_of("; ");
  return contentType.substr(0, end);
}

// Exactly one source is used: when InRequest is set, Owned is ignored and the view must not
// outlive the request.
struct Intake {
  StoreRequest Req;
  std::string Owned;                          // a decoded or synthesised message
  std::optional<std::string_view> InRequest;  // or the message inside the request body

  // Not kept as a member view: moving Owned may move its bytes.
  std::string_view Body() const { return InRequest ? *InRequest : std::string_view(Owned); }
};

std::expected<Intake, http::Response> fromJSON(const http::Request& req) {
  auto doc = json::Parse(req.Body());
  if (!doc) return std::unexpected(http::ErrorJSON(400, doc.error().Text()));
  Intake in;
  // The known StoreRequest keys are decoded from the parsed document first; body_b64 is then
  // looked up separately in the same members.
  if (auto st = quarantine::kStoreRequestFields.DecodeValue(in.Req, *doc, json::Where{"StoreRequest", {}}); !st)
    return std::unexpected(http::ErrorJSON(400, st.error().Text()));
  // body_b64 is read in place (up to ~86 MiB of text): the key matched as
  // the record codec matches keys, the last occurrence winning, and only a
  // value that is not a string decoded through the codec for its error.
  std::string_view b64;
  for (const auto& m : doc->Members()) {
    if (kIntakeBodyFields.FindKey(m.Key) == nullptr) continue;
    if (m.Val.IsString()) {
      b64 = m.Val.AsString();
    } else if (m.Val.IsNull()) {
      // A null body_b64 clears any earlier value, so the message is then synthesised as if the key
      // were absent.
      b64 = {};
    } else {
      intakeBody b;
      // The codec is run on the bad value only to get its usual error text; should it accept the
      // value anyway, the generic "invalid body_b64" is sent.
      auto st = kIntakeBodyFields.DecodeValue(b, json::Value::MakeObject({{"body_b64", m.Val}}),
                                              json::Where{"StoreRequest", {}});
      return std::unexpected(http::ErrorJSON(400, st ? "invalid body_b64" : st.error().Text()));
    }
  }
  if (auto lines = Validate(in.Req, kStoreRules); !lines.empty())
    return std::unexpected(http::ErrorJSON(400, lines));
  // A missing, null or empty body_b64 makes a message from the metadata and the current time
  // instead of failing.
  if (b64.empty()) {
    in.Owned = quarantine::syntheticMessage(in.Req, platform::Time::Now());
  } else {
    auto raw = base64DecodeTolerant(b64);
    if (!raw) return std::unexpected(http::ErrorJSON(400, "invalid body_b64: " + raw.error().Text()));
    // Checked after decoding, because the limit applies to the raw message and not to its base64
    // text.
    if (raw->size() > kQuarantineMaxMessage) return std::unexpected(tooLarge("message too large"));
    in.Owned = std::move(*raw);
  }
  return in;
}

// The "body" part stays a view into the request body, which outlives the
// store: a 64 MiB message is not copied again.
std::expected<Intake, http::Response> fromMultipart(const http::Request& req) {
  // Refuses an oversized body before any parsing, with the same limit the parser then enforces
  // itself.
  if (req.Body().size() > kQuarantineMaxMultipart) return std::unexpected(tooLarge("request body too large"));
  auto boundary = multipart::FormDataBoundary(req.Header().Get("Content-Type"));
  if (!boundary) return std::unexpected(http::ErrorJSON(400, boundary.error().Text()));
  auto form = multipart::Parse(req.Body(), *boundary, {.MaxBytes = kQuarantineMaxMultipart});
  if (!form) {
    // Only the parser's own size error becomes 413; every other parse failure is a 400.
    if (form.error().Is(multipart::kTooLarge)) return std::unexpected(tooLarge(form.error().Text()));
    return std::unexpected(http::ErrorJSON(400, form.error().Text()));
  }
  const multipart::Part* meta = form->Value("meta");
  // An absent meta field and an empty one are refused alike, since there would be nothing to
  // decode.
  if (meta == nullptr || meta->Body.empty()) return std::unexpected(http::ErrorJSON(400, "meta form field missing"));
  Intake in;
  // Unlike the JSON form, empty sender or recipient are accepted here.
  auto decoded = json::Decode<StoreRequest>(meta->Body);
  if (!decoded) return std::unexpected(http::ErrorJSON(400, decoded.error().Text()));
  in.Req = std::move(*decoded);
  // The message must arrive as a file part, while meta is read as a plain form value.
  const multipart::Part* body = form->File("body");
  if (body == nullptr) return std::unexpected(http::ErrorJSON(400, "body file missing"));
  // The part may fit within the multipart limit and still exceed the 64 MiB message limit, because
  // the multipart limit adds 1 MiB for meta and framing.
  if (body->Body.size() > kQuarantineMaxMessage) return std::unexpected(tooLarge("message too large"));
  in.InRequest = body->Body;
  return in;
}

}  // namespace

http::Response quarantineError(const Error& err) {
  // Send failures are tested first, so they get 502 even if the error also matches another kind.
  if (err.Is(quarantine::kSendFailed)) return http::ErrorJSON(502, "sendmail failed: " + err.Text());
  if (err.Is(quarantine::kNotFound)) return http::ErrorJSON(404, err.Text());
  if (err.Is(quarantine::kNotPending)) return http::ErrorJSON(409, err.Text());
  return http::ErrorJSON(500, err.Text());
}

http::Response quarantineDownload(const quarantine::Repo& repo, const Message& m) {
  // The path is built from the message row, so it names this node's copy of the blob.
  std::string path = repo.BlobPath(m);
  // Checked here so that a blob held by another node (or removed) gets a
  // clear answer; the engine then streams the file in chunks.
  if (auto st = quarantine::BlobReadable(path); !st)
    return http::ErrorJSON(404, "blob not available on this node: " + st.error().Text());
  auto res = http::Response::File(200, std::move(path), "message/rfc822");
  // The file name comes from a shortened blob id, not from the message's database id.
  res.Header.Set("Content-Disposition", "attachment; filename=\"" + quarantine::ShortID(m.BlobID) + ".eml\"");
  return res;
}

void QuarantineHandler::Register(http::Group& g) {
  g.GET("/quarantine", [this](http::Request& r) { return List(r); });
  // The route's body limit is the JSON one, the largest of the intake limits; the multipart limit
  // is checked again inside fromMultipart.
  g.POST("/quarantine", [this](http::Request& r) { return Store(r); }, {.MaxBody = kQuarantineMaxJSON});
  g.GET("/quarantine/stats", [this](http::Request& r) { return Stats(r); });
  g.GET("/quarantine/:id", [this](http::Request& r) { return Get(r); });
  g.GET("/quarantine/:id/body", [this](http::Request& r) { return DownloadBody(r); });
  g.GET("/quarantine/:id/headers", [this](http::Request& r) { return Headers(r); });
  g.POST("/quarantine/:id/release", [this](http::Request& r) { return Release(r); });
  g.POST("/quarantine/:id/discard", [this](http::Request& r) { return Discard(r); });
}

http::Response QuarantineHandler::List(http::Request& req) {
  int64_t limit = quarantine::kDefaultListLimit;
  // A "limit" that does not parse becomes 0 and is passed on as it stands, while an absent one
  // keeps the default.
  if (req.HasQuery("limit")) limit = parseInt64(req.Query("limit")).value_or(0);
  // Any filter or cursor switches to the paged search; a bare "limit" keeps the plain newest-first
  // list.
  if (hasAnyQuery(req, {"q", "status", "since", "until", "before"})) return listPage(req, limit);
  auto list = repo_->List(req.Ctx(), limit);
  if (!list) return http::ErrorJSON(500, list.error().Text());
  return http::Response::JSON(200, json::Object{{"messages", *list}}.Encode());
}

http::Response QuarantineHandler::Stats(http::Request& req) {
  auto since = timeParam(req, "since");
  // The parameter helpers return a ready error response, which is passed on as it is.
  if (!since) return std::move(since.error());
  auto until = timeParam(req, "until");
  if (!until) return std::move(until.error());
  auto c = repo_->CountByStatus(req.Ctx(), *since, *until);
  if (!c) return http::ErrorJSON(500, c.error().Text());
  return http::Response::JSON(200, json::Object{{"discarded", c->Discarded},
                                                {"quarantined", c->Quarantined},
                                                {"released", c->Released},
                                                {"total", c->Quarantined + c->Released + c->Discarded}}
                                       .Encode());
}

// The console's search: filters, and "next" naming the following page.
http::Response QuarantineHandler::listPage(http::Request& req, int64_t limit) {
  quarantine::ListQuery q{.Limit = limit};
  auto text = textParam(req, "q");
  if (!text) return std::move(text.error());
  q.Text = std::move(*text);
  q.Status = req.Query("status");
  // An empty status means no status filter; any other value must be one of the three known states.
  if (!q.Status.empty() && q.Status != quarantine::kStatusQuarantined && q.Status != quarantine::kStatusReleased &&
      q.Status != quarantine::kStatusDiscarded)
    return http::ErrorJSON(400, "invalid status: want quarantined, released or discarded");
  auto since = timeParam(req, "since");
  if (!since) return std::move(since.error());
  auto until = timeParam(req, "until");
  if (!until) return std::move(until.error());
  // The cursor is decoded with the same kind that encodeCursor uses for "next" below, so a "next"
  // value can be sent back as "before".
  auto before = beforeParam(req, kQuarantineCursor);
  if (!before) return std::move(before.error());
  q.Since = *since;
  q.Until = *until;
  q.Before = *before;
  auto page = repo_->ListPage(req.Ctx(), q);
  if (!page) return http::ErrorJSON(500, page.error().Text());
  json::Object out{{"messages", page->Messages}};
  // "next" is left out when the repository reports no further page.
  if (page->Next) out.Set("next", encodeCursor(kQuarantineCursor, *page->Next));
  return http::Response::JSON(200, out.Encode());
}

http::Response QuarantineHandler::Store(http::Request& req) {
  auto ct = req.Header().Get("Content-Type");
  // The media type is compared exactly as sent, so anything other than a missing type or
  // "application/json" is parsed as multipart form data.
  auto decode = [&] { return ct.empty() || mediaType(ct) == "application/json" ? fromJSON(req) : fromMultipart(req); };
  // Decoding megabytes takes milliseconds of CPU: the blocking pool does it
  // then, so the event loop's thread goes on serving.
  auto in = req.Body().size() > kDecodeOffLoopBytes ? platform::fiber::Blocking(decode) : decode();
  if (!in) return std::move(in.error());
  // The audit entry commits with the row (and its batch); a failure of the
  // entry alone is dropped by the repository.
  std::optional<quarantine::StoreAudit> note;
  // With no audit repository, no note is passed and the store writes no audit entry.
  if (audit_) note = quarantine::StoreAudit{.Actor = actorFromContext(req), .Action = "quarantine.store"};
  // The message bytes are either the Intake's own string or a view into req's body, both still
  // alive during this call.
  auto stored = repo_->Store(req.Ctx(), in->Req, in->Body(), note);
  if (!stored) return http::ErrorJSON(500, stored.error().Text());
  stored_.fetch_add(1, std::memory_order_relaxed);
  // A negative size is counted as 0, so the byte counter never goes down.
  storedBytes_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(stored->SizeBytes, 0)), std::memory_order_relaxed);
  return http::Response::JSON(201, json::Encode(*stored));
}

http::Response QuarantineHandler::Get(http::Request& req) {
  // parseID returns a ready 400 response when the path id is not usable.
  auto id = parseID(req);
  if (!id) return id.error();
  auto m = repo_->Get(req.Ctx(), *id);
  if (!m) return quarantineError(m.error());
  return http::Response::JSON(200, json::Encode(*m));
}

http::Response QuarantineHandler::DownloadBody(http::Request& req) {
  auto id = parseID(req);
  if (!id) return id.error();
  auto m = repo_->Get(req.Ctx(), *id);
  if (!m) return quarantineError(m.error());
  return quarantineDownload(*repo_, *m);
}

http::Response QuarantineHandler::Headers(http::Request& req) {
  auto id = parseID(req);
  if (!id) return id.error();
  auto m = repo_->Get(req.Ctx(), *id);
  if (!m) return quarantineError(m.error());
  // As for the download: held by another node, or discarded.
  std::string path = repo_->BlobPath(*m);
  if (auto st = quarantine::BlobReadable(path); !st)
    return http::ErrorJSON(404, "blob not available on this node: " + st.error().Text());
  // Reads only the header section from the start of the file, not the whole message.
  auto section = quarantine::ReadHeaderSection(path);
  if (!section) return http::ErrorJSON(500, section.error().Text());
  json::Object out{{"headers", section->Fields}};
  // "truncated" is present only when the header section was cut off; otherwise the key is left
  // out.
  if (section->Truncated) out.Set("truncated", true);
  return http::Response::JSON(200, out.Encode());
}

http::Response QuarantineHandler::Release(http::Request& req) {
  auto id = parseID(req);
  if (!id) return id.error();
  // deps() builds the action dependencies afresh on each call, from the repository, the audit
  // repository (possibly null) and the sendmail path.
  auto released = quarantine::Release(req.Ctx(), deps(), {.ID = *id, .Actor = actorFromContext(req),
                                                          .AuditAction = "quarantine.release"});
  if (!released) return quarantineError(released.error());
  return http::Response::JSON(200, json::Encode(*released));
}

http::Response QuarantineHandler::Discard(http::Request& req) {
  auto id = parseID(req);
  if (!id) return id.error();
  // Same flow as Release, but without sendmail; its errors map through quarantineError too.
  auto discarded = quarantine::Discard(req.Ctx(), deps(), {.ID = *id, .Actor = actorFromContext(req),
                                                           .AuditAction = "quarantine.discard"});
  if (!discarded) return quarantineError(discarded.error());
  return http::Response::JSON(200, json::Encode(*discarded));
}

}  // namespace orvane::handlers
