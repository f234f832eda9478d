/*
 * Runs a private Dovecot IMAP server for tests. The constructor makes a self-signed localhost
 * certificate with openssl and writes a user file of plain-text passwords. It then starts Dovecot
 * in the foreground with plain IMAP and IMAPS on two free loopback ports. Configuration, runtime
 * state, mail and the log all live under the temporary folder dir_. The configuration is rewritten
 * before each start because it holds the chosen ports. Stop ends the child and waits for both
 * ports to close, and the destructor calls it.
 */
#include "tests/support/dovecot.hpp"

#include "tests/support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace orvane::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDovecotBinary = "/usr/sbin/dovecot";

bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Checks only that the binary exists and that this process may execute it.
bool Dovecot::Available() { return ::access(kDovecotBinary, X_OK) == 0; }

Dovecot::Dovecot(std::vector<DovecotUser> users) : users_(std::move(users)) {
  if (!Available()) throw std::runtime_error("dovecot is not installed (apt-get install dovecot-imapd)");
  // Dovecot's unprivileged processes (login as dovenull, imap as nobody)
  // must reach the folder.
  std::filesystem::permissions(dir_.Path(), std::filesystem::perms(0755));
  // run and state become Dovecot's base and state folders. mail holds one maildir per user and is
  // world-writable because the userdb runs as nobody.
  for (const char* sub : {"run", "state", "mail"}) std::filesystem::create_directories(dir_ / sub);
  std::filesystem::permissions(dir_ / "mail", std::filesystem::perms(0777));

  // -nodes writes the key without a passphrase so Dovecot can load it unattended. openssl's output
  // goes to a log that is read back if the command fails.
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                          " -subj /CN=localhost -addext subjectAltName=DNS:localhost"
                          " -keyout '" + (dir_ / "key.pem") + "' -out '" + (dir_ / "cert.pem") +
                          "' >'" + (dir_ / "openssl.log") + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed: " + ReadFile(dir_ / "openssl.log"));

  std::string passwd;
  // One line per user as name:{PLAIN}password, matching the scheme=PLAIN passdb in the
  // configuration.
  for (const auto& u : users_) passwd += u.Name + ":{PLAIN}" + u.Password + "\n";
  WriteFile(dir_ / "users", passwd);

  // A port taken between choosing and binding makes Dovecot exit; try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // startOnce returns false only when the child exits before both ports accept; a timeout throws
    // instead of retrying.
    if (startOnce()) return;
  }
  throw std::runtime_error("dovecot did not start:\n" + Log());
}

Dovecot::~Dovecot() { Stop(); }

void Dovecot::writeConfig() {
  const std::string& d = dir_.Path();
  std::string conf;
  conf += "base_dir = " + d + "/run\n";
  conf += "state_dir = " + d + "/state\n";
  // The pid and IMAP port make the instance name distinct for each running test server.
  conf += "instance_name = orvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(imapPort_) + "\n";
  conf += "log_path = " + d + "/dovecot.log\n";
  conf += "protocols = imap\n";
  conf += "listen = 127.0.0.1\n";
  conf += "ssl = yes\n";
  conf += "ssl_cert = <" + d + "/cert.pem\n";
  conf += "ssl_key = <" + d + "/key.pem\n";
  // No pause after a failed login, so tests that use wrong passwords run quickly.
  conf += "auth_failure_delay = 0\n";
  conf += "login_trusted_networks = 127.0.0.0/8\n";
  conf += "auth_mechanisms = plain login\n";
  // %u is the user name, giving each user its own maildir under mail/.
  conf += "mail_location = maildir:" + d + "/mail/%u\n";
  conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + d + "/users\n}\n";
  conf += "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" + d + "/mail/%u\n}\n";
  conf += "service imap-login {\n";
  conf += "  inet_listener imap {\n    address = 127.0.0.1\n    port = " + std::to_string(imapPort_) + "\n  }\n";
  conf += "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " + std::to_string(imapsPort_) +
          "\n    ssl = yes\n  }\n";
  conf += "}\n";
  // Repeated failures from one address would otherwise be answered ever
  // later (up to 15 s) by the auth penalty; an auth process that cannot
  // reach the penalty socket applies none.
  conf += "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
  WriteFile(dir_ / "dovecot.conf", conf);
}

bool Dovecot::startOnce() {
  imapPort_ = FreeLoopbackPort();
  // The two picks must differ, so the IMAPS port is drawn again until they do.
  do imapsPort_ = FreeLoopbackPort();
  while (imapsPort_ == imapPort_);
  writeConfig();

  const std::string conf = dir_ / "dovecot.conf";
  // -F keeps Dovecot in the foreground, so the forked child is the server itself and waitpid sees
  // when it exits.
  const char* argv[] = {kDovecotBinary, "-F", "-c", conf.c_str(), nullptr};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The server goes with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, the death signal would never come, so the
    // child exits instead.
    if (::getppid() != parent) ::_exit(127);
    ::execv(kDovecotBinary, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  pid_ = pid;

  // An early exit counts as a failed attempt, and success needs both listeners to accept.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so pid_ is cleared and no later kill can reach a reused pid.
      pid_ = -1;
      return false;
    }
    if (accepting(imapPort_) && accepting(imapsPort_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A server that neither exits nor listens within 20 s is stopped before the error is thrown.
  Stop();
  throw std::runtime_error("dovecot did not open its ports in time:\n" + Log());
}

void Dovecot::Stop() {
  // pid_ is -1 when nothing runs, so a second call, such as the destructor's after an explicit
  // Stop, does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Allows 10 s after SIGTERM, then sends SIGKILL and waits with no time limit.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
  // Login processes may hold the listening sockets a moment longer.
  const auto closed = std::chrono::steady_clock::now() + 5s;
  while ((accepting(imapPort_) || accepting(imapsPort_)) && std::chrono::steady_clock::now() < closed) {
    std::this_thread::sleep_for(10ms);
  }
}

std::string Dovecot::CertPEM() const { return ReadFile(dir_ / "cert.pem"); }

std::string Dovecot::Log() const { return ReadFile(dir_ / "dovecot.log"); }

}  // namespace orvane::testing
