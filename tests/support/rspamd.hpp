#pragma once
// A real Rspamd 3.4 for tests, run as ordinary processes (never through
// systemd): redis-server and rspamd on free loopback ports, the machine's
// /etc/rspamd as CONFDIR and a test folder as LOCAL_CONFDIR. Nothing leaves
// the machine: DNS goes to 127.0.0.1:53 (where nothing answers), fuzzy
// checks are off, and only loopback sockets are bound. DBDIR is per
// instance, but the Hyperscan cache lives in a stable folder under the build
// directory, so it survives runs (a cold start takes ~12 s, a warm one ~1 s).
//
//   if (auto why = testing::RealRspamd::Missing()) GTEST_SKIP() << *why;
//   testing::RealRspamd rs;
//   rspamd::Generator gen{.Dir = rs.LocalDir(), .KeydbServer = rs.RedisAddr(), ...};
//   ... gen.Generate(ctx) ...
//   ASSERT_TRUE(rs.Start()) << rs.LastError();
//   auto r = rs.Scan({.Message = msg, .From = "a@example.org", .User = "a@example.org"});
//   EXPECT_TRUE(r->Has("DKIM_SIGNED"));
//
// Layout of LocalConfDir():
//   local.d/      the generated files go here (the generator's Dir)
//   override.d/   the harness's own worker ports, DNS and fuzzy settings
//   rspamd.local.lua, lua.local.d/ ... whatever a test adds
// The override.d files the harness writes: worker-normal.inc,
// worker-controller.inc, worker-proxy.inc, worker-fuzzy.inc, options.inc,
// fuzzy_check.conf. A test may add others before Start().
//
// Run as root, Rspamd's workers run as _rspamd: the harness hands its
// folders to that user. Files a test creates later (e.g. DKIM keys with mode
// 0600) must be handed over with AllowRspamd(). Run as another user, Rspamd
// runs as that user and AllowRspamd() does nothing.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors.hpp"
#include "tests/support/mountns.hpp"

namespace orvane::testing {

struct RspamdScanRequest {
  std::string Message{};            // the whole RFC 5322 message
  std::string From = "sender@example.org";   // SMTP MAIL FROM
  std::vector<std::string> Rcpts = {"rcpt@example.net"};  // SMTP RCPT TO, in order
  std::string IP = "192.0.2.10";    // the connecting client
  std::string Helo = "mail.example.org";
  std::string Hostname = "mail.example.org";  // the client's resolved name
  // The SMTP-authenticated user. A non-empty user marks the mail outgoing,
  // which is what makes the stock DKIM signing apply.
  std::string User{};
};

struct RspamdScanResult {
  std::string Raw;                            // the JSON answer as received
  std::string Action;                         // "no action", "reject", ...
  double Score = 0;
  std::map<std::string, double> Symbols;      // symbol name → score
  // Headers Rspamd asks the MTA to add (milter add_headers), name → values;
  // DKIM-Signature lands here.
  std::map<std::string, std::vector<std::string>> AddHeaders;

  bool Has(const std::string& symbol) const { return Symbols.count(symbol) > 0; }
  // The first value of an added header; "" when absent.
  std::string Header(const std::string& name) const;
};

struct ConfigTestResult {
  bool OK = false;       // rspamadm configtest exited 0 and said "syntax OK"
  std::string Output;    // its standard output and error
};

class RealRspamd {
 public:
  // Why a real Rspamd cannot run here (rspamd, rspamadm, rspamc or
  // redis-server missing); nullopt when it can. Tests skip only for this.
  static std::optional<std::string> Missing();

  // `rspamadm configtest` with /etc/rspamd as CONFDIR and localConfDir as
  // LOCAL_CONFDIR (which holds local.d/, override.d/, ...).
  static ConfigTestResult ConfigTest(const std::string& localConfDir);

  // "<build folder>/rspamd-dbdir": the build folder is the nearest parent
  // of the running test program that holds CMakeCache.txt.
  static std::string DefaultCacheDir();

  // Makes a test folder and its local.d/ and override.d/, and starts
  // redis-server on a free port (Rspamd itself starts with Start()).
  // cacheDir holds the Hyperscan cache, kept between runs.
  // An empty cacheDir means DefaultCacheDir().
  explicit RealRspamd(std::string cacheDir = {});
  // Stops Rspamd and Redis and removes the folder (not DBDIR).
  ~RealRspamd();
  RealRspamd(const RealRspamd&) = delete;
  RealRspamd& operator=(const RealRspamd&) = delete;

  const std::string& LocalConfDir() const { return root_; }
  std::string LocalDir() const { return root_ + "/local.d"; }
  std::string OverrideDir() const { return root_ + "/override.d"; }
  // A scratch folder under the test folder (created), e.g. for DKIM keys or
  // multimap maps; readable by Rspamd after AllowRspamd().
  std::string Scratch(const std::string& name) const;
  // "127.0.0.1:<port>" of the test Redis; empty when it did not start.
  const std::string& RedisAddr() const { return redisAddr_; }
  // "127.0.0.1:<port>" of the normal (scanning) worker once started.
  const std::string& ScanAddr() const { return scanAddr_; }

  // Writes a file relative to LocalConfDir() (folders created).
  void WriteFile(const std::string& relPath, const std::string& content) const;
  // Gives _rspamd read access to everything below path (owner change).
  void AllowRspamd(const std::string& path) const;

  // rspamadm configtest on this folder.
  ConfigTestResult ConfigTest() const { return ConfigTest(root_); }

  // Starts rspamd in the foreground of a child process and waits (up to
  // 90 s) until the scanner answers /ping. False with LastError() on
  // failure (the log's tail included).
  bool Start();
  // SIGTERM, then SIGKILL after 10 s; waits for the process.
  void Stop();
  // Stop() then Start(), for changed configuration.
  bool Restart();
  // SIGHUP, as `systemctl reload` does; waits until the scanner answers
  // /ping again.
  bool Reload();
  bool Running() const { return rspamd_.has_value(); }

  // Scans a message through rspamc against the running scanner.
  Result<RspamdScanResult> Scan(const RspamdScanRequest& req) const;

  // Rspamd's own log (LOGDIR/rspamd.log).
  std::string Log() const;
  const std::string& LastError() const { return lastError_; }

 private:
  bool startRedis();
  void writeOverrides();
  std::string root_, runDir_, logDir_, dbDir_, cacheDir_;
  std::string redisAddr_, scanAddr_;
  std::optional<Process> redis_, rspamd_;
  std::string lastError_;
};

}  // namespace orvane::testing
