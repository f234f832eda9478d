/*
 * Reads answers from standard input with plain read calls: lines byte by byte, a line with echo
 * off, or all piped input up to a byte limit. ReadSecretLine keeps the terminal attributes in
 * gSaved and sets gRestore before switching echo off. The handler it installs for SIGINT, SIGTERM
 * and SIGHUP puts those attributes back and raises the signal again with its default action.
 */
#include "cmd/orvane-ctl/terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace orvane::ctl {
namespace {

// The attributes to put back when a signal ends a no-echo read.
struct termios gSaved {};
// Set only while echo is off, so a signal at any other time leaves the terminal untouched.
volatile sig_atomic_t gRestore = 0;

void restoreAndRaise(int sig) {
  if (gRestore != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Reads byte by byte, so nothing after the line is taken from the input.
std::optional<std::string> readLine() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error before "\n" gives nullopt, so a partial last line is dropped.
    if (n <= 0) return std::nullopt;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> ReadLine() { return readLine(); }

std::optional<std::string> ReadSecretLine() {
  struct termios t {};
  // When standard input is not a terminal, tcgetattr fails and the line is read plainly.
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return readLine();
  gSaved = t;
  gRestore = 1;
  struct sigaction sa {};
  sa.sa_handler = restoreAndRaise;
  sigemptyset(&sa.sa_mask);
  struct sigaction oldInt {}, oldTerm {}, oldHup {};
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  ::sigaction(SIGHUP, &sa, &oldHup);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_lflag |= ECHONL;  // the line end still shows, so the next prompt starts a new line
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
  auto line = readLine();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
  gRestore = 0;
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  return line;
}

Result<std::string> ReadAllStdin(size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("read standard input: {}", ErrnoText(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // The size is checked after each chunk, so with limit 4096, a 4096-byte read followed by 1
    // more byte fails at 4097.
    if (out.size() > limit) return Failf("standard input holds more than {} bytes", limit);
  }
}

std::string WithoutLineEnd(std::string text) {
  if (!text.ends_with('\n')) return text;
  text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

}  // namespace orvane::ctl
