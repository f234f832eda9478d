/*
 * Runs a real Rspamd scanner with its own Redis for tests, inside a temporary folder that serves
 * as LOCAL_CONFDIR while the system configuration stays CONFDIR. The constructor builds the folder
 * tree and starts Redis. Start writes the override.d files with fresh loopback ports, launches
 * rspamd in the foreground and polls /ping until it answers. Scan then runs rspamc against that
 * port and parses its JSON answer. lastError_ keeps the reason for each failed start so callers
 * can print it, and the destructor stops rspamd before Redis and then removes the folder.
 */
#include "tests/support/rspamd.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/exec/exec.hpp"
#include "internal/platform/json/value.hpp"
#include "tests/support/ports.hpp"

namespace orvane::testing {

namespace fsys = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

// The system configuration is always CONFDIR; only LOCAL_CONFDIR and the run, db and log folders
// vary per instance.
constexpr const char* kConfDir = "/etc/rspamd";
constexpr const char* kConfFile = "/etc/rspamd/rspamd.conf";
// Account that workers drop to when the harness runs as root; it is looked up by name each time it
// is used.
constexpr const char* kUser = "_rspamd";

// Reads a whole file as bytes; a missing or unreadable file yields an empty string, which Log
// relies on before rspamd has written anything.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Changes the owner of path and, for a directory, of everything below it; lchown changes symlinks
// themselves without following them. If the top-level change fails nothing below is tried,
// failures on single entries are ignored, and an iteration error ends the walk.
void chownTree(const std::string& path, uid_t uid, gid_t gid) {
  std::error_code ec;
  if (::lchown(path.c_str(), uid, gid) != 0) return;
  if (!fsys::is_directory(path, ec)) return;
  for (auto it = fsys::recursive_directory_iterator(path, ec); !ec && it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    [[maybe_unused]] int r = ::lchown(it->path().c_str(), uid, gid);
  }
}

// Fills uid and gid from the passwd entry of kUser; returns false and leaves both untouched when
// the account does not exist.
bool lookupUser(uid_t& uid, gid_t& gid) {
  const passwd* pw = ::getpwnam(kUser);
  if (pw == nullptr) return false;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return true;
}

// One HTTP/1.0 GET on loopback; the whole answer or "" on failure.
std::string httpGet(const std::string& hostPort, const std::string& path) {
  const auto colon = hostPort.rfind(':');
  const int port = std::stoi(hostPort.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  // A two-second receive timeout bounds each read, so a scanner that accepts but never answers
  // cannot hang the polling loops in Start and Reload.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // With HTTP/1.0 the server closes after answering, so reading until read returns 0 collects
    // the whole response, headers included.
    const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // Empty when connect or the write fails; callers only search the text for "pong".
  return out;
}

// The last n bytes of s, for bounded log excerpts in error messages; s itself when it is not
// longer than n.
std::string tail(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

// Shared by rspamadm and rspamd so both see the same folder layout; only CONFDIR is fixed.
std::vector<std::string> varArgs(const std::string& local, const std::string& run, const std::string& db,
                                 const std::string& logd) {
  return {"--var=CONFDIR=" + std::string(kConfDir), "--var=LOCAL_CONFDIR=" + local, "--var=RUNDIR=" + run,
          "--var=DBDIR=" + db, "--var=LOGDIR=" + logd};
}

}  // namespace

// An absent name and a name mapped to an empty list both give "".
std::string RspamdScanResult::Header(const std::string& name) const {
  auto it = AddHeaders.find(name);
  if (it == AddHeaders.end() || it->second.empty()) return "";
  return it->second.front();
}

// Checks the four programs in this order and reports only the first one not found on PATH.
std::optional<std::string> RealRspamd::Missing() {
  for (const char* p : {"rspamd", "rspamadm", "rspamc", "redis-server"}) {
    if (!platform::exec::LookPath(p)) return std::string(p) + " is not installed";
  }
  return std::nullopt;
}

// Walks up from the folder of the running executable, resolved through /proc/self/exe, to the
// first folder holding CMakeCache.txt, stopping at the root. When none is found or the link cannot
// be read, a fixed folder under /tmp is used, so the cache still persists across runs.
std::string RealRspamd::DefaultCacheDir() {
  std::error_code ec;
  fsys::path dir = fsys::read_symlink("/proc/self/exe", ec).parent_path();
  for (fsys::path d = dir; !d.empty(); d = d.parent_path()) {
    if (fsys::exists(d / "CMakeCache.txt", ec)) return (d / "rspamd-dbdir").string();
    if (d == d.root_path()) break;
  }
  return "/tmp/orvane-rspamd-dbdir";
}

ConfigTestResult RealRspamd::ConfigTest(const std::string& localConfDir) {
  ConfigTestResult out;
  // A throwaway folder serves as RUNDIR, DBDIR and LOGDIR so configtest writes nothing into the
  // checked folder; it is removed before the result is examined, whatever the outcome.
  char tmpl[] = "/tmp/orvane-rspamadm-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    out.Output = "mkdtemp failed";
    return out;
  }
  const std::string tmp = tmpl;
  std::vector<std::string> argv = {"rspamadm"};
  for (auto& v : varArgs(localConfDir, tmp, tmp, tmp)) argv.push_back(v);
  argv.insert(argv.end(), {"configtest", "-c", kConfFile});
  auto r = RunProgram({.Argv = argv}, 120s);
  std::error_code ec;
  fsys::remove_all(tmp, ec);
  if (!r) {
    out.Output = r.error().Text();
    return out;
  }
  out.Output = r->Stdout + r->Stderr;
  // Requires both a zero exit and the "syntax OK" text; Output holds stdout followed by stderr.
  out.OK = r->Status.Code == 0 && r->Stdout.find("syntax OK") != std::string::npos;
  return out;
}

// Each folder gets mode 0755 explicitly, because mkdtemp creates 0700 and workers running as
// another user must be able to enter them.
RealRspamd::RealRspamd(std::string cacheDir) {
  char tmpl[] = "/tmp/orvane-rspamd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  ::chmod(root_.c_str(), 0755);
  for (const char* d : {"local.d", "override.d", "run", "log", "db", "redis"}) {
    fsys::create_directories(root_ + "/" + d);
    ::chmod((root_ + "/" + d).c_str(), 0755);
  }
  runDir_ = root_ + "/run";
  logDir_ = root_ + "/log";
  dbDir_ = root_ + "/db";
  // An empty cacheDir selects DefaultCacheDir; the cache folder is created here, but unlike root_
  // it is never removed.
  cacheDir_ = cacheDir.empty() ? DefaultCacheDir() : std::move(cacheDir);
  std::error_code ec;
  fsys::create_directories(cacheDir_, ec);
  // A Redis failure does not throw: it leaves redisAddr_ empty and lastError_ set, and Start then
  // refuses to run.
  startRedis();
}

// Rspamd stops first; Redis then gets SIGTERM and, if it has not exited within 5 s, SIGKILL
// followed by another wait of up to 5 s.
RealRspamd::~RealRspamd() {
  Stop();
  if (redis_) {
    (void)redis_->Signal(SIGTERM);
    if (!redis_->Wait(5s)) (void)redis_->Signal(SIGKILL), (void)redis_->Wait(5s);
    redis_.reset();
  }
  std::error_code ec;
  fsys::remove_all(root_, ec);
}

// Repeated calls with the same name return the same existing folder; 0755 lets other users enter
// it, while file access still needs AllowRspamd.
std::string RealRspamd::Scratch(const std::string& name) const {
  const std::string p = root_ + "/" + name;
  fsys::create_directories(p);
  ::chmod(p.c_str(), 0755);
  return p;
}

// Truncates any existing file at relPath; parent folders are created with default permissions.
void RealRspamd::WriteFile(const std::string& relPath, const std::string& content) const {
  const fsys::path p = fsys::path(root_) / relPath;
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Does nothing unless the process runs as root and kUser exists.
void RealRspamd::AllowRspamd(const std::string& path) const {
  uid_t uid;
  gid_t gid;
  if (::geteuid() == 0 && lookupUser(uid, gid)) chownTree(path, uid, gid);
}

// No persistence (empty --save, no append-only file) and no daemonizing, so the Process handle
// owns the server and its data vanishes with the test folder.
bool RealRspamd::startRedis() {
  const int port = FreeLoopbackPort();
  auto p = Process::Start({.Argv = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                    "--save", "", "--appendonly", "no", "--dir", root_ + "/redis",
                                    "--daemonize", "no"}});
  if (!p) {
    lastError_ = "redis-server: " + p.error().Text();
    return false;
  }
  redis_.emplace(std::move(*p));
  // Readiness is taken from Redis's own startup line on stdout, waiting at most 20 s; on timeout
  // the process stays in redis_ so the destructor still ends it.
  if (!redis_->WaitForStdout("Ready to accept connections", 20s)) {
    lastError_ = "redis-server did not start: " + tail(redis_->Stdout() + redis_->Stderr(), 2000);
    return false;
  }
  // Set only after readiness, so an empty redisAddr_ means Redis is not usable.
  redisAddr_ = "127.0.0.1:" + std::to_string(port);
  return true;
}

// Picks fresh ports on every call, so ScanAddr can change after Restart or after Stop and Start.
void RealRspamd::writeOverrides() {
  const int scan = FreeLoopbackPort(), controller = FreeLoopbackPort(), proxy = FreeLoopbackPort(), fuzzy = FreeLoopbackPort();
  scanAddr_ = "127.0.0.1:" + std::to_string(scan);
  // Loopback only, one process each: two cores are shared by every test.
  WriteFile("override.d/worker-normal.inc",
            "bind_socket = \"" + scanAddr_ + "\";\ncount = 1;\nmime = true;\n");
  WriteFile("override.d/worker-controller.inc",
            "bind_socket = \"127.0.0.1:" + std::to_string(controller) +
                "\";\ncount = 1;\nsecure_ip = \"127.0.0.1\";\nstatic_dir = \"${WWWDIR}\";\n");
  WriteFile("override.d/worker-proxy.inc",
            "bind_socket = \"127.0.0.1:" + std::to_string(proxy) + "\";\ncount = 1;\nmilter = yes;\n"
            "upstream \"local\" {\n  default = yes;\n  hosts = \"" + scanAddr_ + "\";\n}\n");
  WriteFile("override.d/worker-fuzzy.inc",
            "bind_socket = \"127.0.0.1:" + std::to_string(fuzzy) + "\";\ncount = -1;\n");
  // DNS to a local port where nothing answers: no name resolves, so no map
  // download or lookup leaves the machine. Per-instance state stays in our
  // folder; only the Hyperscan cache is shared between runs.
  WriteFile("override.d/options.inc",
            "dns {\n  nameserver = [\"127.0.0.1:53\"];\n  timeout = 0.5s;\n  retransmits = 1;\n}\n"
            "hs_cache_dir = \"" + cacheDir_ + "/\";\n"
            "local_addrs = [];\n");
  WriteFile("override.d/fuzzy_check.conf", "enabled = false;\n");
}

bool RealRspamd::Start() {
  // A running instance counts as success without rewriting the overrides.
  if (rspamd_) return true;
  if (redisAddr_.empty()) {
    // An error left by a failed Redis start is kept in preference to the generic message.
    if (lastError_.empty()) lastError_ = "redis-server is not running";
    return false;
  }
  writeOverrides();
  std::error_code ec;
  // The old log is removed so Log() and the error tails cover only this run.
  fsys::remove(logDir_ + "/rspamd.log", ec);

  // -f keeps rspamd in the foreground, so the Process handle can signal and wait for it directly.
  std::vector<std::string> argv = {"rspamd", "-f", "-c", kConfFile};
  // As root, workers run as the packaged user (Rspamd refuses root workers);
  // anyone else runs it as themselves.
  if (::geteuid() == 0) {
    uid_t uid;
    gid_t gid;
    if (lookupUser(uid, gid)) {
      // The run, log, db and cache folders are handed over before launch; root_ itself only gets
      // mode 0755, and files that need more go through AllowRspamd.
      for (const auto& d : {runDir_, logDir_, dbDir_, cacheDir_}) chownTree(d, uid, gid);
      argv.insert(argv.end(), {"-u", kUser, "-g", kUser});
    } else {
      // Without the packaged account it falls back to root workers, which needs --insecure.
      argv.insert(argv.end(), {"-u", "root", "-g", "root", "--insecure"});
    }
  }
  for (auto& v : varArgs(root_, runDir_, dbDir_, logDir_)) argv.push_back(v);
  auto p = Process::Start({.Argv = argv});
  if (!p) {
    lastError_ = "rspamd: " + p.error().Text();
    return false;
  }
  rspamd_.emplace(std::move(*p));

  // Each round tries /ping, whose reads wait up to 2 s, and then waits 200 ms for the process to
  // exit; an exit ends the loop at once with its status and the log's tail.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (httpGet(scanAddr_, "/ping").find("pong") != std::string::npos) return true;
    if (auto st = rspamd_->Wait(200ms); st) {
      lastError_ = "rspamd exited with " + std::to_string(st->Code) + ": " +
                   tail(rspamd_->Stdout() + rspamd_->Stderr() + Log(), 4000);
      // Dropped without a signal because the process has already exited.
      rspamd_.reset();
      return false;
    }
  }
  lastError_ = "rspamd did not answer /ping within 90 s: " + tail(Log(), 4000);
  // A start that timed out is torn down, so Running() reports false.
  Stop();
  return false;
}

void RealRspamd::Stop() {
  if (!rspamd_) return;
  (void)rspamd_->Signal(SIGTERM);
  // The outcome of the second wait is ignored; the handle is dropped either way.
  if (!rspamd_->Wait(10s)) {
    (void)rspamd_->Signal(SIGKILL);
    (void)rspamd_->Wait(10s);
  }
  rspamd_.reset();
}

bool RealRspamd::Restart() {
  Stop();
  return Start();
}

bool RealRspamd::Reload() {
  // When rspamd is not running, a full Start takes the place of the reload.
  if (!rspamd_) return Start();
  // The log's length before the signal marks where new lines begin; a "spawn" found after that
  // offset shows the new generation. If the log does not grow past that length, the loop runs
  // until its 90 s deadline.
  const std::string before = Log();
  if (!rspamd_->Signal(SIGHUP)) return false;
  // Workers are replaced one by one; wait until the log shows the new
  // generation, then for the scanner to answer.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  bool reloaded = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string now = Log();
    if (!reloaded && now.size() > before.size() &&
        now.find("spawn", before.size()) != std::string::npos)
      reloaded = true;
    if (reloaded && httpGet(scanAddr_, "/ping").find("pong") != std::string::npos) {
      std::this_thread::sleep_for(500ms);  // the old worker may still answer briefly
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  lastError_ = "rspamd did not come back after SIGHUP: " + tail(Log(), 4000);
  return false;
}

std::string RealRspamd::Log() const { return slurp(logDir_ + "/rspamd.log"); }

Result<RspamdScanResult> RealRspamd::Scan(const RspamdScanRequest& req) const {
  // Requires a running instance; -j requests JSON output, and RunProgram waits at most 60 s for
  // rspamc.
  if (!rspamd_) return Failf("rspamd is not running");
  std::vector<std::string> argv = {"rspamc", "-h", scanAddr_, "-j", "-t", "30", "--from", req.From,
                                   "--ip", req.IP, "--helo", req.Helo, "--hostname", req.Hostname};
  // Each recipient gets its own --rcpt, in order; --user is passed only when set.
  for (const auto& r : req.Rcpts) argv.insert(argv.end(), {"--rcpt", r});
  if (!req.User.empty()) argv.insert(argv.end(), {"--user", req.User});
  argv.push_back("symbols");
  auto r = RunProgram({.Argv = argv, .Stdin = req.Message}, 60s);
  if (!r) return Fail(r.error());
  // A non-zero exit fails with both outputs in the message.
  if (r->Status.Code != 0) return Failf("rspamc exit {}: {}{}", r->Status.Code, r->Stdout, r->Stderr);

  RspamdScanResult out;
  out.Raw = r->Stdout;
  auto doc = json::Parse(r->Stdout);
  if (!doc) return Failf("rspamc answer is not JSON ({}): {}", doc.error().Text(), r->Stdout);
  // Missing or mistyped fields keep their defaults: empty action, score 0. A symbol without a
  // numeric score is still listed with 0, so Has finds it.
  if (const auto* a = doc->Find("action"); a && a->IsString()) out.Action = a->AsString();
  if (const auto* s = doc->Find("score"); s) out.Score = s->AsDouble().value_or(0);
  if (const auto* syms = doc->Find("symbols"); syms && syms->IsObject()) {
    for (const auto& m : syms->Members()) {
      double score = 0;
      if (const auto* sc = m.Val.Find("score")) score = sc->AsDouble().value_or(0);
      out.Symbols[m.Key] = score;
    }
  }
  // A header value may be a plain string or an object with a string "value"; any other shape is
  // dropped.
  auto addHeader = [&](const std::string& name, const json::Value& v) {
    if (v.IsString()) out.AddHeaders[name].push_back(v.AsString());
    else if (const auto* val = v.Find("value"); val && val->IsString())
      out.AddHeaders[name].push_back(val->AsString());
  };
  // milter.add_headers maps a name to one value or to an array of values; each becomes an entry,
  // in order.
  if (const auto* milter = doc->Find("milter")) {
    if (const auto* add = milter->Find("add_headers"); add && add->IsObject()) {
      for (const auto& m : add->Members()) {
        if (m.Val.IsArray()) {
          for (const auto& item : m.Val.Items()) addHeader(m.Key, item);
        } else {
          addHeader(m.Key, m.Val);
        }
      }
    }
  }
  // Older answers carry the signature on its own as well.
  if (const auto* sig = doc->Find("dkim-signature"); sig && !out.AddHeaders.count("DKIM-Signature")) {
    // Read only when add_headers gave no DKIM-Signature, so the same signature is not recorded
    // twice; non-string array items are skipped.
    if (sig->IsString()) out.AddHeaders["DKIM-Signature"].push_back(sig->AsString());
    else if (sig->IsArray())
      for (const auto& item : sig->Items())
        if (item.IsString()) out.AddHeaders["DKIM-Signature"].push_back(item.AsString());
  }
  return out;
}

}  // namespace orvane::testing
