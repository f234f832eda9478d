// Outgoing requests on Beast. Each Do runs its own small io_context on the
// calling thread: a coroutine does resolve, connect, TLS, write and read,
// while a timer (deadline) or the context's cancellation closes the socket
// under it.
#include "internal/platform/http/client.hpp"
#include "internal/platform/fiber/fiber.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "internal/platform/http/detail.hpp"
#include "internal/platform/http/tls.hpp"
#include "internal/platform/text.hpp"

namespace orvane::platform::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Each awaited step finishes with its error_code in a tuple instead of throwing, so after every
// co_await the code first checks x.stopped() and then the code itself.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// 10 << 20 bytes is 10 MiB for the response header; the body gets no parser limit, only the
// MaxResponseBody cut in roundTrip.
constexpr std::uint32_t kMaxResponseHeader = 10 << 20;

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// "GET" -> "Get", as the operation is named in error texts.
std::string opName(std::string_view method) {
  // An empty method counts as GET; only the first letter keeps its case, so "DELETE" gives
  // "Delete" and "get" stays "get".
  std::string op(method.empty() ? "GET" : method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

struct Target {
  bool https = false;
  std::string host;        // for connecting and certificate checks (no brackets)
  std::string port;
  std::string hostHeader;  // as written in the URL ("[::1]:8080")
  std::string requestTarget;
};

// State shared by the exchange and whatever stops it.
struct Exchange {
  tcp::socket* sock = nullptr;         // the connection, once there is one
  net::steady_timer* wait = nullptr;   // a name lookup in progress
  bool timedOut = false, canceled = false;

  // Checked after every co_await: once set, whatever error the interrupted operation reports is
  // ignored and doHere reports the deadline or the cancellation instead.
  bool stopped() const { return timedOut || canceled; }
  // Cancelling the lookup timer wakes resolve; closing the socket makes a pending connect,
  // handshake, write or read end at once with an error. Either pointer is null when there is
  // nothing of that kind to stop.
  void abort() {
    if (wait) wait->cancel();
    if (sock) {
      error_code ig;
      sock->close(ig);
    }
  }
};

// Link from other threads (the context's cancellation, a finished name
// lookup) into a running exchange; cleared when Do returns.
struct Link {
  std::mutex mu;
  net::io_context* ioc = nullptr;
  Exchange* ex = nullptr;

  template <typename F>
  void post(F fn) {
    // The mutex orders each post against doHere clearing ioc after run returns: once ioc is null,
    // a late call from a detached lookup thread or from the context's OnDone does nothing.
    std::lock_guard lk(mu);
    if (ioc) net::post(*ioc, [ex = ex, fn = std::move(fn)] { fn(*ex); });
  }
};

// The result of getaddrinfo, filled by a thread of its own: a lookup can
// block far longer than the caller's deadline, so the exchange waits for it
// only as long as it may, and an abandoned lookup ends on its own.
struct Lookup {
  std::mutex mu;
  std::vector<tcp::endpoint> eps;
  int err = 0;
};

// Only errors in the SSL category carry an OpenSSL code; anything else yields 0, passed on to
// TLSErrorText as unknown.
unsigned long sslCode(const error_code& ec) {
  return ec.category() == net::error::get_ssl_category() ? static_cast<unsigned long>(ec.value()) : 0;
}

// started tells whether the response header was already read: an end of stream before any answer
// reads "EOF", after it "unexpected EOF"; partial_message is always mid-message.
std::string transportText(const error_code& ec, void* ssl, const std::string& name, bool started) {
  if (ec == net::error::eof || ec == bhttp::error::end_of_stream || ec == net::ssl::error::stream_truncated)
    return started ? "unexpected EOF" : "EOF";
  if (ec == bhttp::error::partial_message) return "unexpected EOF";
  if (ec.category() == net::error::get_ssl_category()) return detail::TLSErrorText(ssl, sslCode(ec), name);
  return detail::SystemText(ec.message());
}

struct Prepared {
  const ClientRequest* req;
  const ClientOptions* opts;
  Target t;
  std::string verifyName;  // name the certificate must carry
};

template <typename Stream>
net::awaitable<Result<ClientResponse>> roundTrip(Exchange& x, Stream& s, const Prepared& p, void* ssl) {
  const ClientRequest& r = *p.req;
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method_string(r.Method.empty() ? "GET" : r.Method);
  msg.target(p.t.requestTarget);
  auto hostOverride = r.Header.Get("Host");
  // A Host field among the request's headers wins over the URL's host and port.
  msg.set(bhttp::field::host, hostOverride.empty() ? std::string_view(p.t.hostHeader) : hostOverride);
  for (const auto& [k, v] : r.Header.Fields()) {
    if (EqualFoldASCII(k, "Host") || EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Transfer-Encoding"))
      continue;
    msg.insert(k, v);
  }
  msg.body() = r.Body;
  // Sets Content-Length from the body; the caller's Host, Content-Length and Transfer-Encoding
  // fields are skipped above so they cannot disagree with what is sent.
  msg.prepare_payload();
  auto [wec, wn] = co_await bhttp::async_write(s, msg, kTuple);
  (void)wn;
  if (x.stopped()) co_return Fail(Error());
  // A server may answer and close before reading everything we send (413);
  // its answer still counts, so read even after a failed write.

  beast::flat_buffer buf;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxResponseHeader);
    parser->body_limit(boost::none);
    // A HEAD answer carries no body whatever its Content-Length says, so the parser must not wait
    // for one.
    if (r.Method == "HEAD") parser->skip(true);
    auto [hec, hn] = co_await bhttp::async_read_header(s, buf, *parser, kTuple);
    (void)hn;
    if (x.stopped()) co_return Fail(Error());
    // When the write already failed, its error is the cause, so it is reported rather than the
    // read's.
    if (hec) co_return Fail(Error(transportText(wec ? wec : hec, ssl, p.verifyName, false)));
    int status = parser->get().result_int();
    // A fresh parser per header drops interim 1xx answers; 101 is kept as the final answer.
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers
    break;
  }

  ClientResponse out;
  out.Status = parser->get().result_int();
  for (const auto& f : parser->get()) out.Header.Add(std::string(f.name_string()), std::string(f.value()));
  const size_t max = p.opts->MaxResponseBody;
  std::string body;
  std::vector<char> chunk(64 * 1024);
  while (!parser->is_done()) {
    auto& b = parser->get().body();
    b.data = chunk.data();
    b.size = chunk.size();
    auto [bec, bn] = co_await bhttp::async_read(s, buf, *parser, kTuple);
    (void)bn;
    if (x.stopped()) co_return Fail(Error());
    // buffer_body leaves in body().size what the read did not fill: with a 65536-byte chunk and
    // 1000 bytes left, 64536 bytes are appended.
    body.append(chunk.data(), chunk.size() - parser->get().body().size);
    // need_buffer only says the chunk is full; the next pass hands the parser the chunk again.
    if (bec == bhttp::error::need_buffer) bec = {};
    if (bec) {
      // A TLS peer closing without close_notify is accepted when the body ends at the connection's
      // close; put_eof completes such a message.
      if (bec == net::ssl::error::stream_truncated && parser->need_eof()) {
        error_code ig;
        parser->put_eof(ig);
        break;
      }
      co_return Fail(Error(transportText(bec, ssl, p.verifyName, true)));
    }
    // Example: MaxResponseBody 100 and a first read of 65536 bytes: the body is cut to 100,
    // Truncated is set and the rest is never read.
    if (max > 0 && body.size() > max) {
      out.Truncated = true;
      body.resize(max);
      break;
    }
  }
  out.Body = std::move(body);
  co_return out;
}

net::awaitable<Result<std::vector<tcp::endpoint>>> resolve(Exchange& x, std::shared_ptr<Link> link,
                                                          const Target& t) {
  auto port = static_cast<unsigned short>(std::stoul(t.port));
  error_code ec;
  auto addr = net::ip::make_address(t.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};

  auto lookup = std::make_shared<Lookup>();
  // The timer never expires by itself: only the lookup thread's post or abort() cancels it, so the
  // wait below ends at whichever comes first.
  net::steady_timer wait(co_await net::this_coro::executor, net::steady_timer::time_point::max());
  x.wait = &wait;
  // The thread holds lookup and link through shared_ptr copies, so it may outlive this frame and
  // Do; an abandoned result is simply dropped.
  std::thread([lookup, link, host = t.host, service = t.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    {
      std::lock_guard lk(lookup->mu);
      lookup->err = rc;
      for (addrinfo* a = res; rc == 0 && a; a = a->ai_next) {
        tcp::endpoint ep;
        // Addresses larger than an endpoint can hold are skipped.
        if (a->ai_addrlen <= ep.capacity()) {
          std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
          ep.resize(a->ai_addrlen);
          lookup->eps.push_back(ep);
        }
      }
    }
    if (res) ::freeaddrinfo(res);
    // Runs on the exchange's loop; if resolve has already left the wait, ex.wait is null and
    // nothing happens.
    link->post([](Exchange& ex) {
      if (ex.wait) ex.wait->cancel();
    });
  }).detach();
  auto [we] = co_await wait.async_wait(kTuple);
  (void)we;
  x.wait = nullptr;
  if (x.stopped()) co_return Fail(Error());
  std::lock_guard lk(lookup->mu);
  if (lookup->err != 0 || lookup->eps.empty()) {
    // A successful lookup that yields no usable address is also reported as "no such host".
    bool noHost = lookup->err == EAI_NONAME || lookup->err == EAI_NODATA || lookup->err == 0;
    co_return Failf("dial tcp: lookup {}: {}", t.host,
                    noHost ? std::string("no such host") : detail::SystemText(::gai_strerror(lookup->err)));
  }
  co_return lookup->eps;
}

net::awaitable<Result<ClientResponse>> exchange(Exchange& x, std::shared_ptr<Link> link, const Prepared& p,
                                                TLSConfig* tlsCfg) {
  auto ex = co_await net::this_coro::executor;
  auto results = co_await resolve(x, link, p.t);
  if (x.stopped()) co_return Fail(Error());
  if (!results) co_return Fail(results.error());

  // The socket dies with this frame; nothing may close it afterwards.
  struct Forget {
    Exchange& x;
    ~Forget() { x.sock = nullptr; }
  } forget{x};
  beast::tcp_stream stream(ex);
  x.sock = &stream.socket();
  error_code first;
  tcp::endpoint firstEp;
  bool connected = false;
  // Endpoints are tried in lookup order; the first to connect wins, and each failure closes the
  // socket so the next attempt opens a fresh one.
  for (const auto& e : *results) {
    auto [cec] = co_await stream.socket().async_connect(e, kTuple);
    if (x.stopped()) co_return Fail(Error());
    if (!cec) {
      connected = true;
      break;
    }
    if (!first) {
      first = cec;
      firstEp = e;
    }
    error_code ig;
    stream.socket().close(ig);
  }
  if (!connected)
    co_return Failf("dial tcp {}: connect: {}", formatEndpoint(firstEp), detail::SystemText(first.message()));
  {
    error_code ig;
    // Failing to set no-delay is ignored.
    stream.socket().set_option(tcp::no_delay(true), ig);
  }

  if (!p.t.https) co_return co_await roundTrip(x, stream, p, nullptr);

  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tlsCfg->NativeHandle()));
  if (!ssl) co_return Fail(Error("tls: cannot create connection state"));
  // Before the TLS stream is built the SSL object has no other holder, so it is freed here on
  // failure.
  if (auto st = detail::PrepareClientSSL(ssl, *tlsCfg, p.t.host); !st) {
    SSL_free(ssl);
    co_return Fail(st.error());
  }
  net::ssl::stream<beast::tcp_stream> tls(std::move(stream), ssl);
  // The TCP stream was moved into the TLS stream, so abort() must now reach the socket inside it.
  x.sock = &tls.next_layer().socket();
  auto [hec] = co_await tls.async_handshake(net::ssl::stream_base::client, kTuple);
  if (x.stopped()) co_return Fail(Error());
  if (hec) co_return Fail(Error(transportText(hec, tls.native_handle(), p.verifyName, false)));
  co_return co_await roundTrip(x, tls, p, tls.native_handle());
}

Result<std::shared_ptr<TLSConfig>> defaultClientTLS() {
  // A function-local static: the default client configuration, or the error from building it, is
  // made once and shared by every Client without its own TLS.
  static const Result<std::shared_ptr<TLSConfig>> cfg = TLSConfig::Client({});
  return cfg;
}

}  // namespace

Client::Client(ClientOptions o) : opts_(std::move(o)) {}

// The exchange runs its own event loop on the calling thread: on a fiber it
// runs on the blocking pool instead.
Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& r) const {
  return fiber::Blocking([&] { return doHere(ctx, r); });
}

// Checks the URL, picks the TLS settings and the deadline, then runs exchange on a private
// io_context on this thread; the timer and the context's end both stop it through Exchange::abort.
Result<ClientResponse> Client::doHere(const Context& ctx, const ClientRequest& r) const {
  const std::string op = opName(r.Method);
  auto urlErr = [&](const Error& e) -> std::unexpected<Error> {
    return Fail(e.WithText(fmt::format("{} {}: {}", op, Quote(r.URL), e.Text())));
  };

  auto parsed = boost::urls::parse_uri(r.URL);
  if (!parsed) return Failf("parse {}: {}", Quote(r.URL), parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  Prepared p{&r, &opts_, {}, {}};
  std::string scheme(u.scheme());
  if (EqualFoldASCII(scheme, "https")) p.t.https = true;
  else if (!EqualFoldASCII(scheme, "http")) return urlErr(Error(fmt::format("unsupported protocol scheme {}", Quote(scheme))));
  p.t.host = u.host_address();
  if (p.t.host.empty()) return urlErr(Error("http: no Host in request URL"));
  p.t.port = u.has_port() ? std::string(u.port()) : (p.t.https ? "443" : "80");
  p.t.hostHeader = std::string(u.encoded_host_and_port());
  p.t.requestTarget = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) p.t.requestTarget += "?" + std::string(u.encoded_query());

  std::shared_ptr<TLSConfig> tlsCfg;
  if (p.t.https) {
    if (opts_.TLS) {
      tlsCfg = opts_.TLS;
    } else {
      auto def = defaultClientTLS();
      if (!def) return urlErr(def.error());
      tlsCfg = *def;
    }
    // A ServerName in the TLS configuration replaces the URL's host as the name certificate errors
    // mention.
    p.verifyName = tlsCfg->ServerName().empty() ? p.t.host : tlsCfg->ServerName();
  }

  // An already finished context fails before any socket or thread is made.
  if (ctx.Done()) return urlErr(ctx.Err());
  std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  // The earlier deadline wins: a context deadline 5 s away and a Timeout of 2000 ms give 2 s from
  // now.
  if (opts_.Timeout.count() > 0) {
    auto own = Context::Clock::now() + opts_.Timeout;
    if (!deadline || own < *deadline) deadline = own;
  }

  net::io_context ioc(1);
  Exchange x;
  net::steady_timer timer(ioc);
  if (deadline) {
    timer.expires_at(*deadline);
    // cancel() at the end of the exchange completes this wait with an error, and the handler then
    // does nothing.
    timer.async_wait([&x](error_code ec) {
      if (ec) return;
      x.timedOut = true;
      x.abort();
    });
  }

  auto link = std::make_shared<Link>();
  link->ioc = &ioc;
  link->ex = &x;
  Context watch = Context::WithCancel(ctx);
  // OnDone fires when ctx ends, and also when watch.Cancel() runs after the loop; by then
  // link->ioc is null, so that post does nothing. The callback only posts, so x is touched on the
  // loop's thread alone.
  watch.OnDone([link] {
    link->post([](Exchange& ex) {
      ex.canceled = true;
      ex.abort();
    });
  });

  std::optional<Result<ClientResponse>> result;
  net::co_spawn(ioc, exchange(x, link, p, tlsCfg.get()),
                [&](std::exception_ptr e, Result<ClientResponse> res) {
                  timer.cancel();
                  if (e) result = Fail(Error("http: internal error"));
                  else result = std::move(res);
                });
  ioc.run();
  {
    // Cleared under the mutex while ioc still exists, so a lookup thread or cancellation that
    // fires later posts nothing.
    std::lock_guard lk(link->mu);
    link->ioc = nullptr;
  }
  watch.Cancel();

  // A successful result wins even if a stop was flagged afterwards; otherwise a time-out comes
  // before a cancellation, which comes before the transport error.
  if (result && *result) return std::move(**result);
  if (x.timedOut) return urlErr(Error(kDeadlineExceeded));
  if (x.canceled) {
    Error e = ctx.Err();
    return urlErr(e.Empty() ? Error(kCanceled) : e);
  }
  if (!result) return urlErr(Error("http: exchange did not finish"));
  return urlErr(result->error());
}

}  // namespace orvane::platform::http
