#pragma once
// A real Dovecot IMAP server for tests: Debian's dovecot run as an ordinary
// foreground child process (`dovecot -F -c FILE`) from a temporary folder,
// listening on two free loopback ports, plain IMAP and IMAP over TLS from
// the first byte (a self-signed certificate made with openssl that names
// only "localhost", so a client that checks names refuses it by IP). Users come from a passwd-file with plain passwords;
// failed logins are answered at once (auth_failure_delay = 0, and no
// growing penalty for repeated failures from one address) and loopback
// clients may log in without TLS (login_trusted_networks = 127.0.0.0/8).
//
//   testing::Dovecot imap({{"alice@example.com", "s3cret"}});
//   ... connect to 127.0.0.1:imap.IMAPPort() or imap.IMAPSPort() ...
//
// Failures to start throw std::runtime_error (with Dovecot's log).
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.hpp"

namespace orvane::testing {

struct DovecotUser {
  std::string Name;      // the login name, e.g. "alice@example.com"
  std::string Password;  // any bytes except ':', CR, LF and NUL
};

class Dovecot {
 public:
  explicit Dovecot(std::vector<DovecotUser> users);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  int IMAPPort() const { return imapPort_; }
  int IMAPSPort() const { return imapsPort_; }
  // PEM of the server's self-signed certificate.
  std::string CertPEM() const;
  // Dovecot's own log so far (for failure messages).
  std::string Log() const;
  // Stops the server; afterwards both ports refuse connections.
  void Stop();

  // Whether the dovecot binary is installed here.
  static bool Available();

 private:
  void writeConfig();
  bool startOnce();

  TempDir dir_{"orvane-dovecot"};
  std::vector<DovecotUser> users_;
  int imapPort_ = 0, imapsPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvane::testing
