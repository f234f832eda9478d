// The /api/v1/quarantine endpoints through a real server, database, blob
// folder and audit log, with a recording sendmail stand-in on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/handlers/quarantine.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
namespace crypto = platform::crypto;
namespace json = platform::json;
namespace stdfs = std::filesystem;

// Defaults to the standard alphabet with padding, the form storeRaw and most JSON bodies send as
// body_b64.
std::string b64(std::string_view s, crypto::Alphabet a = crypto::Alphabet::Std,
                crypto::Padding p = crypto::Padding::With) {
  return crypto::Base64Encode(s, a, p);
}

// MultipartIntake puts the first 10 characters of this string inside a message body. The parser
// must not mistake that partial delimiter for a part boundary.
const std::string kBoundary = "----orvane-test-boundary";

// A multipart body; meta and body are left out when nullopt.
std::string multipartBody(std::optional<std::string> meta, std::optional<std::string> body,
                          std::string filename = "message.eml") {
  // The preamble before the first delimiter must be skipped. Each part starts with CRLF-free
  // "--boundary", and the body closes with "--boundary--".
  std::string out = "preamble to be ignored\r\n";
  if (meta) {
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n" + *meta + "\r\n";
  }
  if (body) {
    // The filename parameter is what marks the body part as a file. The "body not a file" case
    // drops it and expects "body file missing".
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"body\"; filename=\"" + filename +
           "\"\r\nContent-Type: message/rfc822\r\n\r\n";
    out += *body;
    // This CRLF belongs to the next delimiter, not to the content, so the stored bytes must equal
    // the body exactly (size_bytes and the blob file are checked against it).
    out += "\r\n";
  }
  out += "--" + kBoundary + "--\r\n";
  return out;
}

class QuarantineHandlerTest : public ::testing::Test {
 protected:
  // Blobs go under tmp/quarantine and rows carry node id "local", which shows up as node_id in
  // responses. The audit log shares the test database, so audit_log rows can be queried directly.
  void SetUp() override {
    blobDir = tmp / "quarantine";
    repo = quarantine::New(db.Pool(), blobDir, "local");
    handler = std::make_unique<QuarantineHandler>(repo, audit::New(db.Pool()));
    auto api = engine.Sub("/api/v1");
    handler->Register(api);
    server = std::make_unique<orvane::testing::LiveServer>(engine);
    server->Start();
    // Release tests read the recorded sendmail calls. FailingSendmail replaces this entry with one
    // that exits 69.
    bin.Add("sendmail");
  }
  void TearDown() override { server->Stop(); }

  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                            std::string contentType = "") {
    return server->Call(ctx, method, target, body, {{"Content-Type", contentType}, {"X-Actor", "admin@example.org"}},
                        120s);
  }
  http::ClientResponse postJSON(const std::string& body) {
    return call("POST", "/api/v1/quarantine", body, "application/json");
  }
  http::ClientResponse postMultipart(const std::string& body) {
    return call("POST", "/api/v1/quarantine", body, "multipart/form-data; boundary=\"" + kBoundary + "\"");
  }
  // Throws with the parse error and the raw body, so a failed test shows what the server answered.
  json::Value parse(const std::string& body) {
    auto v = json::Parse(body);
    if (!v) throw std::runtime_error(v.error().Text() + ": " + body);
    return *v;
  }
  int64_t idOf(const http::ClientResponse& res) {
    auto v = parse(res.Body);
    const json::Value* id = v.Find("id");
    if (id == nullptr) throw std::runtime_error(res.Body);
    return *id->AsInt64();
  }
  // Returns "<absent>" for a missing key, a string value without quotes, and any other value as
  // its JSON text. A numeric score of 0 thus reads "0", and string results can be compared as
  // text.
  std::string str(const http::ClientResponse& res, std::string_view key) {
    auto v = parse(res.Body);
    const json::Value* f = v.Find(key);
    return f == nullptr ? "<absent>" : f->IsString() ? f->AsString() : f->Encode();
  }
  database::Row row(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->QueryRow(ctx, sql, args);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
  int64_t count(std::string_view sql) { return row(sql).Int64(0); }
  // Blobs are named by the SHA-256 hex of the raw bytes plus ".eml". Identical bytes therefore
  // always map to the same file.
  std::string blobPath(std::string_view raw) { return blobDir + "/" + crypto::SHA256Hex(raw) + ".eml"; }
  // Stores raw through the JSON form with a fixed sender and returns the new id. Anything but 201
  // throws with the response body.
  int64_t storeRaw(const std::string& raw, const std::string& recipient = "user@example.org") {
    auto res = postJSON(R"({"sender":"s@example.net","recipient":")" + recipient + R"(","body_b64":")" + b64(raw) +
                        "\"}");
    if (res.Status != 201) throw std::runtime_error(res.Body);
    return idOf(res);
  }

  Context ctx = Context::Background();
  orvane::testing::StandIns bin;
  orvane::testing::TestDatabase db;
  orvane::testing::TempDir tmp{"orvane-qh"};
  std::string blobDir;
  std::shared_ptr<quarantine::PGRepo> repo;
  http::Engine engine;
  std::unique_ptr<QuarantineHandler> handler;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

TEST_F(QuarantineHandlerTest, JSONIntakeStoresTheDecodedMessageAndAudits) {
  // The explicit length keeps the bytes after the embedded NUL, which a plain C string would cut
  // off. size_bytes must then read 48.
  const std::string raw = std::string("From: spam@example.net\r\nSubject: win\r\n\r\n<b>\0\xfe bytes\r\n", 48);
  // domain_id null and the unknown key are both accepted. The recipient's letter case is kept in
  // the answer.
  auto res = postJSON(R"({"domain_id":null,"sender":"spam@example.net","recipient":"User@Example.org",)"
                      R"("subject":"win <now>","rspamd_score":15.5,"reason":"rspamd:high-score","unknown":1,)"
                      R"("body_b64":")" + b64(raw) + "\"}");
  ASSERT_EQ(res.Status, 201) << res.Body;
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json; charset=utf-8");
  const std::string id = crypto::SHA256Hex(raw);
  std::string want = R"({"id":)" + std::to_string(idOf(res)) + R"(,"blob_id":")" + id + R"(","received_at":"@",)"
                     R"("sender":"spam@example.net","recipient":"User@Example.org","subject":"win \u003cnow\u003e",)"
                     R"("rspamd_score":15.5,"reason":"rspamd:high-score","size_bytes":48,"node_id":"local",)"
                     R"("status":"quarantined"})";
  EXPECT_EQ(std::regex_replace(res.Body, std::regex(R"re("received_at":"[^"]+")re"), R"("received_at":"@")"), want);
  EXPECT_EQ(orvane::testing::ReadFile(blobPath(raw)), raw);

  // The audit detail is compared as jsonb with the response body, so it holds the same object. The
  // audit subject is the first 16 hex characters of the blob id.
  auto a = row("SELECT actor, action, subject, detail = $1::jsonb FROM audit_log", {res.Body});
  EXPECT_EQ(a.Text(0), "admin@example.org");
  EXPECT_EQ(a.Text(1), "quarantine.store");
  EXPECT_EQ(a.Text(2), id.substr(0, 16));
  EXPECT_TRUE(a.Bool(3));

  // GET and the list give the same object.
  auto got = call("GET", "/api/v1/quarantine/" + std::to_string(idOf(res)));
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.Body, res.Body);
  auto list = call("GET", "/api/v1/quarantine");
  EXPECT_EQ(list.Body, R"({"messages":[)" + res.Body + "]}");
}

TEST_F(QuarantineHandlerTest, JSONIntakeWithoutABodyStoresAPlaceholder) {
  // Also the form without a Content-Type at all.
  for (std::string ct : {"application/json", ""}) {
    SCOPED_TRACE("content type '" + ct + "'");
    auto res = call("POST", "/api/v1/quarantine",
                    R"({"sender":"a@x.org","recipient":"b@y.org","reason":"clamav:virus )" + ct + "\"}", ct);
    ASSERT_EQ(res.Status, 201) << res.Body;
    std::string path = blobDir + "/" + str(res, "blob_id") + ".eml";
    std::string file = orvane::testing::ReadFile(path);
    // The placeholder is built from sender, recipient and a Date header. It has no Subject header
    // because the request gave none, and the subject column stays NULL rather than an empty
    // string.
    EXPECT_TRUE(file.starts_with("From: a@x.org\r\nTo: b@y.org\r\nDate: ")) << file;
    EXPECT_EQ(file.find("Subject:"), std::string::npos);
    EXPECT_TRUE(file.ends_with("\r\n\r\n[quarantined placeholder body \xE2\x80\x94 no raw message was provided]\r\n"
                               "[reason: clamav:virus " + ct + "]\r\n")) << file;
    // size_bytes counts the placeholder file's bytes, since no raw message was given.
    EXPECT_EQ(str(res, "size_bytes"), std::to_string(file.size()));
    EXPECT_EQ(str(res, "subject"), "<absent>");
    EXPECT_TRUE(row("SELECT subject IS NULL FROM quarantine_messages WHERE id = $1", {idOf(res)}).Bool(0));
  }
}

TEST_F(QuarantineHandlerTest, JSONIntakeBase64AndValidation) {
  // Standard with padding and URL-safe without padding both decode.
  const std::string raw = "Subject: ?>?\r\n\r\n\xfb\xff\xfe";  // "+" and "/" in standard base64
  auto url = b64(raw, crypto::Alphabet::URL, crypto::Padding::Without);
  // Guards that raw really contains characters where the URL-safe alphabet differs, so the decode
  // below exercises that alphabet.
  ASSERT_NE(url, b64(raw));
  auto res = postJSON(R"({"sender":"a@x","recipient":"b@y","body_b64":")" + url + "\"}");
  ASSERT_EQ(res.Status, 201) << res.Body;
  EXPECT_EQ(orvane::testing::ReadFile(blobPath(raw)), raw);

  struct Case {
    std::string label, body, error;
  };
  // When both required fields are missing, the two validation lines are joined by a newline,
  // Sender first. Type errors name the JSON field and the Go-style target type.
  const std::vector<Case> cases = {
      {"not base64", R"({"sender":"a@x","recipient":"b@y","body_b64":"not base64!"})",
       "invalid body_b64: not base64"},
      {"missing recipient", R"({"sender":"a@x","body_b64":"eA=="})",
       "Key: 'StoreRequest.Recipient' Error:Field validation for 'Recipient' failed on the 'required' tag"},
      {"both missing", R"({"subject":"x"})",
       "Key: 'StoreRequest.Sender' Error:Field validation for 'Sender' failed on the 'required' tag\n"
       "Key: 'StoreRequest.Recipient' Error:Field validation for 'Recipient' failed on the 'required' tag"},
      {"wrong type", R"({"sender":"a@x","recipient":"b@y","rspamd_score":"high"})",
       "json: cannot unmarshal string into field StoreRequest.rspamd_score of type float64"},
      {"wrong type of body_b64", R"({"sender":"a@x","recipient":"b@y","body_b64":5})",
       "json: cannot unmarshal number into field StoreRequest.body_b64 of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bad = postJSON(c.body);
    EXPECT_EQ(bad.Status, 400);
    EXPECT_EQ(str(bad, "error"), c.error);
  }
  // Truncated JSON gives 400 with some error; the exact text is not pinned.
  auto broken = postJSON("{\"sender\":");
  EXPECT_EQ(broken.Status, 400);
  EXPECT_NE(str(broken, "error"), "<absent>");
  // Only the URL-safe message from the top of this test was stored; every rejected request left no
  // row.
  EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages"), 1);
}

TEST_F(QuarantineHandlerTest, MultipartIntake) {
  // The body contains "--" followed by a prefix of the boundary, which must stay part of the
  // content.
  const std::string raw = "From: x@y\r\n\r\nbody with\r\n--" + kBoundary.substr(0, 10) + " inside\r\n";
  // No recipient in meta: accepted here, stored empty.
  auto res = postMultipart(multipartBody(R"({"sender":"x@y","subject":"multi","rspamd_score":0})", raw));
  ASSERT_EQ(res.Status, 201) << res.Body;
  // Unlike the JSON form, which requires recipient (see the "missing recipient" case), multipart
  // meta without one is stored with an empty recipient.
  EXPECT_EQ(str(res, "recipient"), "");
  EXPECT_EQ(str(res, "subject"), "multi");
  EXPECT_EQ(str(res, "rspamd_score"), "0");
  EXPECT_EQ(str(res, "size_bytes"), std::to_string(raw.size()));
  EXPECT_EQ(str(res, "blob_id"), crypto::SHA256Hex(raw));
  EXPECT_EQ(orvane::testing::ReadFile(blobPath(raw)), raw);
  EXPECT_EQ(row("SELECT action FROM audit_log").Text(0), "quarantine.store");

  struct Case {
    std::string label, contentType, body, error;
  };
  // Here the boundary parameter is unquoted, while postMultipart quotes it; both forms must parse.
  const std::string ct = "multipart/form-data; boundary=" + kBoundary;
  const std::vector<Case> cases = {
      {"meta missing", ct, multipartBody(std::nullopt, raw), "meta form field missing"},
      {"meta empty", ct, multipartBody("", raw), "meta form field missing"},
      {"body missing", ct, multipartBody(R"({"sender":"x"})", std::nullopt), "body file missing"},
      {"body not a file", ct,
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n{}\r\n--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"body\"\r\n\r\nraw\r\n--" + kBoundary + "--\r\n",
       "body file missing"},
      {"meta not JSON", ct, multipartBody("sender=x", raw), ""},
      {"meta of the wrong type", ct, multipartBody(R"({"domain_id":"one"})", raw),
       "json: cannot unmarshal string into field StoreRequest.domain_id of type int64"},
      {"not multipart", "text/plain", "hello", "request Content-Type isn't multipart/form-data"},
      {"JSON with parameters is still the JSON form", "application/json; charset=utf-8", R"({"sender":"x"})",
       "Key: 'StoreRequest.Recipient' Error:Field validation for 'Recipient' failed on the 'required' tag"},
      {"another JSON-like type is not", "application/json-seq", "{}", "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "x", "no multipart boundary param in Content-Type"},
      {"missing final boundary", ct,
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n{}\r\n",
       "multipart: missing final boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bad = call("POST", "/api/v1/quarantine", c.body, c.contentType);
    EXPECT_EQ(bad.Status, 400) << bad.Body;
    if (!c.error.empty()) {
      EXPECT_EQ(str(bad, "error"), c.error);
    }
  }
  // Still just the first message; none of the rejected requests added a row.
  EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages"), 1);
}

// Same bytes mean same blob id, so the existing row is reused. received_at and rspamd_score take
// the new values, while status, released_by and sender keep those of the first store.
TEST_F(QuarantineHandlerTest, SameBytesTwiceKeepTheRowAndItsStatus) {
  const std::string raw = "Subject: twice\r\n\r\nsame\r\n";
  auto first = postJSON(R"({"sender":"a@x","recipient":"b@y","rspamd_score":9,"body_b64":")" + b64(raw) + "\"}");
  ASSERT_EQ(first.Status, 201);
  auto rel = call("POST", "/api/v1/quarantine/" + std::to_string(idOf(first)) + "/release");
  ASSERT_EQ(rel.Status, 200) << rel.Body;
  // The second time as multipart, with other metadata.
  auto second = postMultipart(multipartBody(R"({"sender":"other@x","recipient":"c@z","rspamd_score":3})", raw));
  ASSERT_EQ(second.Status, 201) << second.Body;
  EXPECT_EQ(idOf(second), idOf(first));
  EXPECT_EQ(str(second, "blob_id"), str(first, "blob_id"));
  EXPECT_GT(str(second, "received_at"), str(first, "received_at"));  // same-width UTC stamps of one day
  EXPECT_EQ(str(second, "status"), "released");
  EXPECT_EQ(str(second, "released_by"), "admin@example.org");
  EXPECT_EQ(str(second, "sender"), "a@x");
  EXPECT_EQ(str(second, "rspamd_score"), "3");
}

TEST_F(QuarantineHandlerTest, ListLimits) {
  auto empty = call("GET", "/api/v1/quarantine");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, R"({"messages":[]})");
  // Inserts 510 rows with received_at rising with g, so blob-510 is the newest and must come first
  // in the list.
  auto ok = db.Pool()->Exec(ctx,
                            "INSERT INTO quarantine_messages (blob_id, sender, recipient, node_id, received_at) "
                            "SELECT 'blob-' || g, 's', 'r', 'local', now() - (510 - g) * interval '1 second' "
                            "FROM generate_series(1, 510) g");
  ASSERT_TRUE(ok) << ok.error().Text();
  struct Case {
    std::string query;
    size_t want;
  };
  // limit falls back to 100 when absent, zero, negative, empty, not a number, or above 500. 500 is
  // the largest value taken. %2B7 decodes to "+7" and is read as 7.
  for (const auto& c : std::vector<Case>{{"", 100}, {"?limit=0", 100}, {"?limit=501", 100}, {"?limit=abc", 100},
                                         {"?limit=", 100}, {"?limit=-3", 100}, {"?limit=500", 500},
                                         {"?limit=7", 7}, {"?limit=%2B7", 7}}) {
    SCOPED_TRACE(c.query);
    auto res = call("GET", "/api/v1/quarantine" + c.query);
    ASSERT_EQ(res.Status, 200);
    auto v = parse(res.Body);
    ASSERT_EQ(v.Find("messages")->Items().size(), c.want);
    EXPECT_EQ(v.Find("messages")->Items().front().Find("blob_id")->AsString(), "blob-510");
  }
}

TEST_F(QuarantineHandlerTest, GetAndIds) {
  int64_t id = storeRaw("one");
  EXPECT_EQ(call("GET", "/api/v1/quarantine/" + std::to_string(id)).Status, 200);
  // Non-numeric, zero, negative, fractional and beyond-int64 ids all give 400 on each of the four
  // routes. GET is used for the message and its body, POST for release and discard.
  for (std::string bad : {"abc", "0", "-1", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    for (std::string suffix : {"", "/body", "/release", "/discard"}) {
      auto res = call(suffix.empty() || suffix == "/body" ? "GET" : "POST", "/api/v1/quarantine/" + bad + suffix);
      EXPECT_EQ(res.Status, 400);
      EXPECT_EQ(res.Body, R"({"error":"invalid id"})");
    }
  }
  for (std::string suffix : {"", "/body", "/release", "/discard"}) {
    // A well-formed id with no row gives 404 on every route, and sendmail is never started.
    auto res = call(suffix.empty() || suffix == "/body" ? "GET" : "POST", "/api/v1/quarantine/987654" + suffix);
    EXPECT_EQ(res.Status, 404);
    EXPECT_EQ(res.Body, R"({"error":"quarantine message not found"})");
  }
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
}

TEST_F(QuarantineHandlerTest, DownloadStreamsTheRawMessage) {
  std::string raw = "Subject: dl\r\n\r\n";
  // 1 MiB of filler plus a NUL and 0xff byte checks that the download is binary-exact.
  // Content-Length must equal raw.size().
  raw += std::string(1 << 20, 'z') + std::string("\0\xff", 2);
  int64_t id = storeRaw(raw);
  auto res = call("GET", "/api/v1/quarantine/" + std::to_string(id) + "/body");
  ASSERT_EQ(res.Status, 200);
  EXPECT_EQ(res.Header.Get("Content-Type"), "message/rfc822");
  EXPECT_EQ(res.Header.Get("Content-Disposition"),
            "attachment; filename=\"" + crypto::SHA256Hex(raw).substr(0, 16) + ".eml\"");
  EXPECT_EQ(res.Header.Get("Content-Length"), std::to_string(raw.size()));
  EXPECT_EQ(res.Body, raw);
}

TEST_F(QuarantineHandlerTest, ReleaseResubmitsThenMarks) {
  const std::string raw = "Subject: release me\r\n\r\n.\r\nkeep the dot\r\n";
  int64_t id = storeRaw(raw, "\\u003cUser@Example.org\\u003e");  // "<User@Example.org>"
  auto res = call("POST", "/api/v1/quarantine/" + std::to_string(id) + "/release");
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(str(res, "status"), "released");
  EXPECT_EQ(str(res, "released_by"), "admin@example.org");
  EXPECT_NE(str(res, "released_at"), "<absent>");
  EXPECT_EQ(str(res, "recipient"), "<User@Example.org>");
  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  // -i stops sendmail from ending input at a line holding a lone dot, which raw contains. -- ends
  // options, so the address can never be read as a flag.
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"-i", "--", "User@Example.org"}));
  EXPECT_EQ(calls[0].Stdin, raw);
  // The blob stays after a release.
  EXPECT_TRUE(stdfs::exists(blobPath(raw)));
  auto a = row("SELECT actor, subject, detail = $1::jsonb FROM audit_log WHERE action = 'quarantine.release'",
               {res.Body});
  EXPECT_EQ(a.Text(0), "admin@example.org");
  EXPECT_EQ(a.Text(1), crypto::SHA256Hex(raw).substr(0, 16));
  EXPECT_TRUE(a.Bool(2));

  // Released again: the message goes out once more, then 409.
  auto again = call("POST", "/api/v1/quarantine/" + std::to_string(id) + "/release");
  EXPECT_EQ(again.Status, 409);
  EXPECT_EQ(again.Body, R"({"error":"message not in a releasable/discardable state"})");
  EXPECT_EQ(bin.CallsTo("sendmail").size(), 2u);
  // The refused second release wrote no audit row; only the first one did.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'quarantine.release'"), 1);
}

// A non-zero sendmail exit gives 502. The error carries the recipient, the exit status and stderr
// without its trailing newline. The row stays quarantined and no release is audited.
TEST_F(QuarantineHandlerTest, FailingSendmailAnswers502AndChangesNothing) {
  int64_t id = storeRaw("fail me");
  bin.Add("sendmail", {.ExitCode = 69, .Stderr = "sendmail: host unreachable\n"});
  auto res = call("POST", "/api/v1/quarantine/" + std::to_string(id) + "/release");
  EXPECT_EQ(res.Status, 502);
  EXPECT_EQ(res.Body, R"j({"error":"sendmail failed: sendmail user@example.org: exit status 69 (sendmail: host unreachable)"})j");
  EXPECT_EQ(row("SELECT status FROM quarantine_messages WHERE id = $1", {id}).Text(0), "quarantined");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'quarantine.release'"), 0);
}

// Discard deletes the blob file and audits with the blob id's 16-character prefix. A second
// discard gives 409, and the body download gives 404 with the open error.
TEST_F(QuarantineHandlerTest, DiscardRemovesTheBlob) {
  const std::string raw = "discard me";
  int64_t id = storeRaw(raw);
  const std::string path = blobPath(raw);
  ASSERT_TRUE(stdfs::exists(path)) << path;
  auto res = call("POST", "/api/v1/quarantine/" + std::to_string(id) + "/discard");
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(str(res, "status"), "discarded");
  EXPECT_EQ(str(res, "discarded_by"), "admin@example.org");
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_EQ(row("SELECT subject FROM audit_log WHERE action = 'quarantine.discard'").Text(0),
            crypto::SHA256Hex(raw).substr(0, 16));

  auto again = call("POST", "/api/v1/quarantine/" + std::to_string(id) + "/discard");
  EXPECT_EQ(again.Status, 409);
  EXPECT_EQ(again.Body, R"({"error":"message not in a releasable/discardable state"})");

  auto body = call("GET", "/api/v1/quarantine/" + std::to_string(id) + "/body");
  EXPECT_EQ(body.Status, 404);
  EXPECT_EQ(str(body, "error"), "blob not available on this node: open " + path + ": no such file or directory");

  // Releasing a discarded message fails at the hand-over: its file is gone.
  auto rel = call("POST", "/api/v1/quarantine/" + std::to_string(id) + "/release");
  EXPECT_EQ(rel.Status, 502);
  // Opening the blob fails before sendmail starts, so sendmail is never called.
  EXPECT_EQ(str(rel, "error"), "sendmail failed: open " + path + ": no such file or directory");
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
}

TEST_F(QuarantineHandlerTest, SizeLimits) {
  const size_t MiB = size_t{1} << 20;
  // A 64 MiB message is the largest taken in.
  std::string big(64 * MiB, 'a');
  auto ok = postMultipart(multipartBody(R"({"sender":"s","recipient":"r"})", big));
  ASSERT_EQ(ok.Status, 201) << ok.Body;
  EXPECT_EQ(str(ok, "size_bytes"), std::to_string(64 * MiB));
  EXPECT_EQ(stdfs::file_size(blobPath(big)), 64 * MiB);

  // One byte more is refused, never stored cut short; so is a 65 MiB body.
  big.push_back('b');
  auto over = postMultipart(multipartBody(R"({"sender":"s","recipient":"r"})", big));
  EXPECT_EQ(over.Status, 413);
  EXPECT_EQ(over.Body, R"({"error":"message too large"})");
  big.resize(65 * MiB, 'c');
  auto huge = postMultipart(multipartBody(R"({"sender":"s","recipient":"r"})", big));
  EXPECT_EQ(huge.Status, 413);
  EXPECT_EQ(huge.Body, R"({"error":"request body too large"})");
  // Frees the 65 MiB buffer before the base64 test builds another string of about 85 MiB.
  big.clear();
  big.shrink_to_fit();
  EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages"), 1);
  // One file in the blob folder: the refused uploads left no partial blob.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(blobDir), stdfs::directory_iterator()), 1);

  // The JSON form: the route's limit (the engine answers 413 above it
  // before reading the body) leaves room for base64 of 64 MiB plus meta.
  EXPECT_EQ(engine.MaxBodyFor("POST", "/api/v1/quarantine"), kQuarantineMaxJSON);
  // Example: (67108864 + 2) / 3 * 4 = 89478488 base64 characters for 64 MiB, plus 65536 for meta,
  // gives 89544024, which the route limit must exceed.
  EXPECT_GT(kQuarantineMaxJSON, (64 * MiB + 2) / 3 * 4 + 64 * 1024);
  // Other routes keep the engine's default body limit.
  EXPECT_EQ(engine.MaxBodyFor("GET", "/api/v1/quarantine"), http::kDefaultMaxBody);
  // Base64 within the route limit that decodes to over 64 MiB.
  std::string b = b64(std::string(64 * MiB + 3, 'x'));
  auto decoded = postJSON(R"({"sender":"s","recipient":"r","body_b64":")" + b + "\"}");
  EXPECT_EQ(decoded.Status, 413);
  EXPECT_EQ(decoded.Body, R"({"error":"message too large"})");
  EXPECT_EQ(count("SELECT count(*) FROM quarantine_messages"), 1);
}

}  // namespace
}  // namespace orvane::handlers
