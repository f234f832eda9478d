/*
 * Both sides use plain loopback TCP and share the smtpdetail helpers. readLine keeps any unread
 * bytes in a buffer owned by the caller, so each connection needs one buffer for its whole life,
 * and writeAll repeats until every byte is sent. SmtpSink listens on a port the kernel picks and
 * starts one thread per accepted connection. Each session fills a SinkMessage and, when DATA ends,
 * appends it under a mutex and wakes WaitForMessages. SmtpClient needs Connect first, then Command
 * or Data, each of which reads one complete reply that may span several lines.
 */
#pragma once
// SMTP for the Postfix tests: a recording sink that plays the next hop
// (accepts everything and keeps each message's envelope and data), and a
// small client that talks to Postfix's smtpd and returns every reply.
//
//   SmtpSink sink;                           // 127.0.0.1:<sink.Port()>
//   SmtpClient c;
//   ASSERT_TRUE(c.Connect(port));
//   auto r = c.Command("RCPT TO:<u@a.example>");   // r.Code == 250
//   ASSERT_TRUE(sink.WaitForMessages(1, 30s));
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::postfixtest {

namespace smtpdetail {

inline int listenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on loopback failed");
  }
  return fd;
}

// Reads back the port actually bound, which is needed after binding to port 0. The getsockname
// result is not checked, and the address starts zeroed.
inline int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Reads one line ending in "\n" (kept out of the result, as is "\r").
// false on end of stream or error.
inline bool readLine(int fd, std::string& buf, std::string& line) {
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Removes the line and its newline from buf and keeps any bytes read past it for the next
      // call. For example, buf "250-a\r\n250 b\r\n" yields "250-a" and keeps "250 b\r\n".
      buf.erase(0, nl + 1);
      return true;
    }
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // Zero (the peer closed), an error, or a receive timeout set with SO_RCVTIMEO ends the read. A
    // last line with no "\n" stays in buf and is never returned.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

inline bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace smtpdetail

// A free loopback TCP port (bound once and released; good enough for tests).
inline int FreeLoopbackPort() {
  int fd = smtpdetail::listenLoopback(0);
  int p = smtpdetail::boundPort(fd);
  ::close(fd);
  return p;
}

struct SinkMessage {
  std::string Helo;
  std::string MailFrom;             // as given in MAIL FROM:<...>
  std::vector<std::string> Rcpts;   // as given in RCPT TO:<...>
  std::string Data;                 // the message, dot-unstuffed, CRLF line ends
};

class SmtpSink {
 public:
  // fd_ is declared before port_, so it is initialized first and boundPort reads a bound socket.
  // The acceptor thread starts only after both are set.
  SmtpSink() : fd_(smtpdetail::listenLoopback(0)), port_(smtpdetail::boundPort(fd_)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~SmtpSink() {
    // The acceptor checks stop_ between 100 ms polls, so this join returns soon. After that,
    // sessions_ no longer grows and can be joined without a lock. A session ends when its client
    // quits or closes, or after 30 s of silence.
    stop_ = true;
    acceptor_.join();
    ::close(fd_);
    for (auto& t : sessions_) t.join();
  }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int Port() const { return port_; }
  // "[127.0.0.1]:<port>", the form a relay host or relayhost names it by.
  std::string NextHop() const { return "[127.0.0.1]:" + std::to_string(port_); }

  std::vector<SinkMessage> Messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }
  bool WaitForMessages(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock l(mu_);
    // The predicate is checked on entry and on every wakeup, so messages stored earlier count at
    // once. Returns false if fewer than n have arrived when limit runs out.
    return cv_.wait_for(l, limit, [&] { return messages_.size() >= n; });
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error just loops back to check stop_ again.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // With this receive timeout, readLine in serve fails on a client that stays silent, so that
      // client cannot keep its session thread alive.
      timeval tv{30, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sessions_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  // Takes the text between the first '<' and the last '>'. For example, "MAIL FROM:<a@b> SIZE=10"
  // gives "a@b". With no brackets, or '>' before '<', the result is empty.
  static std::string argOf(const std::string& line) {
    auto lt = line.find('<'), gt = line.rfind('>');
    if (lt == std::string::npos || gt == std::string::npos || gt < lt) return "";
    return line.substr(lt + 1, gt - lt - 1);
  }

  void serve(int c) {
    using smtpdetail::writeAll;
    std::string buf, line;
    SinkMessage cur;
    if (!writeAll(c, "220 sink.orvane.test ESMTP test sink\r\n")) return;
    while (smtpdetail::readLine(c, buf, line)) {
      // The verb is everything before the first space (the whole line if there is none),
      // upper-cased so that "ehlo" matches.
      std::string verb = line.substr(0, line.find(' '));
      for (auto& ch : verb) ch = static_cast<char>(::toupper(static_cast<unsigned char>(ch)));
      if (verb == "EHLO" || verb == "HELO") {
        cur = SinkMessage{};
        // Skips the four-letter verb and one space, so "EHLO mx.example" gives "mx.example".
        cur.Helo = line.size() > 5 ? line.substr(5) : "";
        writeAll(c, verb == "EHLO" ? "250-sink.orvane.test\r\n250 8BITMIME\r\n" : "250 sink.orvane.test\r\n");
      } else if (verb == "MAIL") {
        cur.MailFrom = argOf(line);
        // MAIL starts a new envelope: recipients from an earlier transaction are dropped, and Helo
        // is kept.
        cur.Rcpts.clear();
        writeAll(c, "250 2.1.0 Ok\r\n");
      } else if (verb == "RCPT") {
        cur.Rcpts.push_back(argOf(line));
        writeAll(c, "250 2.1.5 Ok\r\n");
      } else if (verb == "DATA") {
        writeAll(c, "354 End data with <CR><LF>.<CR><LF>\r\n");
        std::string data;
        bool complete = false;
        while (smtpdetail::readLine(c, buf, line)) {
          if (line == ".") {
            complete = true;
            break;
          }
          // Undoes dot-stuffing, so "..x" becomes ".x". Lines are joined with CRLF whatever ending
          // the client sent.
          if (line.starts_with(".")) line.erase(0, 1);
          data += line + "\r\n";
        }
        // If the stream ends before the final dot, nothing is stored and the session ends.
        if (!complete) return;
        cur.Data = std::move(data);
        {
          std::lock_guard l(mu_);
          // Copied, not moved, so cur keeps Helo and the envelope. A second DATA without a new
          // MAIL stores the same sender and recipients again.
          messages_.push_back(cur);
        }
        // Notified after the lock is released, so a woken waiter does not block on mu_ straight
        // away.
        cv_.notify_all();
        writeAll(c, "250 2.0.0 Ok: stored\r\n");
      } else if (verb == "RSET") {
        cur.MailFrom.clear();
        cur.Rcpts.clear();
        writeAll(c, "250 2.0.0 Ok\r\n");
      } else if (verb == "NOOP") {
        writeAll(c, "250 2.0.0 Ok\r\n");
      } else if (verb == "QUIT") {
        writeAll(c, "221 2.0.0 Bye\r\n");
        return;
      } else {
        writeAll(c, "502 5.5.2 Error: command not recognized\r\n");
      }
    }
  }

  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // touched by the acceptor only until it is joined
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SinkMessage> messages_;
};

struct SmtpReply {
  int Code = 0;      // 0 when the connection failed
  std::string Text;  // every line of the reply, joined by "\n"
};

class SmtpClient {
 public:
  SmtpClient() = default;
  ~SmtpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Connects to 127.0.0.1:port and returns the greeting.
  SmtpReply Connect(int port) {
    // Replies are read with a 30 s receive timeout; when it expires, reply() returns Code 0.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect returns Code 0 with empty Text. The descriptor is closed only by the
    // destructor.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return reply();
  }
  SmtpReply Command(const std::string& line) {
    if (!smtpdetail::writeAll(fd_, line + "\r\n")) return {};
    return reply();
  }
  // DATA, then the message (dot-stuffed here) and the final dot.
  SmtpReply Data(const std::string& message) {
    // Any code other than 354 is returned as it is, and no message text is sent.
    auto r = Command("DATA");
    if (r.Code != 354) return r;
    std::string out;
    size_t pos = 0;
    while (pos < message.size()) {
      auto nl = message.find('\n', pos);
      // Splits on "\n" and strips a trailing "\r", so LF and CRLF input both go out as CRLF. For
      // example, "a\n.b" is sent as "a\r\n..b\r\n.\r\n", and an empty message sends only ".\r\n".
      std::string l = message.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.starts_with(".")) l.insert(0, ".");
      out += l + "\r\n";
      pos = nl == std::string::npos ? message.size() : nl + 1;
    }
    out += ".\r\n";
    if (!smtpdetail::writeAll(fd_, out)) return {};
    return reply();
  }

 private:
  SmtpReply reply() {
    SmtpReply r;
    std::string line;
    while (smtpdetail::readLine(fd_, buf_, line)) {
      if (!r.Text.empty()) r.Text += "\n";
      r.Text += line;
      // A line is the last of its reply when its fourth character is not '-': "250-x" goes on,
      // while "250 x" or a bare "250" ends the reply. Code comes from that last line, and atoi
      // gives 0 for text that is not a number.
      if (line.size() < 4 || line[3] != '-') {
        r.Code = line.size() >= 3 ? std::atoi(line.substr(0, 3).c_str()) : 0;
        return r;
      }
    }
    // The stream ended or timed out in the middle of a reply. Text keeps what arrived, and Code is
    // 0.
    r.Code = 0;
    return r;
  }

  int fd_ = -1;
  // Bytes read past the end of the last reply, used by the next reply() call.
  std::string buf_;
};

}  // namespace orvane::postfixtest
