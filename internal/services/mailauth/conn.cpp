#include "internal/services/mailauth/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::mailauth::detail {

namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Longest single poll; a cancelled (rather than expired) context is noticed
// at the latest after this.
constexpr auto kPollSlice = 50ms;

Error ended(const Context& ctx) {
  Error e = ctx.Err();
  if (e.Is(kDeadlineExceeded)) return Error(kDeadlineExceeded, "i/o timeout");
  return e;
}

Error sysErr(std::string_view op, int err) { return Error(fmt::format("{}: {}", op, std::strerror(err))); }

// Waits until fd is ready for events (or reports an error or hang-up, which
// the next operation on it turns into an error), or ctx ends.
Status waitFd(int fd, short events, const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return Fail(ended(ctx));
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (auto left = ctx.Remaining()) {
      // Round up so that a sub-millisecond rest does not spin.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left);
      slice = std::min(slice, ms);
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (r > 0) return Ok();
    if (r < 0 && errno != EINTR) return Fail(sysErr("poll", errno));
  }
}

Status sendAll(int fd, std::string_view data, const Context& ctx) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = waitFd(fd, POLLOUT, ctx); !st) return st;
      continue;
    }
    return Fail(sysErr("write", n < 0 ? errno : EPIPE));
  }
  return Ok();
}

// Up to max bytes, at least one; kEOF when the peer closed.
Result<size_t> recvSome(int fd, char* buf, size_t max, const Context& ctx) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, max, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(kEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysErr("read", errno));
    if (auto st = waitFd(fd, POLLIN, ctx); !st) return Fail(st.error());
  }
}

struct Address {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

std::vector<Address> copyAddresses(const addrinfo* ai) {
  std::vector<Address> out;
  for (; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

// getaddrinfo cannot be given a deadline, so a name lookup runs on a
// helper thread that is abandoned (and cleans up after itself) when ctx ends
// first. IP literals are parsed on the spot.
Result<std::vector<Address>> resolve(const Context& ctx, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
    auto out = copyAddresses(res);
    ::freeaddrinfo(res);
    return out;
  }

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    addrinfo* res = nullptr;
    ~Lookup() {
      if (res != nullptr) ::freeaddrinfo(res);
    }
  };
  auto lk = std::make_shared<Lookup>();
  std::thread([lk, host, port] {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* r = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &h, &r);
    std::lock_guard g(lk->mu);
    lk->rc = rc;
    lk->res = r;
    lk->done = true;
    lk->cv.notify_all();
  }).detach();

  std::unique_lock g(lk->mu);
  while (!lk->done) {
    if (ctx.Done()) return Fail(ended(ctx));
    auto slice = Clock::duration(kPollSlice);
    if (auto left = ctx.Remaining()) slice = std::min(slice, *left);
    lk->cv.wait_for(g, slice);
  }
  if (lk->rc != 0) return Failf("lookup {}: {}", host, ::gai_strerror(lk->rc));
  auto out = copyAddresses(lk->res);
  if (out.empty()) return Failf("lookup {}: no such host", host);
  return out;
}

std::string addressText(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.sa.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a.sa);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(s6->sin6_port));
  }
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(&a.sa);
  ::inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(s4->sin_port));
}

// A connected non-blocking socket to the first address that answers.
Result<int> connectAny(const Context& ctx, const std::vector<Address>& addrs) {
  Error last("no addresses");
  for (const auto& a : addrs) {
    const std::string where = "dial tcp " + addressText(a);
    int fd = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = sysErr(where + ": socket", errno);
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
      if (auto st = waitFd(fd, POLLOUT, ctx); !st) {
        ::close(fd);
        return Fail(st.error().Wrap(where));  // the time is up for every address
      }
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) return fd;
    ::close(fd);
    last = sysErr(where + ": connect", err);
  }
  return Fail(last);
}

bool isIPLiteral(const std::string& host) {
  in6_addr buf;
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// One client context for the process: TLS 1.2 at least, system roots,
// peers verified by default.
Result<SSL_CTX*> clientContext() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(c) != 1) {
      SSL_CTX_free(c);
      return static_cast<SSL_CTX*>(nullptr);
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  if (ctx == nullptr) return Fail(Error("tls: cannot set up the client context"));
  return ctx;
}

std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

struct Conn::Impl {
  int fd = -1;
  SSL* ssl = nullptr;  // owns rbio and wbio
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
  bool skipVerify = false;
  Context ctx = Context::Background();

  ~Impl() {
    if (ssl != nullptr) {
      // Best effort close_notify after a completed handshake; the peer's
      // answer is not awaited.
      if (SSL_is_init_finished(ssl)) {
        SSL_shutdown(ssl);
        char buf[512];
        int n;
        while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) {
          (void)::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      SSL_free(ssl);
      ERR_clear_error();
    }
    if (fd >= 0) ::close(fd);
  }

  // Sends whatever OpenSSL has queued for the peer.
  Status flush() {
    char buf[16384];
    int n;
    while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) {
      if (auto st = sendAll(fd, std::string_view(buf, static_cast<size_t>(n)), ctx); !st) return st;
    }
    return Ok();
  }

  // Runs an SSL operation over the memory BIOs, moving bytes between them
  // and the socket until it completes. The socket is only touched through
  // send/recv (no SIGPIPE) and poll (bounded by ctx).
  template <typename Op>
  Result<int> tlsRun(Op op) {
    for (;;) {
      ERR_clear_error();
      int r = op();
      int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      auto flushed = flush();
      if (e == SSL_ERROR_NONE) {
        if (!flushed) return Fail(flushed.error());
        return r;
      }
      if (e == SSL_ERROR_WANT_READ) {
        if (!flushed) return Fail(flushed.error());
        char buf[4096];
        auto n = recvSome(fd, buf, sizeof buf, ctx);
        if (!n) return Fail(n.error());
        BIO_write(rbio, buf, static_cast<int>(*n));
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) continue;
      if (e == SSL_ERROR_ZERO_RETURN) return Fail(kEOF);
      // Without verification OpenSSL still records the chain's result;
      // it only explains the failure when it was enforced.
      const long verify = SSL_get_verify_result(ssl);
      if (!skipVerify && verify != X509_V_OK) {
        return Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
      }
      std::string detail = opensslErrors();
      if (detail.empty()) detail = fmt::format("error {}", e);
      return Failf("tls: {}", detail);
    }
  }

  Status handshake(const std::string& host, bool skip) {
    skipVerify = skip;
    auto sctx = clientContext();
    if (!sctx) return Fail(sctx.error());
    ssl = SSL_new(*sctx);
    rbio = BIO_new(BIO_s_mem());
    wbio = BIO_new(BIO_s_mem());
    if (ssl == nullptr || rbio == nullptr || wbio == nullptr) {
      if (ssl == nullptr) {
        BIO_free(rbio);
        BIO_free(wbio);
      }
      return Failf("tls: {}", opensslErrors());
    }
    // An empty memory BIO means "try again later", not end of stream.
    BIO_set_mem_eof_return(rbio, -1);
    BIO_set_mem_eof_return(wbio, -1);
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_connect_state(ssl);
    const bool ip = isIPLiteral(host);
    if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (skipVerify) {
      SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    } else if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set1_host(ssl, host.c_str());
    }
    auto r = tlsRun([this] { return SSL_do_handshake(ssl); });
    if (!r) return Fail(r.error());
    return Ok();
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const DialOptions& o) {
  if (o.Port < 1 || o.Port > 65535) return Failf("dial tcp: invalid port {}", o.Port);
  if (ctx.Done()) return Fail(ended(ctx));
  auto addrs = resolve(ctx, o.Host, std::to_string(o.Port));
  if (!addrs) return Fail(addrs.error());
  auto fd = connectAny(ctx, *addrs);
  if (!fd) return Fail(fd.error());
  auto impl = std::make_unique<Impl>();
  impl->fd = *fd;
  impl->ctx = ctx;
  if (o.TLS) {
    if (auto st = impl->handshake(o.Host, o.SkipVerify); !st) return Fail(st.error());
  }
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

void Conn::Bind(Context ctx) { impl_->ctx = std::move(ctx); }

Result<char> Conn::ReadByte() {
  char c = 0;
  if (impl_->ssl != nullptr) {
    auto r = impl_->tlsRun([&] { return SSL_read(impl_->ssl, &c, 1); });
    if (!r) return Fail(r.error());
    return c;
  }
  auto n = recvSome(impl_->fd, &c, 1, impl_->ctx);
  if (!n) return Fail(n.error());
  return c;
}

Status Conn::Write(std::string_view data) {
  if (impl_->ssl != nullptr) {
    if (data.empty()) return Ok();
    auto r = impl_->tlsRun([&] { return SSL_write(impl_->ssl, data.data(), static_cast<int>(data.size())); });
    if (!r) return Fail(r.error());
    return Ok();
  }
  return sendAll(impl_->fd, data, impl_->ctx);
}

}  // namespace orvane::mailauth::detail
