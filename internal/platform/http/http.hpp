#pragma once
// The light HTTP types every handler sees. No Beast/Asio here: the engine,
// server, client and TLS code keep those inside their .cpp files.
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"

namespace orvane::platform::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  // First value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces all
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// What the TLS layer learnt about a verified client certificate.
struct PeerCertificate {
  std::string SubjectCN;
  std::vector<std::string> DNSNames;
  std::string PEM;
};

class Request {
 public:
  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }    // raw request-target
  const std::string& Path() const { return path_; }        // percent-decoded path
  const std::string& RawPath() const { return rawPath_; }  // path as sent
  const std::string& RawQuery() const { return rawQuery_; }
  // First value of a query parameter (decoded); "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  const Headers& Header() const { return headers_; }
  Headers& Header() { return headers_; }
  // Value of the first cookie with this name; nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  const std::string& Host() const { return host_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  // Path parameter (":id" or "*path"); "" when the route has none of that name.
  std::string Param(std::string_view name) const;
  // "ip:port" of the connection's peer ("[v6]:port" for IPv6).
  const std::string& RemoteAddr() const { return remoteAddr_; }
  bool TLS() const { return tls_; }
  const std::optional<PeerCertificate>& PeerCert() const { return peerCert_; }
  // The request's context: cancelled when the connection goes away or the
  // server is shut down past its grace period; ends at the request deadline
  // when the server or the route sets one.
  const Context& Ctx() const { return ctx_; }
  void SetCtx(Context c) { ctx_ = std::move(c); }
  // Per-request values set by gates (e.g. the verified session token).
  void Set(const std::string& key, std::any v) { values_[key] = std::move(v); }
  const std::any* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  // Pattern of the matched route ("/api/v1/domains/:id"); "" for no route.
  const std::string& RoutePattern() const { return pattern_; }

  // Building a request (the server does this; tests may too).
  Request() : ctx_(Context::Background()) {}
  Request(std::string method, std::string target);
  void SetRemoteAddr(std::string a) { remoteAddr_ = std::move(a); }
  void SetTLS(bool t) { tls_ = t; }
  void SetPeerCert(std::optional<PeerCertificate> p) { peerCert_ = std::move(p); }
  void SetHost(std::string h) { host_ = std::move(h); }
  void SetBody(std::string b) { body_ = std::move(b); }

 private:
  friend class Engine;
  std::string method_, target_, path_, rawPath_, rawQuery_, host_, body_, remoteAddr_, pattern_;
  Headers headers_;
  std::vector<std::pair<std::string, std::string>> params_;
  bool tls_ = false;
  std::optional<PeerCertificate> peerCert_;
  Context ctx_;
  std::map<std::string, std::any> values_;
};

struct Cookie {
  std::string Name{}, Value{}, Path{}, Domain{};
  std::optional<int> MaxAge{};  // nullopt or 0: not sent; <0: "Max-Age=0"
  bool Secure = false, HttpOnly = false;
  std::string SameSite{};       // "", "Strict", "Lax", "None"
  std::string Serialize() const;
};

class Response {
 public:
  int Status = 200;
  Headers Header;
  std::string Body;
  // When set, the body is streamed from this file instead of Body.
  std::string FilePath;
  // Runs after the response has been written (or the write failed).
  std::function<void()> AfterSend;

  void SetCookie(const Cookie& c) { Header.Add("Set-Cookie", c.Serialize()); }

  static Response Empty(int status);
  static Response JSON(int status, std::string jsonText);
  static Response Text(int status, std::string text);
  static Response HTML(int status, std::string html);
  static Response Bytes(int status, std::string contentType, std::string body);
  static Response File(int status, std::string path, std::string contentType);
};

// {"error": message} with the JSON escaping rules of the whole API.
Response ErrorJSON(int status, std::string_view message);

using Handler = std::function<Response(Request&)>;
// A gate either returns its own answer or calls next(req) and returns that.
using Middleware = std::function<Response(Request&, const Handler& next)>;

inline constexpr size_t kDefaultMaxBody = 1 << 20;  // 1 MiB unless a route says more

struct RouteOptions {
  size_t MaxBody = kDefaultMaxBody;
  // Deadline of the request's context; 0: the server's RequestTimeout. For
  // routes whose work may run longer than that.
  std::chrono::milliseconds Timeout{0};
  // The handler and every gate in front of it answer from memory and never
  // wait (no database, file, child process or socket): the server runs it on
  // the connection's I/O thread instead of handing it to a handler thread.
  bool Inline = false;
};

struct RouteInfo {
  std::string Method, Pattern;
};

class Engine;

// Routes under a common prefix with extra middleware of their own.
class Group {
 public:
  Group(Engine& e, std::string prefix, std::vector<Middleware> mws = {})
      : engine_(&e), prefix_(std::move(prefix)), mws_(std::move(mws)) {}
  Group Sub(std::string_view prefix, std::vector<Middleware> mws = {}) const;
  void Use(Middleware m) { mws_.push_back(std::move(m)); }
  void Handle(std::string_view method, std::string_view path, Handler h, RouteOptions o = {});
  void GET(std::string_view p, Handler h, RouteOptions o = {}) { Handle("GET", p, std::move(h), o); }
  void POST(std::string_view p, Handler h, RouteOptions o = {}) { Handle("POST", p, std::move(h), o); }
  void PUT(std::string_view p, Handler h, RouteOptions o = {}) { Handle("PUT", p, std::move(h), o); }
  void PATCH(std::string_view p, Handler h, RouteOptions o = {}) { Handle("PATCH", p, std::move(h), o); }
  void DELETE(std::string_view p, Handler h, RouteOptions o = {}) { Handle("DELETE", p, std::move(h), o); }
  // Every method (GET, HEAD, POST, PUT, PATCH, DELETE, CONNECT, OPTIONS, TRACE).
  void Any(std::string_view p, Handler h, RouteOptions o = {});

 private:
  Engine* engine_;
  std::string prefix_;
  std::vector<Middleware> mws_;
};

// Router plus global middleware. A route keeps the global middleware that was
// installed when it was registered (so a route added before a gate never
// passes that gate); unknown paths pass every global middleware and then get
// a plain-text 404. Path patterns: static segments, ":name" for one segment,
// "*name" for the rest of the path (last segment only). Static beats ":"
// beats "*". Registering the same method and pattern twice is a programming
// error (throws std::logic_error).
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Use(Middleware m);
  Group Root() { return Group(*this, ""); }
  Group Sub(std::string_view prefix, std::vector<Middleware> mws = {}) {
    return Group(*this, std::string(prefix), std::move(mws));
  }
  void Handle(std::string_view method, std::string_view path, Handler h, RouteOptions o = {}) {
    Root().Handle(method, path, std::move(h), o);
  }
  void GET(std::string_view p, Handler h, RouteOptions o = {}) { Handle("GET", p, std::move(h), o); }
  void POST(std::string_view p, Handler h, RouteOptions o = {}) { Handle("POST", p, std::move(h), o); }

  // Body limit of the route that will serve this request (kDefaultMaxBody
  // for unknown paths). The server asks before it reads the body.
  size_t MaxBodyFor(std::string_view method, std::string_view path) const;
  // That route's own request deadline (RouteOptions::Timeout); 0 when it has
  // none or the path is unknown.
  std::chrono::milliseconds TimeoutFor(std::string_view method, std::string_view path) const;
  // All options of the route that will serve this request (the defaults for
  // unknown paths): one route match for everything the server asks.
  RouteOptions OptionsFor(std::string_view method, std::string_view path) const;
  // Routes and middleware run; exceptions escape (the panic gate catches
  // them when installed).
  Response Serve(Request& req) const;
  std::vector<RouteInfo> Routes() const;

  // Internal: used by Group.
  void addRoute(std::string method, std::string pattern, std::vector<Middleware> chain,
                Handler h, RouteOptions o);
  const std::vector<Middleware>& globalMiddleware() const { return global_; }

  struct Impl;

 private:
  std::vector<Middleware> global_;
  std::unique_ptr<Impl> impl_;
};

// Catches exceptions thrown below it: writes a report to stderr and answers
// 500 with an empty body.
Middleware PanicRecovery();

}  // namespace orvane::platform::http
