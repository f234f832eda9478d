// The world the browser tests run in, as one program: a private PostgreSQL
// database, a real Dovecot holding the mailboxes, and a real orvane-api
// (private mount namespace, recording stand-ins for sendmail and the system
// tools on PATH) that has been set up by its administrator, knows the domain
// example.com with IMAP sign-in against that Dovecot, and holds quarantined
// messages taken in through its intake route.
//
//   web_e2e_env [--port N] [--fresh | --replicated]
//
// --fresh starts the administrator console's world instead: a node that has
// not been set up yet, with the real postmap and postconf working on a
// private /etc/postfix, a running Rspamd (when installed) reading the
// generated files, and a second orvane-api node that the first one lists in
// its cluster registry. Standard input then also takes commands, one a line,
// each answered by one JSON line on stdout:
//   stop-node2     stops the second node (it shows as down from then on)
//   rspamd-check   rspamadm configtest on the generated tree, then a reload
//                  of the running Rspamd
//
// --replicated starts the world of the console's replication screens: two
// nodes over PostgreSQL streaming replication (a primary and a replica
// streaming through its node's slot), both set up with the same
// administrator, each listing both in its registry; the console is the
// replica's. Commands on standard input:
//   stop-primary   stops the primary's orvane-api and its PostgreSQL
//
// Prints one JSON line on stdout (addresses, credentials, folders, the
// messages) and the same for a person on stderr, then keeps everything
// running until standard input ends or a SIGTERM/SIGINT/SIGHUP arrives, and
// removes it all. Exit status 0 after a clean stop, 1 when setting up failed
// or orvane-api died meanwhile, 2 on bad use. Needs root (mount namespaces).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/json/value.hpp"
#include "tests/support/apiserver.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/replication.hpp"
#include "tests/support/rspamd.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::testing {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

struct User {
  std::string Email, Password;
};

// carol has no quarantined message: the empty list.
const std::vector<User> kUsers = {
    {"alice@example.com", "alice's mailbox pass"},
    {"bob@example.com", "bob's mailbox pass"},
    {"carol@example.com", "carol's mailbox pass"},
};

// One quarantined message as taken in: who, what, and how long ago.
struct Held {
  std::string Key;  // the name the tests use for it
  std::string Recipient, Sender, Subject, Reason;
  double Score;
  std::string Age;  // a PostgreSQL interval
};

// Each browser flow works on messages of its own, so the flows at both
// widths can run in any order; "keep-*" stay for the screenshots.
const std::vector<Held> kHeld = {
    {"release-390", "alice@example.com", "billing@invoices.example.net", "Your invoice 2024-0815", "BAYES_SPAM", 9.4, "7 minutes"},
    {"release-1280", "alice@example.com", "news@shop.example.org", "Spring sale: 40% off everything", "BAYES_SPAM", 11.2, "2 hours"},
    {"discard-390", "alice@example.com", "prize@lottery.example", "You have won!!!", "sender blacklist", 21.7, "5 hours"},
    {"discard-1280", "alice@example.com", "support@bank-secure.example", "Verify your account now", "PHISHING", 17.3, "1 day"},
    {"digest-390", "alice@example.com", "hr@partner.example.com", "Meeting notes for Thursday", "BAYES_SPAM", 6.1, "26 hours"},
    {"digest-1280", "alice@example.com", "team@newsletter.example", "Weekly digest #42", "BAYES_SPAM", 8.8, "2 days"},
    {"view-390", "alice@example.com", "it@partner.example.com", "Password expiry notice", "PHISHING", 14.2, "30 hours"},
    {"view-1280", "alice@example.com", "events@venue.example", "Your tickets for Saturday", "BAYES_SPAM", 7.7, "31 hours"},
    {"keep-1", "alice@example.com", "deals@example.info", "Cheap watches, original quality, fast shipping to your door", "MANY_INVISIBLE_PARTS", 15.9, "3 days"},
    {"keep-2", "alice@example.com", "unknown@example.biz", "", "MISSING_SUBJECT", 4.2, "9 days"},
    {"bob-1", "bob@example.com", "offers@example.net", "Bob, your exclusive offer", "BAYES_SPAM", 12.5, "4 hours"},
};

// The raw message handed in for h; its bytes are what a release hands back
// to sendmail.
std::string rawMessage(const Held& h) {
  std::string m = "From: " + h.Sender + "\r\nTo: " + h.Recipient + "\r\n";
  if (!h.Subject.empty()) m += "Subject: " + h.Subject + "\r\n";
  m += "Date: Mon, 03 Jun 2024 09:15:00 +0000\r\n";
  m += "Message-ID: <" + h.Key + "@web-e2e.example>\r\n";
  m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  m += "Hello,\r\n\r\nthis is the message \"" + h.Key + "\" held for " + h.Recipient + ".\r\n";
  return m;
}

// A stop request, from a signal handler to the waiting loop.
int stopPipe[2] = {-1, -1};
void onSignal(int) {
  const char c = 's';
  (void)!::write(stopPipe[1], &c, 1);
}

void need(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

void expectStatus(const platform::http::ClientResponse& r, int status, const std::string& what) {
  if (r.Status != status)
    throw std::runtime_error(what + ": " + std::to_string(r.Status) + " " + r.Body);
}

std::string path(std::string_view dir, std::string_view name) { return std::string(dir) + "/" + std::string(name); }

// The mail configuration as it is, with the digest switched on.
std::string digestOn(std::string_view current) {
  auto v = json::Parse(current);
  need(v.has_value() && v->IsObject(), "mail config: not a JSON object: " + std::string(current));
  std::vector<json::Value::Member> members;
  for (const auto& m : v->Members()) {
    if (m.Key == "digest_enabled" || m.Key == "active") continue;
    members.push_back(m);
  }
  members.push_back({"digest_enabled", json::Value::MakeBool(true)});
  members.push_back({"active", json::Value::MakeBool(true)});
  return json::Value::MakeObject(std::move(members)).Encode();
}

int run(int port) {
  if (::geteuid() != 0) {
    std::cerr << "web_e2e_env: needs root (orvane-api runs in a private mount namespace)\n";
    return 2;
  }
  if (!Dovecot::Available()) {
    std::cerr << "web_e2e_env: dovecot is not installed\n";
    return 2;
  }
  if (port == 0) port = FreeLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // PATH of orvane-api: sendmail records what it is given; sudo, systemctl
  // and the Postfix tools only record, so nothing of the machine changes.
  StandIns bin;
  for (const char* tool : {"sendmail", "sudo", "systemctl", "postmap", "postconf", "postfix"}) bin.Add(tool);

  // Generated Rspamd files land here (/etc/rspamd in the namespace); the
  // Postfix maps and the Rspamd maps in orvane-api's /etc/orvane.
  TempDir rspamd("orvane-web-rspamd");
  std::filesystem::create_directories(rspamd / "local.d");
  std::filesystem::create_directories(rspamd / "lua.local.d");

  std::vector<DovecotUser> mailboxes;
  for (const auto& u : kUsers) mailboxes.push_back({u.Email, u.Password});
  Dovecot imap(mailboxes);

  TestDatabase db;
  ApiServer api({.DBURL = db.DSN(),
                 .Paths = FixedPaths{}.Add("/etc/rspamd", rspamd.Path()),
                 .Env = {{"ORVANE_PORTAL_BASE", base}, {"ORVANE_PORTAL_FROM", "portal@example.com"}},
                 .Port = port});
  if (!api.WaitReady()) throw std::runtime_error("orvane-api did not start:\n" + api.Proc().Stderr());

  auto admin = api.SetupAndSignIn();
  need(admin.has_value(), admin ? "" : admin.error().Text());
  const std::string cookie = *admin;

  expectStatus(api.Do("POST", "/api/v1/domains",
                      json::Object{{"name", "example.com"},
                                   {"active", true},
                                   {"imap_auth_enabled", true},
                                   {"imap_host", "127.0.0.1"},
                                   {"imap_port", imap.IMAPPort()}}
                          .Encode(),
                      cookie),
               201, "create domain example.com");

  auto cfg = api.Do("GET", "/api/v1/mail-config", {}, cookie);
  expectStatus(cfg, 200, "read mail config");
  expectStatus(api.Do("PUT", "/api/v1/mail-config", digestOn(cfg.Body), cookie), 200, "switch the digest on");

  // Taken in the way the filter chain hands messages over; only the arrival
  // time is moved back afterwards, so the list shows different ages.
  std::vector<json::Object> messages;
  std::vector<int64_t> ids;
  for (const auto& h : kHeld) {
    const std::string raw = rawMessage(h);
    json::Object in{{"sender", h.Sender},
                    {"recipient", h.Recipient},
                    {"rspamd_score", h.Score},
                    {"reason", h.Reason},
                    {"body_b64", platform::crypto::Base64Encode(raw, platform::crypto::Alphabet::Std,
                                                                platform::crypto::Padding::With)}};
    if (!h.Subject.empty()) in.Set("subject", h.Subject);
    auto r = api.Do("POST", "/api/v1/quarantine", in.Encode(), cookie);
    expectStatus(r, 201, "quarantine " + h.Key);
    auto stored = json::Parse(r.Body);
    need(stored.has_value() && stored->Find("id") && stored->Find("id")->AsInt64(), "quarantine " + h.Key + ": " + r.Body);
    const int64_t id = *stored->Find("id")->AsInt64();
    ids.push_back(id);
    auto moved = db.Pool()->Exec(Context::Background(),
                                 "UPDATE quarantine_messages SET received_at = NOW() - $1::interval WHERE id = $2",
                                 database::Params{h.Age, id});
    need(moved.has_value() && *moved == 1, "move the arrival time of " + h.Key);
    messages.push_back(json::Object{{"key", h.Key},
                                    {"id", id},
                                    {"recipient", h.Recipient},
                                    {"sender", h.Sender},
                                    {"subject", h.Subject},
                                    {"score", h.Score},
                                    {"raw", raw}});
  }

  // "view" links as a digest stores them (the mail itself carries none):
  // one-use tokens for alice's first message, so a browser can follow one.
  std::vector<std::string> viewLinks;
  for (int i = 0; i < 4; ++i) {
    auto rnd = platform::crypto::RandomBytes(24);
    need(rnd.has_value(), "random bytes for a view token");
    const std::string token = platform::crypto::Base64Encode(*rnd, platform::crypto::Alphabet::URL,
                                                             platform::crypto::Padding::Without);
    auto stored = db.Pool()->Exec(Context::Background(),
                                  "INSERT INTO portal_digest_tokens (token_hash, email, action, entry_id) "
                                  "VALUES (encode(sha256(convert_to($1, 'UTF8')), 'hex'), $2, 'view', $3)",
                                  database::Params{token, kHeld[0].Recipient, ids.front()});
    need(stored.has_value() && *stored == 1, "store a view token");
    viewLinks.push_back(base + "/portal/digest/action?action=view&id=" +
                        std::to_string(ids.front()) + "&token=" + token);
  }

  std::vector<json::Object> users;
  for (const auto& u : kUsers) users.push_back(json::Object{{"email", u.Email}, {"password", u.Password}});
  const json::Object out{
      {"url", base + "/"},
      {"users", users},
      {"admin", json::Object{{"email", ApiServer::kAdminEmail},
                             {"password", ApiServer::kAdminPassword},
                             {"cookie", cookie}}},
      {"sendmail_calls", bin.CallsDir()},
      {"rspamd_local_dir", rspamd / "local.d"},
      {"rspamd_lua_dir", rspamd / "lua.local.d"},
      {"rspamd_map_dir", path(api.EtcDir(), "rspamd-maps")},
      {"postfix_dir", path(api.EtcDir(), "postfix.d")},
      {"imap_port", imap.IMAPPort()},
      {"messages", messages},
      {"view_links", viewLinks},
  };
  std::cout << out.Encode() << std::endl;

  std::cerr << "\nPortal:  " << base << "/\n";
  for (const auto& u : kUsers) std::cerr << "Mailbox: " << u.Email << " / " << u.Password << "\n";
  std::cerr << "Admin:   " << ApiServer::kAdminEmail << " / " << ApiServer::kAdminPassword << " (cookie " << cookie
            << ")\nMail handed to sendmail: " << bin.CallsDir() << "\nRspamd files: " << rspamd.Path()
            << "\nPostfix maps: " << path(api.EtcDir(), "postfix.d")
            << "\nRunning until standard input ends (Ctrl-D) or Ctrl-C.\n"
            << std::flush;

  // Wait for the end of stdin or a signal; notice a dead orvane-api.
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    int n = ::poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (p[1].revents != 0) break;
    if (p[0].revents != 0) {
      char buf[256];
      ssize_t got = ::read(0, buf, sizeof buf);
      if (got <= 0) break;
    }
    if (auto st = api.Proc().Wait(0ms)) {
      std::cerr << "web_e2e_env: orvane-api ended (code " << st->Code << ", signal " << st->Signal << "):\n"
                << api.Proc().Stderr();
      return 1;
    }
  }
  std::cerr << "web_e2e_env: stopping\n";
  return 0;
}

// ---------------------------------------------------------------------------
// --fresh: the administrator console's world
// ---------------------------------------------------------------------------

// What the stand-ins of the fresh node print: one queued message, one
// upgradable package, so the cluster and system screens have something to
// show.
const char* const kPostqueueOut =
    "-Queue ID-  --Size-- ----Arrival Time---- -Sender/Recipient-------\n"
    "4B7D21C0031*    2048 Mon Jun  3 09:15:00  alerts@monitor.example\n"
    "                                         ops@example.com\n"
    "\n"
    "-- 2 Kbytes in 1 Request.\n";
const char* const kAptListOut =
    "Listing...\n"
    "openssl/stable-security 3.0.15-1~deb12u1 amd64 [upgradable from: 3.0.14-1~deb12u2]\n";

struct ClusterNode {
  std::string ID, FQDN, APIURL, Role;
};

std::string utcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The registry file as a node writes it after two registrations.
std::string clusterState(const std::vector<ClusterNode>& nodes) {
  const std::string now = utcNow();
  std::vector<json::Object> list;
  for (const auto& n : nodes)
    list.push_back(json::Object{{"id", n.ID},
                                {"fqdn", n.FQDN},
                                {"api_url", n.APIURL},
                                {"role", n.Role},
                                {"joined_at", now},
                                {"last_seen", now}});
  return json::Object{{"local_node_id", ""}, {"nodes", list}, {"tokens", std::vector<json::Object>{}}}.Encode();
}

// A private /etc/postfix for the real postmap and postconf: the machine's
// master.cf and dynamic map list, and a main.cf of our own that postconf -e
// may change.
void makePostfixEtc(const std::string& dir) {
  namespace fs = std::filesystem;
  for (const char* f : {"master.cf", "dynamicmaps.cf"}) {
    const fs::path from = fs::path("/etc/postfix") / f;
    if (fs::exists(from)) fs::copy_file(from, fs::path(dir) / f);
  }
  if (fs::is_directory("/etc/postfix/dynamicmaps.cf.d"))
    fs::copy("/etc/postfix/dynamicmaps.cf.d", fs::path(dir) / "dynamicmaps.cf.d", fs::copy_options::recursive);
  WriteFile(dir + "/main.cf", "compatibility_level = 3.6\nmyhostname = gw.example.com\n");
}

std::string answerLine(bool ok, std::vector<json::Value::Member> extra) {
  extra.insert(extra.begin(), {"ok", json::Value::MakeBool(ok)});
  return json::Value::MakeObject(std::move(extra)).Encode();
}

int runFresh(int port) {
  if (::geteuid() != 0) {
    std::cerr << "web_e2e_env: needs root (orvane-api runs in a private mount namespace)\n";
    return 2;
  }
  if (!std::filesystem::exists("/usr/sbin/postmap") || !std::filesystem::exists("/usr/sbin/postconf")) {
    std::cerr << "web_e2e_env: postmap and postconf (Postfix) are not installed\n";
    return 2;
  }
  if (port == 0) port = FreeLoopbackPort();
  const int port2 = FreeLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string base2 = "http://127.0.0.1:" + std::to_string(port2);

  TestDatabase db, db2;

  // Rspamd reads the generated files where orvane-api writes them: its
  // local configuration folder is the node's /etc/rspamd. Without Rspamd
  // installed the generated tree lands in a plain folder.
  const std::optional<std::string> rspamdMissing = RealRspamd::Missing();
  std::optional<RealRspamd> rs;
  std::optional<TempDir> rspamdPlain;
  std::string rspamdDir;
  if (!rspamdMissing) {
    rs.emplace();
    if (!rs->Start()) throw std::runtime_error("rspamd did not start: " + rs->LastError());
    rspamdDir = rs->LocalConfDir();
  } else {
    rspamdPlain.emplace("orvane-web-rspamd");
    rspamdDir = rspamdPlain->Path();
    std::filesystem::create_directories(rspamdDir + "/local.d");
  }
  std::filesystem::create_directories(rspamdDir + "/lua.local.d");

  // After the database and Rspamd started: their own tools run with the
  // machine's PATH. postmap and postconf stay the real ones.
  StandIns bin;
  for (const char* tool : {"sendmail", "sudo", "systemctl", "postfix", "systemd-run", "setsid", "apt-get"})
    bin.Add(tool);
  bin.Add("postqueue", {.Stdout = kPostqueueOut});
  bin.Add("apt", {.Stdout = kAptListOut});
  bin.Add("journalctl", {.Stdout = R"({"MESSAGE":"orvane-api listening","PRIORITY":"6","__REALTIME_TIMESTAMP":"1717406100000000"})"
                                   "\n"});

  TempDir postfixEtc("orvane-web-postfix");
  makePostfixEtc(postfixEtc.Path());

  // Node 1 lists both nodes in its registry from the start.
  TempDir var1("orvane-web-var1");
  const std::vector<ClusterNode> nodes = {
      {"n-0000000000000001", "gw1.example.com", base, "primary"},
      {"n-0000000000000002", "gw2.example.com", base2, "replica"},
  };
  WriteFile(var1 / "cluster.json", clusterState(nodes));
  ::chmod((var1 / "cluster.json").c_str(), 0600);

  const std::vector<std::pair<std::string, std::string>> env = {{"ORVANE_PORTAL_BASE", base},
                                                                {"ORVANE_PORTAL_FROM", "portal@example.com"}};
  ApiServer api({.DBURL = db.DSN(),
                 .Paths = FixedPaths{}
                              .Add("/etc/rspamd", rspamdDir)
                              .Add("/etc/postfix", postfixEtc.Path())
                              .Add("/var/lib/orvane", var1.Path()),
                 .Env = env,
                 .Port = port});
  if (!api.WaitReady()) throw std::runtime_error("orvane-api did not start:\n" + api.Proc().Stderr());

  // Node 2 is set up (its own registry stays empty) so that it answers the
  // fan-out of node 1 until it is stopped.
  TempDir rspamd2("orvane-web-rspamd2"), postfixEtc2("orvane-web-postfix2");
  makePostfixEtc(postfixEtc2.Path());
  std::optional<ApiServer> api2;
  api2.emplace(ApiServerOptions{.DBURL = db2.DSN(),
                                .Paths = FixedPaths{}
                                             .Add("/etc/rspamd", rspamd2.Path())
                                             .Add("/etc/postfix", postfixEtc2.Path()),
                                .Env = env,
                                .Port = port2});
  if (!api2->WaitReady()) throw std::runtime_error("orvane-api node 2 did not start:\n" + api2->Proc().Stderr());
  auto admin2 = api2->SetupAndSignIn();
  need(admin2.has_value(), admin2 ? "" : "node 2: " + admin2.error().Text());
  bool node2Stopped = false;

  std::vector<json::Object> nodeList;
  for (const auto& n : nodes)
    nodeList.push_back(json::Object{{"id", n.ID}, {"fqdn", n.FQDN}, {"api_url", n.APIURL}, {"role", n.Role}});
  const json::Object out{
      {"url", base + "/"},
      {"node2_url", base2 + "/"},
      {"nodes", nodeList},
      {"sendmail_calls", bin.CallsDir()},
      {"rspamd_running", rs.has_value()},
      {"rspamd_missing", rspamdMissing.value_or("")},
      {"rspamd_local_dir", rspamdDir + "/local.d"},
      {"rspamd_lua_dir", rspamdDir + "/lua.local.d"},
      {"rspamd_map_dir", path(api.EtcDir(), "rspamd-maps")},
      {"postfix_dir", path(api.EtcDir(), "postfix.d")},
      {"postfix_etc", postfixEtc.Path()},
      {"commands", std::vector<std::string>{"stop-node2", "rspamd-check"}},
  };
  std::cout << out.Encode() << std::endl;

  std::cerr << "\nConsole: " << base << "/#/admin (not set up yet)\nNode 2:  " << base2 << "/ (set up as "
            << ApiServer::kAdminEmail << " / " << ApiServer::kAdminPassword << ")\nMail handed to sendmail: "
            << bin.CallsDir() << "\nRspamd files: " << rspamdDir
            << (rs ? " (Rspamd running)" : " (Rspamd not running: " + rspamdMissing.value_or("") + ")")
            << "\nPostfix maps: " << path(api.EtcDir(), "postfix.d") << " (main.cf in " << postfixEtc.Path()
            << ")\nType stop-node2 to stop node 2, rspamd-check to check the generated Rspamd files."
            << "\nRunning until standard input ends (Ctrl-D) or Ctrl-C.\n"
            << std::flush;

  auto command = [&](std::string_view line) -> std::string {
    if (line == "stop-node2") {
      if (!node2Stopped) {
        (void)api2->Proc().Signal(SIGTERM);
        if (!api2->Proc().Wait(15s)) (void)api2->Proc().Signal(SIGKILL);
        (void)api2->Proc().Wait(5s);
        node2Stopped = true;
      }
      return answerLine(true, {{"command", json::Value::MakeString("stop-node2")}});
    }
    if (line == "rspamd-check") {
      auto ct = RealRspamd::ConfigTest(rspamdDir);
      std::vector<json::Value::Member> m = {{"command", json::Value::MakeString("rspamd-check")},
                                            {"configtest_ok", json::Value::MakeBool(ct.OK)},
                                            {"configtest_output", json::Value::MakeString(ct.Output)}};
      bool ok = ct.OK;
      if (rs) {
        // The generated files may hold keys and maps written since the
        // last hand-over, with modes Rspamd's user cannot read.
        rs->AllowRspamd(rspamdDir);
        const bool reloaded = rs->Reload();
        ok = ok && reloaded;
        m.push_back({"reload_ok", json::Value::MakeBool(reloaded)});
        if (!reloaded) m.push_back({"reload_error", json::Value::MakeString(rs->LastError())});
      }
      return answerLine(ok, std::move(m));
    }
    return answerLine(false, {{"error", json::Value::MakeString("unknown command: " + std::string(line))}});
  };

  std::string pending;
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    int n = ::poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (p[1].revents != 0) break;
    if (p[0].revents != 0) {
      char buf[256];
      ssize_t got = ::read(0, buf, sizeof buf);
      if (got <= 0) break;
      pending.append(buf, static_cast<size_t>(got));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        std::cout << command(line) << std::endl;
      }
    }
    if (auto st = api.Proc().Wait(0ms)) {
      std::cerr << "web_e2e_env: orvane-api ended (code " << st->Code << ", signal " << st->Signal << "):\n"
                << api.Proc().Stderr();
      return 1;
    }
    if (!node2Stopped) {
      if (auto st = api2->Proc().Wait(0ms)) {
        std::cerr << "web_e2e_env: orvane-api node 2 ended (code " << st->Code << ", signal " << st->Signal
                  << "):\n"
                  << api2->Proc().Stderr();
        return 1;
      }
    }
  }
  std::cerr << "web_e2e_env: stopping\n";
  return 0;
}

// ---------------------------------------------------------------------------
// --replicated: the console on a replica
// ---------------------------------------------------------------------------

// Reads commands from standard input until it ends or a signal arrives;
// stops early (status 1) when alive() says a process died.
int serveCommands(const std::function<std::string(std::string_view)>& command,
                  const std::function<bool()>& alive) {
  std::string pending;
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    int n = ::poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (p[1].revents != 0) break;
    if (p[0].revents != 0) {
      char buf[256];
      ssize_t got = ::read(0, buf, sizeof buf);
      if (got <= 0) break;
      pending.append(buf, static_cast<size_t>(got));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        std::cout << command(line) << std::endl;
      }
    }
    if (!alive()) return 1;
  }
  std::cerr << "web_e2e_env: stopping\n";
  return 0;
}

int runReplicated(int port) {
  if (::geteuid() != 0) {
    std::cerr << "web_e2e_env: needs root (orvane-api runs in a private mount namespace)\n";
    return 2;
  }
  if (port == 0) port = FreeLoopbackPort();
  const int primaryPort = FreeLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string primaryBase = "http://127.0.0.1:" + std::to_string(primaryPort);

  // Server 0 is the primary, server 1 its replica.
  ReplicatedPostgres pg(1);
  StandIns bin;
  for (const char* tool : {"sendmail", "sudo", "systemctl", "postmap", "postconf", "postfix", "apt", "apt-get"})
    bin.Add(tool);
  bin.Add("postqueue", {.Stdout = kPostqueueOut});
  bin.Add("journalctl", {.Stdout = R"({"MESSAGE":"orvane-api listening","PRIORITY":"6","__REALTIME_TIMESTAMP":"1717406100000000"})"
                                   "\n"});

  // Both nodes in both registries; the replica streams through the slot
  // named after its node.
  const std::vector<ClusterNode> nodes = {
      {"n-0000000000000001", "gw1.example.com", primaryBase, "primary"},
      {"n-0000000000000002", "gw2.example.com", base, "replica"},
  };
  TempDir etcP("orvane-web-etc-p"), varP("orvane-web-var-p"), etcR("orvane-web-etc-r"), varR("orvane-web-var-r");
  for (const TempDir* var : {&varP, &varR}) {
    WriteFile(*var / "cluster.json", clusterState(nodes));
    ::chmod((*var / "cluster.json").c_str(), 0600);
  }
  pg.Follow(1, 0, "orvane_n_0000000000000002");

  auto node = [&](int server, const TempDir& etc, const TempDir& var, int p, const std::string& url) {
    return std::make_unique<ApiServer>(ApiServerOptions{
        .DBURL = pg.DSN(server),
        .Paths = FixedPaths{}.Add("/etc/orvane", etc.Path()).Add("/var/lib/orvane", var.Path()),
        .Env = {{"ORVANE_PRIMARY_RESOLVER", "postgres"}, {"ORVANE_API_URL", url}, {"ORVANE_PORTAL_BASE", url}},
        .Port = p});
  };
  auto primary = node(0, etcP, varP, primaryPort, primaryBase);
  if (!primary->WaitReady()) throw std::runtime_error("primary orvane-api did not start:\n" + primary->Proc().Stderr());
  auto admin = primary->SetupAndSignIn();
  need(admin.has_value(), admin ? "" : "primary: " + admin.error().Text());
  expectStatus(primary->Do("POST", "/api/v1/domains", json::Object{{"name", "example.com"}, {"active", true}}.Encode(),
                           *admin),
               201, "create domain example.com");
  // What nodes of one cluster share: the administrator and the session keys.
  std::filesystem::copy(etcP / "secret", etcR / "secret", std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(varP / "setup.json", varR / "setup.json");
  pg.WaitReplayed(0, 1);
  auto replica = node(1, etcR, varR, port, base);
  if (!replica->WaitReady()) throw std::runtime_error("replica orvane-api did not start:\n" + replica->Proc().Stderr());
  bool primaryStopped = false;

  std::vector<json::Object> nodeList;
  for (const auto& n : nodes)
    nodeList.push_back(json::Object{{"id", n.ID}, {"fqdn", n.FQDN}, {"api_url", n.APIURL}, {"role", n.Role}});
  const json::Object out{
      {"url", base + "/"},
      {"primary_url", primaryBase + "/"},
      {"nodes", nodeList},
      {"admin", json::Object{{"email", ApiServer::kAdminEmail}, {"password", ApiServer::kAdminPassword}}},
      {"commands", std::vector<std::string>{"stop-primary"}},
  };
  std::cout << out.Encode() << std::endl;
  std::cerr << "\nConsole: " << base << "/#/admin/cluster (the replica's)\nPrimary: " << primaryBase
            << "/\nAdmin:   " << ApiServer::kAdminEmail << " / " << ApiServer::kAdminPassword
            << "\nType stop-primary to stop the primary's orvane-api and PostgreSQL."
            << "\nRunning until standard input ends (Ctrl-D) or Ctrl-C.\n"
            << std::flush;

  auto command = [&](std::string_view line) -> std::string {
    if (line == "stop-primary") {
      if (!primaryStopped) {
        (void)primary->Proc().Signal(SIGTERM);
        if (!primary->Proc().Wait(15s)) (void)primary->Proc().Signal(SIGKILL);
        (void)primary->Proc().Wait(5s);
        pg.Stop(0);
        primaryStopped = true;
      }
      return answerLine(true, {{"command", json::Value::MakeString("stop-primary")}});
    }
    return answerLine(false, {{"error", json::Value::MakeString("unknown command: " + std::string(line))}});
  };
  auto alive = [&]() {
    struct Watched {
      ApiServer* api;
      const char* name;
      bool stopped;
    };
    for (const auto& [api, name, stopped] : {Watched{replica.get(), "replica", false},
                                             Watched{primary.get(), "primary", primaryStopped}}) {
      if (stopped) continue;
      if (auto st = api->Proc().Wait(0ms)) {
        std::cerr << "web_e2e_env: " << name << " orvane-api ended (code " << st->Code << ", signal " << st->Signal
                  << "):\n"
                  << api->Proc().Stderr();
        return false;
      }
    }
    return true;
  };
  return serveCommands(command, alive);
}

}  // namespace
}  // namespace orvane::testing

int main(int argc, char** argv) {
  int port = 0;
  bool fresh = false, replicated = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--fresh") {
      fresh = true;
    } else if (a == "--replicated") {
      replicated = true;
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
      if (port <= 0 || port > 65535) {
        std::cerr << "web_e2e_env: --port needs a number from 1 to 65535\n";
        return 2;
      }
    } else {
      std::cerr << "usage: web_e2e_env [--port N] [--fresh | --replicated]\n";
      return 2;
    }
  }
  using orvane::testing::stopPipe;
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa{};
  sa.sa_handler = orvane::testing::onSignal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    if (fresh && replicated) {
      std::cerr << "web_e2e_env: --fresh and --replicated exclude each other\n";
      return 2;
    }
    if (replicated) return orvane::testing::runReplicated(port);
    return fresh ? orvane::testing::runFresh(port) : orvane::testing::run(port);
  } catch (const std::exception& e) {
    std::cerr << "web_e2e_env: " << e.what() << "\n";
    return 1;
  }
}
