#pragma once
// A real Postfix instance for end-to-end tests, run as root from its own
// temporary folders: a configuration folder that is bind-mounted over
// /etc/postfix, a queue folder, a data folder and a mail log. Its master.cf
// has only loopback listeners (smtpd on a free port) and the internal
// services; main.cf carries settings that keep everything on this machine
// plus whatever the test adds (the orvane-ctl snippet lines, for instance).
// Postfix runs in a private mount namespace in which the configuration folder
// is /etc/postfix and a test folder is /etc/orvane, so the paths the snippet
// names are the real ones and the machine's own folders are never touched.
//
//   TempDir etcOrvane;                       // the generator writes <it>/postfix.d
//   auto pf = PostfixInstance::Create({.EtcOrvane = etcOrvane.Path(),
//                                       .MainCfExtra = snippet,
//                                       .RelayHost = sink.NextHop()});
//   ... generate the maps (postmap needs Paths() for its main.cf) ...
//   ASSERT_TRUE((*pf)->Start());
//   SmtpClient c; c.Connect((*pf)->SmtpPort()); ...
//
// A program under test that runs postmap/postconf/"sudo -n postfix reload"
// gets the same view when started with Paths() (tests/support/mountns.hpp)
// or from a thread inside ThreadMounts::Enter(Paths()); a "sudo" stand-in
// with SudoPassThroughScript() then reloads this instance for real.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "internal/platform/errors.hpp"
#include "tests/services/postfix/smtp.hpp"
#include "tests/services/postfix/testutil.hpp"
#include "tests/support/mountns.hpp"

namespace orvane::postfixtest {

using orvane::testing::FixedPaths;
using orvane::testing::RunProgram;

struct PostfixOptions {
  // Host folder that Postfix sees as /etc/orvane; empty: no such bind.
  std::string EtcOrvane{};
  // Lines appended to main.cf.
  std::string MainCfExtra{};
  // relayhost, the next hop of mail whose transport entry is ":"; empty: none.
  std::string RelayHost{};
};

class PostfixInstance {
 public:
  static constexpr const char* kPostfix = "/usr/sbin/postfix";
  static constexpr const char* kPostmap = "/usr/sbin/postmap";
  static constexpr const char* kPostconf = "/usr/sbin/postconf";
  static constexpr const char* kMaster = "/usr/lib/postfix/sbin/master";

  // Whether Debian's postfix package is installed here.
  static bool Installed() {
    for (const char* p : {kPostfix, kPostmap, kPostconf, kMaster}) {
      if (::access(p, X_OK) != 0) return false;
    }
    return ::getpwnam("postfix") != nullptr && std::filesystem::exists("/etc/postfix/postfix-files");
  }

  // Script lines for a "sudo" stand-in: run the rest of the command for real
  // (after "-n"), e.g. "postfix reload" against the instance in view.
  static std::string SudoPassThroughScript() {
    return "PATH=\"$PATH:/usr/sbin:/sbin\"\n[ \"$1\" = -n ] && shift\nexec \"$@\"\n";
  }

  // Writes the configuration; Postfix is not started yet.
  static Result<std::unique_ptr<PostfixInstance>> Create(PostfixOptions o) {
    std::unique_ptr<PostfixInstance> p(new PostfixInstance(std::move(o)));
    if (auto s = p->prepare(); !s) return Fail(s.error());
    return p;
  }

  ~PostfixInstance() { (void)Stop(); }
  PostfixInstance(const PostfixInstance&) = delete;
  PostfixInstance& operator=(const PostfixInstance&) = delete;

  int SmtpPort() const { return port_; }
  const std::string& ConfigDir() const { return cfg_; }
  std::string MainCfPath() const { return cfg_ + "/main.cf"; }
  std::string MailLog() const {
    std::ifstream in(log_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // /etc/postfix → the configuration folder, /etc/orvane → EtcOrvane.
  FixedPaths Paths() const {
    FixedPaths f;
    f.Add("/etc/postfix", cfg_);
    if (!opts_.EtcOrvane.empty()) f.Add("/etc/orvane", opts_.EtcOrvane);
    return f;
  }

  Status Start() { return postfixCommand("start"); }
  Status Reload() { return postfixCommand("reload"); }

  // postfix stop; a master still there afterwards is killed.
  Status Stop() {
    if (!started_) return Ok();
    auto st = postfixCommand("stop");
    pid_t pid = masterPid();
    for (int i = 0; i < 100 && pid > 0 && alive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid > 0 && alive(pid)) ::kill(pid, SIGKILL);
    started_ = false;
    return st;
  }

 private:
  explicit PostfixInstance(PostfixOptions o) : opts_(std::move(o)), root_("orvane-postfix-instance") {}

  Status prepare() {
    namespace fsys = std::filesystem;
    // Postfix daemons change into these folders as the postfix user.
    ::chmod(root_.Path().c_str(), 0755);
    cfg_ = root_ / "etc-postfix";
    queue_ = root_ / "spool";
    data_ = root_ / "data";
    log_ = root_ / "maillog";
    std::error_code ec;
    fsys::copy("/etc/postfix", cfg_, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks, ec);
    if (ec) return Failf("copy /etc/postfix: {}", ec.message());
    fsys::remove(cfg_ + "/main.cf", ec);
    for (const auto& d : {queue_, data_}) {
      fsys::create_directories(d, ec);
      ::chmod(d.c_str(), 0755);
    }
    const passwd* pw = ::getpwnam("postfix");
    if (pw == nullptr) return Failf("no postfix user");
    if (::chown(data_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Failf("chown {}", data_);

    port_ = FreeLoopbackPort();
    std::string main =
        "# test instance\n"
        "compatibility_level = 3.6\n"
        "queue_directory = " + queue_ + "\n"
        "data_directory = " + data_ + "\n"
        "maillog_file = " + log_ + "\n"
        "maillog_file_prefixes = " + root_.Path() + "\n"
        "myhostname = gw.orvane.test\n"
        "mydomain = orvane.test\n"
        "myorigin = $myhostname\n"
        "mydestination =\n"
        "inet_interfaces = loopback-only\n"
        "inet_protocols = ipv4\n"
        // Loopback is not a trusted network, so the test client relays only
        // to the domains Postfix was told about.
        "mynetworks = 192.0.2.1/32\n"
        "smtpd_relay_restrictions = reject_unauth_destination\n"
        "smtp_dns_support_level = disabled\n"
        "smtp_tls_security_level = none\n"
        "smtpd_tls_security_level = none\n"
        "alias_maps =\n"
        "alias_database =\n"
        "local_recipient_maps =\n"
        "biff = no\n"
        "delay_warning_time = 0\n"
        "minimal_backoff_time = 2s\n"
        "maximal_backoff_time = 4s\n"
        "queue_run_delay = 2s\n"
        "relayhost = " + opts_.RelayHost + "\n" + opts_.MainCfExtra;
    const std::string master =
        "127.0.0.1:" + std::to_string(port_) + " inet n - n - - smtpd\n"
        "pickup    unix  n - n 60 1 pickup\n"
        "cleanup   unix  n - n - 0 cleanup\n"
        "qmgr      unix  n - n 300 1 qmgr\n"
        "rewrite   unix  - - n - - trivial-rewrite\n"
        "bounce    unix  - - n - 0 bounce\n"
        "defer     unix  - - n - 0 bounce\n"
        "trace     unix  - - n - 0 bounce\n"
        "verify    unix  - - n - 1 verify\n"
        "flush     unix  n - n 1000? 0 flush\n"
        "proxymap  unix  - - n - - proxymap\n"
        "smtp      unix  - - n - - smtp\n"
        "relay     unix  - - n - - smtp\n"
        "showq     unix  n - n - - showq\n"
        "error     unix  - - n - - error\n"
        "retry     unix  - - n - - error\n"
        "discard   unix  - - n - - discard\n"
        "anvil     unix  - - n - 1 anvil\n"
        "scache    unix  - - n - 1 scache\n"
        "postlog   unix-dgram n - n - 1 postlogd\n";
    try {
      WriteFile(cfg_ + "/main.cf", main);
      WriteFile(cfg_ + "/master.cf", master);
    } catch (const std::exception& e) {
      return Failf("write configuration: {}", e.what());
    }
    // Postfix tools wait ~2 s when main.cf changed in the last seconds.
    for (const char* f : {"/main.cf", "/master.cf"}) {
      timeval past[2];
      ::gettimeofday(&past[0], nullptr);
      past[0].tv_sec -= 60;
      past[1] = past[0];
      ::utimes((cfg_ + f).c_str(), past);
    }
    return Ok();
  }

  Status postfixCommand(const std::string& what) {
    auto r = RunProgram({.Argv = {kPostfix, what}, .Paths = Paths()}, std::chrono::seconds(60));
    if (!r) return Fail(r.error().Wrapf("postfix {}", what));
    if (what == "start") started_ = true;
    if (r->Status.Code != 0) {
      return Failf("postfix {}: exit {}: {}{}\nmaillog:\n{}", what, r->Status.Code, r->Stdout, r->Stderr,
                   MailLog());
    }
    return Ok();
  }

  pid_t masterPid() const {
    std::ifstream in(queue_ + "/pid/master.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
  // Running and not a zombie (the master is re-parented to init, which need
  // not reap it at once).
  static bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  PostfixOptions opts_;
  TempDir root_;
  std::string cfg_, queue_, data_, log_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace orvane::postfixtest
