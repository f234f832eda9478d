// The HTTP/1.x server on Beast. One coroutine per connection on its own
// strand reads requests and writes answers; each handler runs on a fiber on
// the same strand and hands its Response back there. The event loop runs on
// two threads, with more added while handlers block some of them.
#include "internal/platform/http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/platform/fiber/loop.hpp"
#include "internal/platform/http/detail.hpp"
#include "internal/platform/http/tls.hpp"
#include "internal/platform/text.hpp"

namespace orvane::platform::http {

namespace {

namespace net = boost::asio;
namespace fiber = orvane::platform::fiber;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// How long a closing connection may take to read the client's remaining
// bytes (or TLS close) before the socket is dropped; reading them keeps the
// kernel from answering with a reset that would destroy our last answer.
constexpr auto kLinger = std::chrono::milliseconds(1000);
constexpr size_t kLingerBytes = 4 << 20;

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return fmt::format("{}:{}", net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// "host:port" / "[v6]:port" / ":port".
bool splitHostPort(std::string_view a, std::string& host, std::string& port) {
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return false;
    host = std::string(a.substr(1, close - 1));
    port = std::string(a.substr(close + 2));
    return true;
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(a.substr(0, colon));
  if (host.find(':') != std::string::npos) return false;
  port = std::string(a.substr(colon + 1));
  return true;
}

// The Date header's text, formatted once per second and thread.
std::string_view httpDate() {
  thread_local std::time_t last = -1;
  thread_local char buf[64];
  thread_local size_t len = 0;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm g{};
    gmtime_r(&t, &g);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
    last = t;
  }
  return {buf, len};
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

std::string headerValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool looksLikeText(std::string_view b) {
  size_t n = std::min<size_t>(b.size(), 512);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  }
  return true;
}

bool isParseError(const error_code& ec) {
  static const auto& cat = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() != cat) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// Per-connection state the server reaches from outside the connection's
// coroutine; touched only on the connection's strand.
struct ConnState {
  explicit ConnState(net::any_io_executor e) : ex(std::move(e)) {}
  net::any_io_executor ex;
  tcp::socket* sock = nullptr;  // while the session runs
  bool idle = true;             // waiting for a request (or in the TLS handshake)
};

void closeSocket(tcp::socket& s) {
  error_code ig;
  s.shutdown(tcp::socket::shutdown_both, ig);
  s.close(ig);
}

// Cancels ctx when the client goes away while its request is being handled:
// a readable socket that peeks as end-of-stream (or an error) means gone.
void watchPeer(tcp::socket& sock, std::shared_ptr<bool> active, Context ctx) {
  sock.async_wait(tcp::socket::wait_read, [&sock, active, ctx](error_code ec) {
    if (ec || !*active) return;
    char c;
    ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ctx.Cancel();
    } else if (n < 0) {
      watchPeer(sock, active, ctx);
    }
    // Data (a pipelined request): stop watching; the next read takes it.
  });
}

}  // namespace

struct Server::Impl {
  Impl(const Engine& e, ServerOptions o) : engine(e), opts(std::move(o)) {}

  const Engine& engine;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false, serving = false;
  std::atomic<bool> shutting{false};
  std::string addr;
  uint64_t nextID = 0;
  std::map<uint64_t, std::shared_ptr<ConnState>> conns;
  Context base = Context::WithCancel(Context::Background());

  // Destroyed before the members above: queued handlers and suspended
  // coroutines still unregister their connections.
  net::io_context ioc{2};
  net::strand<net::io_context::executor_type> acceptStrand = net::make_strand(ioc);
  tcp::acceptor acceptor{acceptStrand};

  Status listen();
  Status serve();
  Status shutdown(const Context& ctx);

  void removeConn(uint64_t id) {
    {
      std::lock_guard lk(mu);
      conns.erase(id);
    }
    cv.notify_all();
  }

  void closeIdle() {
    std::lock_guard lk(mu);
    for (auto& [id, st] : conns)
      net::post(st->ex, [st = st] {
        if (st->idle && st->sock) closeSocket(*st->sock);
      });
  }

  template <typename TS>
  void headerDeadline(TS& ts) {
    if (opts.ReadHeaderTimeout.count() > 0) ts.expires_after(opts.ReadHeaderTimeout);
    else ts.expires_never();
  }

  // Writes m piece by piece, each piece within the write time-out, so a
  // client that stops reading is dropped (the stream closes the socket on
  // expiry) while a slow but steady reader gets the whole answer.
  template <typename Stream, typename Body>
  net::awaitable<error_code> writeMessage(Stream& s, bhttp::response<Body>& m) {
    auto& ts = beast::get_lowest_layer(s);
    bhttp::response_serializer<Body> sr{m};
    error_code ec;
    while (!ec && !sr.is_done()) {
      if (opts.WriteTimeout.count() > 0) ts.expires_after(opts.WriteTimeout);
      else ts.expires_never();
      std::tie(ec, std::ignore) = co_await bhttp::async_write_some(s, sr, kTuple);
    }
    ts.expires_never();
    co_return ec;
  }

  net::awaitable<void> acceptLoop();
  net::awaitable<void> session(uint64_t id, std::shared_ptr<ConnState> st, tcp::socket sock);
  // How a connection ends: with a graceful close (our answer is not lost to
  // a reset), or at once.
  enum class ConnEnd { Graceful, Now };
  // One request read from the connection, or, without one, how the
  // connection ends (any refusal has been answered already).
  struct Incoming {
    std::shared_ptr<Request> req;
    RouteOptions route{};  // of the route that will serve req
    unsigned version = 11;
    bool keep = false, head = false;
    ConnEnd end = ConnEnd::Now;
  };

  // Reads, dispatches and answers requests until the connection ends.
  template <typename Stream>
  net::awaitable<void> serveConn(ConnState& st, Stream& s, const std::string& remote, bool tls,
                                 std::optional<PeerCertificate> peer);
  template <typename Stream>
  net::awaitable<Incoming> readRequest(ConnState& st, Stream& s, beast::flat_buffer& buf);
  // The request's context with its route's deadline (or the server's).
  Context requestContext(Request& req, const RouteOptions& route);
  // Runs the handler while the peer is watched: a client that goes away
  // cancels the request's context. Inline routes run right here.
  net::awaitable<Response> dispatch(ConnState& st, std::shared_ptr<Request> req, const RouteOptions& route,
                                    const Context& rctx);
  template <typename Stream>
  net::awaitable<bool> writeResponse(Stream& s, Response& r, unsigned version, bool keep, bool head);
  template <typename Stream>
  net::awaitable<void> closeGraceful(Stream& s);
  // Answers a request we refuse; the caller then ends the connection.
  template <typename Stream>
  net::awaitable<void> refuse(Stream& s, Response r, unsigned version) {
    co_await writeResponse(s, r, version, false, false);
  }
  net::awaitable<Response> runHandler(std::shared_ptr<Request> req);

  Response callEngine(Request& r) const {
    try {
      return engine.Serve(r);
    } catch (...) {
      return Response::Empty(500);
    }
  }

  // On a fiber of its own: the connection goes on meanwhile.
  void runAfterSend(std::function<void()> fn) {
    fiber::Spawn(net::make_strand(ioc), [fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
    });
  }
};

// ---------------------------------------------------------------------------

Status Server::Impl::listen() {
  std::lock_guard lk(mu);
  if (listening) return Ok();
  if (shutting) return Fail(Error("http: Server closed"));
  const std::string& a = opts.Addr;
  std::string host, port;
  if (!splitHostPort(a, host, port)) return Failf("listen tcp {}: address {}: missing port in address", a, a);
  if (port.empty()) port = "0";
  bool anyHost = host.empty();
  tcp::resolver resolver(ioc);
  error_code ec;
  auto results = resolver.resolve(anyHost ? "::" : host, port, tcp::resolver::passive, ec);
  if (ec && anyHost) results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    if (ec == net::error::service_not_found) return Failf("listen tcp: lookup tcp/{}: unknown port", port);
    return Failf("listen tcp: lookup {}: no such host", host);
  }
  tcp::endpoint ep = results.begin()->endpoint();
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  auto failed = [&](std::string_view step) {
    error_code ig;
    acceptor.close(ig);
    return Failf("listen tcp {}: {}: {}", a, step, detail::SystemText(ec.message()));
  };
  if (acceptor.open(ep.protocol(), ec); ec) return failed("socket");
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (anyHost && ep.address().is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  if (acceptor.bind(ep, ec); ec) return failed("bind");
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return failed("listen");
  addr = formatEndpoint(acceptor.local_endpoint(ec));
  listening = true;
  return Ok();
}

Status Server::Impl::serve() {
  {
    std::unique_lock lk(mu);
    if (shutting) return Ok();
    if (serving) return Fail(Error("http: Serve called twice"));
    if (!listening) {
      lk.unlock();
      if (auto st = listen(); !st) return st;
      lk.lock();
      if (shutting) return Ok();
    }
    serving = true;
  }
  net::co_spawn(acceptStrand, acceptLoop(), net::detached);
  fiber::RunLoop(ioc, {.Threads = std::max<size_t>(1, opts.Threads), .MaxExtra = opts.Workers});
  {
    std::lock_guard lk(mu);
    serving = false;
  }
  cv.notify_all();
  return Ok();
}

Status Server::Impl::shutdown(const Context& ctx) {
  bool wasServing;
  {
    std::lock_guard lk(mu);
    shutting = true;
    wasServing = serving;
  }
  if (wasServing) {
    net::post(acceptStrand, [this] {
      error_code ig;
      acceptor.close(ig);
    });
  } else {
    error_code ig;
    acceptor.close(ig);
  }
  closeIdle();
  std::unique_lock lk(mu);
  while (!conns.empty() && !ctx.Done()) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    cv.wait_until(lk, until);
  }
  if (conns.empty()) return Ok();
  auto left = conns;
  lk.unlock();
  // Grace is over: connections are dropped, then handlers see their
  // contexts end. Closing first (queued on each strand ahead of any answer a
  // cancelled handler could still produce) makes the drop certain.
  for (auto& [id, st] : left)
    net::post(st->ex, [st = st] {
      if (st->sock) closeSocket(*st->sock);
    });
  base.Cancel();
  Error err = ctx.Err();
  return Fail(err.Empty() ? Error(kDeadlineExceeded) : err);
}

net::awaitable<void> Server::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    tcp::socket sock(net::make_strand(ioc));
    auto [ec] = co_await acceptor.async_accept(sock, kTuple);
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or similar: wait a little and try again.
      net::steady_timer t(acceptStrand, backoff);
      auto [te] = co_await t.async_wait(kTuple);
      (void)te;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    auto st = std::make_shared<ConnState>(sock.get_executor());
    uint64_t id;
    {
      std::lock_guard lk(mu);
      if (shutting) {
        closeSocket(sock);
        continue;
      }
      id = nextID++;
      conns.emplace(id, st);
    }
    net::co_spawn(st->ex, session(id, st, std::move(sock)), net::detached);
  }
}

net::awaitable<void> Server::Impl::session(uint64_t id, std::shared_ptr<ConnState> st, tcp::socket sock) {
  struct Unregister {
    Impl* srv;
    uint64_t id;
    ConnState* st;
    ~Unregister() {
      st->sock = nullptr;
      srv->removeConn(id);
    }
  } unregister{this, id, st.get()};

  error_code ec;
  auto remoteEp = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string() : formatEndpoint(remoteEp);
  sock.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(sock));
  st->sock = &stream.socket();
  if (!opts.TLS) {
    co_await serveConn(*st, stream, remote, false, std::nullopt);
    co_return;
  }

  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(opts.TLS->NativeHandle()));
  if (!ssl) co_return;
  net::ssl::stream<beast::tcp_stream> tls(std::move(stream), ssl);
  st->sock = &tls.next_layer().socket();
  headerDeadline(tls.next_layer());
  auto [hec] = co_await tls.async_handshake(net::ssl::stream_base::server, kTuple);
  if (hec) {
    closeSocket(tls.next_layer().socket());
    co_return;
  }
  auto peer = detail::VerifiedPeerCert(tls.native_handle());
  co_await serveConn(*st, tls, remote, true, std::move(peer));
}

template <typename Stream>
net::awaitable<void> Server::Impl::serveConn(ConnState& st, Stream& s, const std::string& remote, bool tls,
                                             std::optional<PeerCertificate> peer) {
  auto& ts = beast::get_lowest_layer(s);
  beast::flat_buffer buf;
  ConnEnd end = ConnEnd::Now;
  for (;;) {
    Incoming in = co_await readRequest(st, s, buf);
    if (!in.req) {
      end = in.end;
      break;
    }
    in.req->SetRemoteAddr(remote);
    in.req->SetTLS(tls);
    in.req->SetPeerCert(peer);
    Context rctx = requestContext(*in.req, in.route);
    Response res = co_await dispatch(st, std::move(in.req), in.route, rctx);
    auto connHdr = res.Header.Get("Connection");
    bool closeAfter = !in.keep || shutting || connHdr.find("close") != std::string_view::npos ||
                      connHdr.find("Close") != std::string_view::npos;
    auto after = std::move(res.AfterSend);
    res.AfterSend = nullptr;
    bool wrote = co_await writeResponse(s, res, in.version, !closeAfter, in.head);
    if (!in.route.Inline) rctx.Cancel();  // the request is over
    if (after) runAfterSend(std::move(after));
    if (!wrote) break;
    if (closeAfter) {
      end = ConnEnd::Graceful;
      break;
    }
  }

  if (!ts.socket().is_open()) co_return;
  if (end == ConnEnd::Graceful) co_await closeGraceful(s);
  else closeSocket(ts.socket());
}

template <typename Stream>
net::awaitable<Server::Impl::Incoming> Server::Impl::readRequest(ConnState& st, Stream& s, beast::flat_buffer& buf) {
  auto& ts = beast::get_lowest_layer(s);
  Incoming in;
  st.idle = true;
  if (shutting) {
    in.end = ConnEnd::Graceful;
    co_return in;
  }
  headerDeadline(ts);
  bhttp::request_parser<bhttp::string_body> p;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.MaxHeaderBytes, UINT32_MAX)));
  p.body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(s, buf, p, kTuple);
  (void)n;
  st.idle = false;
  ts.expires_never();
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await refuse(s, Response::Text(431, "431 Request Header Fields Too Large"), 11);
      in.end = ConnEnd::Graceful;
    } else if (isParseError(ec)) {
      co_await refuse(s, Response::Text(400, "400 Bad Request"), 11);
      in.end = ConnEnd::Graceful;
    }
    co_return in;
  }

  auto& h = p.get();
  unsigned version = h.version();
  std::string method(h.method_string());
  std::string target(h.target());
  std::string path, rawPath, rawQuery, absHost;
  auto hosts = h.equal_range(bhttp::field::host);
  auto hostCount = std::distance(hosts.first, hosts.second);
  if (!detail::ParseTarget(target, path, rawPath, rawQuery, &absHost) || hostCount > 1 ||
      (version >= 11 && hostCount == 0 && absHost.empty())) {
    co_await refuse(s, Response::Text(400, "400 Bad Request"), version);
    in.end = ConnEnd::Graceful;
    co_return in;
  }
  std::string host = !absHost.empty() ? absHost : hostCount ? std::string(h[bhttp::field::host]) : std::string();

  in.route = engine.OptionsFor(method, path);
  size_t limit = in.route.MaxBody;
  if (auto cl = p.content_length(); cl && *cl > limit) {
    co_await refuse(s, ErrorJSON(413, "request body too large"), version);
    in.end = ConnEnd::Graceful;
    co_return in;
  }
  p.body_limit(static_cast<std::uint64_t>(limit));
  if (!p.is_done()) {
    if (version >= 11 && EqualFoldASCII(h[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
      if (auto cec = co_await writeMessage(s, cont); cec) co_return in;
    }
    // The body has no overall deadline (a large upload may take long),
    // but every read must make progress within the header time-out, so a
    // client that stops sending mid-body is cut instead of holding the
    // connection for ever.
    error_code bec;
    while (!bec && !p.is_done()) {
      headerDeadline(ts);
      auto [e, bn] = co_await bhttp::async_read_some(s, buf, p, kTuple);
      (void)bn;
      bec = e;
    }
    ts.expires_never();
    if (bec) {
      if (bec == bhttp::error::body_limit) {
        co_await refuse(s, ErrorJSON(413, "request body too large"), version);
        in.end = ConnEnd::Graceful;
      } else if (isParseError(bec)) {
        co_await refuse(s, Response::Text(400, "400 Bad Request"), version);
        in.end = ConnEnd::Graceful;
      }
      co_return in;
    }
  }

  in.version = version;
  in.keep = h.keep_alive();
  in.head = method == "HEAD";
  in.req = std::make_shared<Request>(method, target);
  for (const auto& f : h) in.req->Header().Add(std::string(f.name_string()), std::string(f.value()));
  in.req->SetHost(std::move(host));
  in.req->SetBody(std::move(p.get().body()));
  co_return in;
}

Context Server::Impl::requestContext(Request& req, const RouteOptions& route) {
  // An inline route answers from memory at once: nothing of it outlives the
  // server's context, and a context of its own would only cost.
  if (route.Inline) {
    req.SetCtx(base);
    return base;
  }
  auto deadline = route.Timeout;
  if (deadline.count() <= 0) deadline = opts.RequestTimeout;
  Context rctx = deadline.count() > 0 ? Context::WithTimeout(base, deadline) : Context::WithCancel(base);
  req.SetCtx(rctx);
  return rctx;
}

net::awaitable<Response> Server::Impl::dispatch(ConnState& st, std::shared_ptr<Request> req,
                                                const RouteOptions& route, const Context& rctx) {
  if (route.Inline) co_return callEngine(*req);
  auto watching = std::make_shared<bool>(true);
  if (st.sock) watchPeer(*st.sock, watching, rctx);
  Response res = co_await runHandler(std::move(req));
  *watching = false;
  if (st.sock) {
    error_code ig;
    st.sock->cancel(ig);
  }
  co_return res;
}

template <typename Stream>
net::awaitable<void> Server::Impl::closeGraceful(Stream& s) {
  auto& ts = beast::get_lowest_layer(s);
  ts.expires_after(kLinger);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    error_code ec;
    ts.socket().shutdown(tcp::socket::shutdown_send, ec);
    char scratch[16384];
    size_t total = 0;
    while (!ec && total < kLingerBytes) {
      auto [e, n] = co_await ts.async_read_some(net::buffer(scratch), kTuple);
      ec = e;
      total += n;
    }
  } else {
    auto [e] = co_await s.async_shutdown(kTuple);
    (void)e;
  }
  ts.expires_never();
  closeSocket(ts.socket());
}

namespace {

template <typename Msg>
void fillHeader(Msg& m, const Response& r, int status, unsigned version, bool keep) {
  m.version(version);
  m.result(static_cast<unsigned>(status));
  for (const auto& [k, v] : r.Header.Fields()) {
    if (!validHeaderName(k) || EqualFoldASCII(k, "Connection") || EqualFoldASCII(k, "Content-Length") ||
        EqualFoldASCII(k, "Transfer-Encoding"))
      continue;
    m.insert(k, headerValue(v));
  }
  if (m.find(bhttp::field::date) == m.end()) m.set(bhttp::field::date, httpDate());
  m.keep_alive(keep);
}

}  // namespace

template <typename Stream>
net::awaitable<bool> Server::Impl::writeResponse(Stream& s, Response& r, unsigned version, bool keep, bool head) {
  int status = r.Status;
  if (status < 100 || status > 999) status = 500;
  bool bodyless = status < 200 || status == 204 || status == 304;
  error_code ec;
  try {
    if (!r.FilePath.empty() && !bodyless) {
      bhttp::file_body::value_type file;
      file.open(r.FilePath.c_str(), beast::file_mode::scan, ec);
      if (ec) {
        Response err = Response::Empty(500);
        co_return co_await writeResponse(s, err, version, keep, head);
      }
      if (head) {
        bhttp::response<bhttp::empty_body> m;
        fillHeader(m, r, status, version, keep);
        m.content_length(file.size());
        ec = co_await writeMessage(s, m);
        co_return !ec;
      }
      bhttp::response<bhttp::file_body> m;
      fillHeader(m, r, status, version, keep);
      m.body() = std::move(file);
      m.prepare_payload();
      ec = co_await writeMessage(s, m);
      co_return !ec;
    }
    if (head || bodyless) {
      bhttp::response<bhttp::empty_body> m;
      fillHeader(m, r, status, version, keep);
      if (!bodyless) {
        if (!r.Body.empty() && m.find(bhttp::field::content_type) == m.end())
          m.set(bhttp::field::content_type, looksLikeText(r.Body) ? "text/plain; charset=utf-8" : "application/octet-stream");
        m.content_length(r.Body.size());
      }
      ec = co_await writeMessage(s, m);
      co_return !ec;
    }
    bhttp::response<bhttp::string_body> m;
    fillHeader(m, r, status, version, keep);
    if (!r.Body.empty() && m.find(bhttp::field::content_type) == m.end())
      m.set(bhttp::field::content_type, looksLikeText(r.Body) ? "text/plain; charset=utf-8" : "application/octet-stream");
    m.body() = std::move(r.Body);
    m.prepare_payload();
    ec = co_await writeMessage(s, m);
    co_return !ec;
  } catch (const std::exception&) {
    co_return false;
  }
}

net::awaitable<Response> Server::Impl::runHandler(std::shared_ptr<Request> req) {
  // The coroutine's executor is the connection's strand: the fiber runs its
  // steps there, and the answer is posted back there once the fiber is done.
  auto init = [this](auto handler, std::shared_ptr<Request> r) {
    net::any_io_executor ex = net::get_associated_executor(handler);
    fiber::Spawn(ex, [this, ex, h = std::move(handler), r = std::move(r)]() mutable {
      Response res = callEngine(*r);
      net::post(ex, [h = std::move(h), res = std::move(res)]() mutable { std::move(h)(std::move(res)); });
    });
  };
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(Response)>(init, net::use_awaitable,
                                                                                       std::move(req));
}

// ---------------------------------------------------------------------------

Server::Server(const Engine& e, ServerOptions o) : impl_(std::make_unique<Impl>(e, std::move(o))) {}

Server::~Server() {
  auto now = Context::WithCancel(Context::Background());
  now.Cancel();
  (void)impl_->shutdown(now);
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return !impl_->serving; });
  }
}

Status Server::Listen() { return impl_->listen(); }

std::string Server::Addr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->addr;
}

Status Server::Serve() { return impl_->serve(); }

Status Server::Shutdown(const Context& ctx) { return impl_->shutdown(ctx); }

}  // namespace orvane::platform::http
