// Request/response types, the router and the middleware chain. No Beast or
// Asio here: the server and client own those.
#include "internal/platform/http/http.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "internal/platform/http/detail.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text.hpp"

namespace orvane::platform::http {

namespace {

// ASCII letters only; every other byte passes unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-decoding; in a query component '+' stands for a blank. A '%'
// not followed by two hexadecimal digits makes the whole text malformed.
bool unescape(std::string_view s, bool query, std::string& out) {
  // A '%' without two hexadecimal digits rejects the whole text: "a%zz" fails while "a%20b"
  // decodes to "a b".
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return false;
  boost::urls::encoding_opts opts;
  // In a query "a+b" decodes to "a b"; in a path '+' stays as it is.
  opts.space_as_plus = query;
  out = pct->decode(opts);
  return true;
}

// Calls fn(key, value) for every well-formed pair of a raw query, in order;
// stops when fn returns true. Pairs with a bad escape or a semicolon are
// skipped, as a lenient form parser does. Boost.URL's own query view is not
// used for the split: it refuses a whole query that holds a byte outside
// RFC 3986 ('|', '{', raw UTF-8), which browsers send unescaped.
template <typename F>
void forEachQuery(std::string_view raw, F fn) {
  // k and v are reused for every pair, so fn gets references that hold only during its call.
  std::string k, v;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are dropped.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    auto eq = part.find('=');
    auto key = part.substr(0, eq);
    // A pair without '=' has an empty value: "flag" gives ("flag", "").
    auto val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!unescape(key, true, k) || !unescape(val, true, v)) continue;
    if (fn(k, v)) return;
  }
}

// Token characters as in HTTP field names: digits, ASCII letters and the listed punctuation.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validCookieName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Printable ASCII except double quote, semicolon and backslash; space and comma pass here and are
// quoted on output.
bool validCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

bool validCookiePathByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != ';'; }

// At most 255 bytes of ASCII letters, digits, '.', '-', '_' and ':'.
bool validCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  return std::all_of(d.begin(), d.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
  });
}

// Local time with its offset: 0.120 s past the second gives ".12" once trailing zeros are cut, a
// whole second gives no fraction, an offset of 19800 s gives "+05:30" and UTC gives "Z".
std::string nowRFC3339() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = floor<seconds>(now);
  auto ns = duration_cast<nanoseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm lt{};
  localtime_r(&t, &lt);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &lt);
  std::string out = buf.data();
  if (ns != 0) {
    auto frac = fmt::format("{:09d}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace

namespace detail {

bool ParseTarget(std::string_view target, std::string& path, std::string& rawPath,
                 std::string& rawQuery, std::string* host) {
  // All outputs are cleared first; on a bad escape rawPath and rawQuery are still filled, which
  // lets Request's constructor fall back to the raw path.
  path.clear();
  rawPath.clear();
  rawQuery.clear();
  if (target == "*") {
    path = rawPath = "*";
    return true;
  }
  std::string_view t = target;
  if (t.empty()) return false;
  bool absolute = false;
  if (t[0] != '/') {
    auto sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (size_t i = 0; i < sep; ++i) {
      char c = t[i];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    auto rest = t.substr(sep + 3);
    auto end = rest.find_first_of("/?");
    // The authority is taken as written, port included, up to the first '/' or '?'.
    if (host) *host = std::string(rest.substr(0, end));
    t = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    absolute = true;
  }
  auto q = t.find('?');
  rawPath = std::string(t.substr(0, q));
  if (q != std::string_view::npos) rawQuery = std::string(t.substr(q + 1));
  if (rawPath.empty() && absolute) rawPath = "/";
  return unescape(rawPath, false, path);
}

// Lowers the first letter unless the second is upper case too, so "Connection refused" becomes
// "connection refused" while "EOF" stays.
std::string SystemText(std::string msg) {
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' &&
      !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = lower(msg[0]);
  return msg;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Headers

std::string_view Headers::Get(std::string_view name) const {
  // First match by ASCII case-insensitive name; an absent field gives an empty view, the same as
  // an empty value, so Has tells them apart.
  for (const auto& f : fields_)
    if (EqualFoldASCII(f.first, name)) return f.second;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFoldASCII(f.first, name)) out.emplace_back(f.second);
  return out;
}

// The first field with the name keeps its place and takes the value, later duplicates are erased,
// and with none present the field is appended.
void Headers::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!EqualFoldASCII(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second = std::string(value);
      placed = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Keeps duplicates in the order added.
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

// ---------------------------------------------------------------------------
// Request

Request::Request(std::string method, std::string target)
    : method_(std::move(method)), target_(std::move(target)), ctx_(Context::Background()) {
  // On a malformed target the raw path stands in as the path, so routing still has something to
  // match.
  if (!detail::ParseTarget(target_, path_, rawPath_, rawQuery_)) path_ = rawPath_;
}

// The first decoded match wins; a missing key and an empty value both give "".
std::string Request::Query(std::string_view key) const {
  std::string out;
  forEachQuery(rawQuery_, [&](const std::string& k, const std::string& v) {
    if (k != key) return false;
    out = v;
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  // The assignment makes fn return true on the first match, which stops the walk with found set.
  forEachQuery(rawQuery_, [&](const std::string& k, const std::string&) { return found = (k == key); });
  return found;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Every Cookie header is searched in order; the first pair whose name is valid and equal and
  // whose value is valid wins, and an invalid value skips only that pair.
  for (auto line : headers_.Values("Cookie")) {
    line = TrimBlanks(line);
    while (!line.empty()) {
      auto semi = line.find(';');
      auto part = TrimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      auto n = TrimBlanks(part.substr(0, eq));
      auto v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!validCookieName(n) || n != name) continue;
      // Surrounding double quotes are dropped before the value bytes are checked, so a quoted "x
      // y" yields x y.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!std::all_of(v.begin(), v.end(), [](char c) { return validCookieValueByte(static_cast<unsigned char>(c)); }))
        continue;
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

// ---------------------------------------------------------------------------
// Cookie

std::string Cookie::Serialize() const {
  // An invalid name yields the empty string instead of a header value.
  if (!validCookieName(Name)) return {};
  std::string out = Name + "=";
  std::string v;
  // Invalid bytes are dropped, not escaped; a value holding a space or comma is then quoted: a b
  // becomes "a b".
  for (char c : Value)
    if (validCookieValueByte(static_cast<unsigned char>(c))) v.push_back(c);
  if (!v.empty() && v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  out += v;
  if (!Path.empty()) {
    out += "; Path=";
    for (char c : Path)
      if (validCookiePathByte(static_cast<unsigned char>(c))) out.push_back(c);
  }
  // An invalid domain is left out; a leading dot is dropped, so ".example.com" is sent as
  // "example.com".
  if (!Domain.empty() && validCookieDomain(Domain)) {
    std::string_view d = Domain;
    if (d.front() == '.') d.remove_prefix(1);
    out += "; Domain=";
    out += d;
  }
  // A positive MaxAge is sent as is, a negative one as Max-Age=0, and zero or no value sends
  // nothing.
  if (MaxAge) {
    if (*MaxAge > 0) out += fmt::format("; Max-Age={}", *MaxAge);
    else if (*MaxAge < 0) out += "; Max-Age=0";
  }
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  // Any other SameSite text, lower-case spellings included, is left out.
  if (SameSite == "Strict" || SameSite == "Lax" || SameSite == "None") out += "; SameSite=" + SameSite;
  return out;
}

// ---------------------------------------------------------------------------
// Response

Response Response::Empty(int status) {
  Response r;
  r.Status = status;
  return r;
}

Response Response::Bytes(int status, std::string contentType, std::string body) {
  Response r;
  r.Status = status;
  if (!contentType.empty()) r.Header.Set("Content-Type", contentType);
  r.Body = std::move(body);
  return r;
}

Response Response::JSON(int status, std::string jsonText) {
  return Bytes(status, "application/json; charset=utf-8", std::move(jsonText));
}

Response Response::Text(int status, std::string text) {
  return Bytes(status, "text/plain; charset=utf-8", std::move(text));
}

Response Response::HTML(int status, std::string html) {
  return Bytes(status, "text/html; charset=utf-8", std::move(html));
}

Response Response::File(int status, std::string path, std::string contentType) {
  Response r;
  r.Status = status;
  if (!contentType.empty()) r.Header.Set("Content-Type", contentType);
  // The body stays empty; only the file path is recorded.
  r.FilePath = std::move(path);
  return r;
}

Response ErrorJSON(int status, std::string_view message) {
  json::Writer w;
  // Builds {"error": message} through the JSON writer, which handles escaping.
  w.BeginObject().Key("error").String(message).EndObject();
  return Response::JSON(status, w.Take());
}

// ---------------------------------------------------------------------------
// Router

namespace {

// The nine methods Any registers a route for.
const char* const kAllMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};

struct Route {
  std::string method, pattern;
  std::vector<Middleware> chain;
  Handler handler;
  RouteOptions opts;
};

// One node per pattern segment. A path segment tries the static child
// first, then the parameter child, then the catch-all.
struct Node {
  // std::less<> lets find take a string_view segment without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::unique_ptr<Node> wild;  // terminal: its route serves any rest
  std::string wildName;
  // Set only on the node where a pattern ends; nodes passed through on the way keep null.
  const Route* route = nullptr;
};

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> segs;
  // The caller guarantees the leading '/'; a trailing slash leaves an empty last segment, so "/a"
  // and "/a/" are different routes.
  p.remove_prefix(1);
  for (;;) {
    auto slash = p.find('/');
    segs.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return segs;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Matches the segments of rest (the path after the slash that opens the
// current segment) below n; end: no segment left. Walks the path in place,
// so a request's match allocates nothing but its parameters.
const Route* matchNode(const Node& n, std::string_view rest, bool end, Params& params) {
  // With the path used up, this node's route is the answer; null makes the caller try its next
  // choice.
  if (end) return n.route;
  auto slash = rest.find('/');
  bool last = slash == std::string_view::npos;
  auto seg = rest.substr(0, slash);
  auto next = last ? std::string_view() : rest.substr(slash + 1);
  // With "/u/new" and "/u/:id" registered, "/u/new" takes the static child and "/u/7" falls
  // through to the parameter with id "7"; a static branch that fails deeper also falls back.
  if (auto it = n.statics.find(seg); it != n.statics.end())
    if (auto r = matchNode(*it->second, next, last, params)) return r;
  // A parameter never matches an empty segment, so "/u/" does not match "/u/:id".
  if (n.param && !seg.empty()) {
    params.emplace_back(n.paramName, std::string(seg));
    if (auto r = matchNode(*n.param, next, last, params)) return r;
    // Popped so a failed branch leaves no stale parameter behind.
    params.pop_back();
  }
  // The catch-all takes whatever remains, even nothing, but only where a route ends at the wild
  // node.
  if (n.wild && n.wild->route) {
    // The catch-all value keeps its leading slash: "/a/*p" on "/a/x/y" gives "/x/y".
    std::string value;
    value.reserve(rest.size() + 1);
    value += '/';
    value += rest;
    params.emplace_back(n.wildName, std::move(value));
    return n.wild->route;
  }
  return nullptr;
}

// Runs chain[i:] and then h. The "next" each gate receives captures one
// pointer, which std::function keeps without allocating.
Response runChain(const std::vector<Middleware>& chain, size_t i, const Handler& h, Request& req) {
  if (i == chain.size()) return h(req);
  struct Rest {
    const std::vector<Middleware>* chain;
    size_t i;
    const Handler* h;
  } rest{&chain, i + 1, &h};
  // next points at rest in this frame, so it stays valid only until chain[i] returns and must not
  // be kept past that.
  Handler next = [r = &rest](Request& q) { return runChain(*r->chain, r->i, *r->h, q); };
  return chain[i](req, next);
}

}  // namespace

struct Engine::Impl {
  std::map<std::string, Node, std::less<>> trees;  // one tree per method
  // Owns every Route; tree nodes only point into it.
  std::vector<std::unique_ptr<Route>> routes;      // registration order

  const Route* match(std::string_view method, std::string_view path, Params& params) const {
    // A path not starting with '/', such as "*", matches nothing.
    if (path.empty() || path.front() != '/') return nullptr;
    auto t = trees.find(method);
    if (t == trees.end()) return nullptr;
    return matchNode(t->second, path.substr(1), false, params);
  }
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;

void Engine::Use(Middleware m) { global_.push_back(std::move(m)); }

void Engine::addRoute(std::string method, std::string pattern, std::vector<Middleware> chain, Handler h,
                      RouteOptions o) {
  // Malformed or conflicting patterns throw logic_error while routes are registered, not when
  // requests arrive.
  if (pattern.empty() || pattern.front() != '/')
    throw std::logic_error("http: route pattern must begin with '/': " + pattern);
  auto route = std::make_unique<Route>(Route{method, pattern, std::move(chain), std::move(h), o});
  Node* n = &impl_->trees[method];
  auto segs = splitPath(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    auto seg = segs[i];
    // Every pattern through the same node must use the same parameter name: "/u/:id" and
    // "/u/:name/x" conflict.
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) throw std::logic_error("http: empty parameter name in " + pattern);
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->paramName = name;
      } else if (n->paramName != name) {
        throw std::logic_error("http: parameter :" + name + " in " + pattern + " conflicts with :" + n->paramName);
      }
      n = n->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      std::string name(seg.substr(1));
      if (name.empty()) throw std::logic_error("http: empty catch-all name in " + pattern);
      if (i + 1 != segs.size()) throw std::logic_error("http: catch-all must be the last segment in " + pattern);
      if (!n->wild) {
        n->wild = std::make_unique<Node>();
        n->wildName = name;
      } else if (n->wildName != name) {
        throw std::logic_error("http: catch-all *" + name + " in " + pattern + " conflicts with *" + n->wildName);
      }
      n = n->wild.get();
    } else {
      auto it = n->statics.find(seg);
      if (it == n->statics.end()) it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  // The same method and pattern a second time is refused.
  if (n->route) throw std::logic_error("http: route registered twice: " + method + " " + pattern);
  n->route = route.get();
  impl_->routes.push_back(std::move(route));
}

// Only matches, without running any chain; an unmatched request gets kDefaultMaxBody.
size_t Engine::MaxBodyFor(std::string_view method, std::string_view path) const {
  Params params;
  const Route* r = impl_->match(method, path, params);
  return r ? r->opts.MaxBody : kDefaultMaxBody;
}

std::chrono::milliseconds Engine::TimeoutFor(std::string_view method, std::string_view path) const {
  Params params;
  const Route* r = impl_->match(method, path, params);
  // An unmatched request gets 0.
  return r ? r->opts.Timeout : std::chrono::milliseconds{0};
}

RouteOptions Engine::OptionsFor(std::string_view method, std::string_view path) const {
  Params params;
  const Route* r = impl_->match(method, path, params);
  return r ? r->opts : RouteOptions{};
}

Response Engine::Serve(Request& req) const {
  Params params;
  const Route* r = impl_->match(req.Method(), req.Path(), params);
  // A matched route runs its own chain, which already holds the global middleware captured at
  // registration; an unmatched request runs the current global middleware before the 404 text.
  if (r) {
    req.pattern_ = r->pattern;
    req.params_ = std::move(params);
    return runChain(r->chain, 0, r->handler, req);
  }
  // Cleared so a request that is served again keeps no pattern or parameters from an earlier
  // match.
  req.pattern_.clear();
  req.params_.clear();
  static const Handler notFound = [](Request&) { return Response::Text(404, "404 page not found"); };
  return runChain(global_, 0, notFound, req);
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(impl_->routes.size());
  for (const auto& r : impl_->routes) out.push_back({r->method, r->pattern});
  return out;
}

// ---------------------------------------------------------------------------
// Group

Group Group::Sub(std::string_view prefix, std::vector<Middleware> mws) const {
  // Parent middleware comes first, then mws; prefixes join as they are: "/api" then "/v1" gives
  // "/api/v1".
  std::vector<Middleware> all = mws_;
  for (auto& m : mws) all.push_back(std::move(m));
  return Group(*engine_, prefix_ + std::string(prefix), std::move(all));
}

void Group::Handle(std::string_view method, std::string_view path, Handler h, RouteOptions o) {
  // The chain is fixed now: global middleware installed later never applies.
  std::vector<Middleware> chain = engine_->globalMiddleware();
  // Group middleware runs after the global middleware.
  chain.insert(chain.end(), mws_.begin(), mws_.end());
  // An empty path registers the prefix itself as the pattern.
  std::string pattern = path.empty() ? prefix_ : prefix_ + std::string(path);
  engine_->addRoute(std::string(method), std::move(pattern), std::move(chain), std::move(h), o);
}

void Group::Any(std::string_view p, Handler h, RouteOptions o) {
  // Each method gets its own copy of h and o.
  for (const char* m : kAllMethods) Handle(m, p, h, o);
}

// ---------------------------------------------------------------------------
// Panic recovery

namespace {

// Writes one JSON line with time, level, msg, error, method and path to stderr and flushes it at
// once.
void reportPanic(const Request& req, std::string_view what) {
  json::Writer w;
  w.BeginObject()
      .Key("time").String(nowRFC3339())
      .Key("level").String("ERROR")
      .Key("msg").String("panic recovered")
      .Key("error").String(what)
      .Key("method").String(req.Method())
      .Key("path").String(req.Path())
      .EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Middleware PanicRecovery() {
  // Catches any exception thrown further down the chain, reports it with the request's method and
  // path, and answers 500 with no body; it covers only what runs after it in the chain.
  return [](Request& req, const Handler& next) -> Response {
    try {
      return next(req);
    } catch (const std::exception& e) {
      reportPanic(req, e.what());
    } catch (...) {
      reportPanic(req, "unknown exception");
    }
    return Response::Empty(500);
  };
}

}  // namespace orvane::platform::http
