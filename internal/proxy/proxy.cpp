/*
 * Middleware that keeps writes on the primary. A POST, PUT, PATCH or DELETE under a configured
 * prefix is served locally when this node is not a replica; otherwise it is sent on to the
 * primary's URL and the answer is relayed. The resolver is asked on every matching request, under
 * one timeout that also bounds the forwarded exchange. exchange copies the request, drops
 * hop-by-hop headers and adds forwarding headers, and clientIP (built on splitHost, parseIP and
 * fromHeader) supplies the client address. Lookup and forwarding failures become 503 JSON bodies
 * with the error cluster_write_blocked and a reason code.
 */
#include "internal/proxy/proxy.hpp"

#include "internal/platform/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "internal/platform/http/client.hpp"
#include "internal/platform/json/object.hpp"

namespace orvane::proxy {

namespace {

namespace json = platform::json;

bool isWriteMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool matchesPrefix(const std::vector<std::string>& prefixes, std::string_view path) {
  // An empty prefix list matches every path; otherwise this is a plain byte-prefix test.
  if (prefixes.empty()) return true;
  for (const auto& p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

// Comma-separated tokens of every value of a header field.
std::vector<std::string> headerTokens(const http::Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (auto v : h.Values(name)) {
    // Empty tokens are skipped: "a, b,,c" yields a, b and c.
    while (!v.empty()) {
      auto comma = v.find(',');
      auto tok = TrimBlanks(v.substr(0, comma));
      if (!tok.empty()) out.emplace_back(tok);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  return out;
}

// Headers meant for one connection only; a proxy never passes them on.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

void removeHopByHop(http::Headers& h) {
  // The names listed in Connection are read before the loop below deletes Connection itself.
  for (const auto& name : headerTokens(h, "Connection")) h.Del(name);
  for (auto name : kHopByHop) h.Del(name);
}

// An IP address as the standard forms write it; nullopt when s is none.
std::optional<std::string> parseIP(std::string_view s) {
  // inet_pton needs a NUL-terminated string, hence the copy.
  std::string z(s);
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, text, sizeof text);
    return std::string(text);
  }
  // The result is the canonical text, not the input: an IPv4-mapped IPv6 address is reported in
  // dotted IPv4 form.
  if (inet_pton(AF_INET6, z.c_str(), buf) == 1) {
    static constexpr unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kV4Mapped), std::end(kV4Mapped), buf)) {
      inet_ntop(AF_INET, buf + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, buf, text, sizeof text);
    }
    return std::string(text);
  }
  return std::nullopt;
}

// "ip:port" / "[v6]:port" -> the host part as written; nullopt when the
// address has no port.
std::optional<std::string> splitHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    return std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
  return std::string(addr.substr(0, colon));
}

// The first entry of a forwarding header when every entry is an address:
// each peer counts as a trusted proxy, so the walk from the right ends at
// the leftmost entry.
std::optional<std::string> fromHeader(std::string_view value) {
  // Any entry that is not an address, including the empty one in "a,,b", rejects the whole header.
  if (value.empty()) return std::nullopt;
  std::vector<std::string_view> items;
  while (true) {
    auto comma = value.find(',');
    items.push_back(TrimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (!parseIP(*it)) return std::nullopt;
  // The entry is returned as written, not in parseIP's canonical form.
  return std::string(items.front());
}

// The operation name our HTTP client puts in front of its errors ("Post").
std::string clientOpName(std::string_view method) {
  std::string op(method);
  // The first letter is kept and the rest lower-cased: POST becomes Post.
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// The transport's own text without the client's `Post "url": ` frame.
std::string transportText(const Error& e, std::string_view method, const std::string& url) {
  std::string prefix = fmt::format("{} {}: ", clientOpName(method), Quote(url));
  const std::string& t = e.Text();
  // Only a matching frame is stripped; any other text passes through whole.
  if (t.starts_with(prefix)) return t.substr(prefix.size());
  return t;
}

// a + b with exactly one slash between them.
std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  // "/base/" + "/x" and "/base" + "x" both give "/base/x"; "" + "x" gives "/x".
  bool aslash = a.ends_with('/'), bslash = b.starts_with('/');
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// The primary's URL, checked for what a URL parser rejects outright.
struct PrimaryTarget {
  std::string scheme, hostPort, path, query;
};

Result<PrimaryTarget> parsePrimary(const std::string& raw) {
  auto fail = [&](std::string_view why) { return Failf("parse {}: {}", Quote(raw), why); };
  // These checks run before the URL parser so the error text says what was wrong: control bytes, a
  // leading colon (no scheme), or a % not followed by two hex digits.
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  if (raw.starts_with(':')) return fail("missing protocol scheme");
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    // substr(i, 3) below is clipped at the end of the string, so a trailing "%4" is quoted as
    // "%4".
    if (i + 2 >= raw.size() || HexDigitValue(raw[i + 1]) < 0 || HexDigitValue(raw[i + 2]) < 0)
      return fail(fmt::format("invalid URL escape {}", Quote(raw.substr(i, 3))));
  }
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed) {
    // An opening bracket with no closing one gets a more specific message than the parser's.
    if (raw.find('[') != std::string::npos && raw.find(']') == std::string::npos)
      return fail("missing ']' in host");
    return fail(fmt::format("invalid URL ({})", parsed.error().message()));
  }
  const auto& u = *parsed;
  PrimaryTarget t;
  t.scheme = std::string(u.scheme());
  // hostPort stays empty for a URL without an authority, and exchange rejects that.
  if (u.has_authority()) t.hostPort = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  t.query = std::string(u.encoded_query());
  return t;
}

Result<http::ClientResponse> exchange(const Context& ctx, const http::Request& req, const PrimaryTarget& t,
                                      std::string& url) {
  // The scheme is compared without case, so HTTPS also passes.
  if (!EqualFoldASCII(t.scheme, "http") && !EqualFoldASCII(t.scheme, "https"))
    return Failf("unsupported protocol scheme {}", Quote(t.scheme));
  if (t.hostPort.empty()) return Fail(Error("http: no Host in request URL"));

  url = t.scheme + "://" + t.hostPort + singleJoiningSlash(t.path, req.RawPath());
  const std::string& q = req.RawQuery();
  if (!t.query.empty() && !q.empty()) url += "?" + t.query + "&" + q;
  else if (!t.query.empty() || !q.empty()) url += "?" + t.query + q;

  http::ClientRequest out;
  out.Method = req.Method();
  out.URL = url;
  out.Body = req.Body();
  out.Header = req.Header();
  // The incoming Host is removed so that it does not reach the primary; it is set to the target
  // below.
  out.Header.Del("Host");
  out.Header.Del("Content-Length");
  // Te: trailers is the one Te value kept. It is noted here, before removeHopByHop deletes Te.
  bool teTrailers = false;
  for (const auto& tok : headerTokens(out.Header, "Te"))
    if (EqualFoldASCII(tok, "trailers")) teTrailers = true;
  removeHopByHop(out.Header);
  if (teTrailers) out.Header.Set("Te", "trailers");

  out.Header.Set("Host", t.hostPort);
  std::string proto = "http";
  // https when the request itself arrived over TLS; otherwise the protocol an earlier hop
  // reported, or else http.
  if (req.TLS()) proto = "https";
  else if (auto p = req.Header().Get("X-Forwarded-Proto"); !p.empty()) proto = std::string(p);
  out.Header.Set("X-Forwarded-Proto", proto);
  // The client as reported to us, then the peer that handed us the request.
  std::string forwardedFor = clientIP(req);
  if (auto peer = splitHost(req.RemoteAddr())) forwardedFor += ", " + *peer;
  out.Header.Set("X-Forwarded-For", forwardedFor);
  // The Host of the incoming request, or local when it has none.
  out.Header.Set("X-Orvane-Proxied-From", req.Host().empty() ? std::string_view("local") : std::string_view(req.Host()));

  // A single client, constructed once on first use and shared by every call.
  static const http::Client client;
  auto res = client.Do(ctx, out);
  // The error's text is replaced by the transport's own text, without the client's frame.
  if (!res) return Fail(res.error().WithText(transportText(res.error(), out.Method, url)));
  return res;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  // Writes to domains, policies and users are covered, and 10 s bounds each lookup and forward.
  c.Prefixes = {"/api/v1/domains", "/api/v1/policies", "/api/v1/users"};
  c.Timeout = std::chrono::seconds(10);
  return c;
}

std::string clientIP(const http::Request& req) {
  auto host = splitHost(req.RemoteAddr());
  // Forwarding headers are used only when the peer address is itself an IP address; otherwise the
  // result is empty.
  auto remote = host ? parseIP(*host) : std::nullopt;
  if (!remote) return {};
  // X-Forwarded-For is tried first and X-Real-IP second. When neither is usable, the peer's
  // canonical address is returned.
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    if (auto ip = fromHeader(req.Header().Get(name))) return *ip;
  }
  return *remote;
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // ASCII bytes are escaped or copied; control bytes other than tab, LF and CR become a space.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c < 0x20 ? ' ' : static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = DecodeUTF8(s, i, cp);
    // An invalid UTF-8 byte is replaced by a fixed replacement sequence and skipped on its own, so
    // the next byte starts a fresh decode.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

http::Response blockedAnswer(std::string_view reason, std::string_view detail, std::string_view primary) {
  json::Object body{{"detail", detail},
                    {"error", "cluster_write_blocked"},
                    {"hint", kBlockedHint},
                    {"primary", primary},
                    {"reason", reason}};
  return http::Response::JSON(503, body.Encode());
}

http::Response proxyFailureAnswer(std::string_view reason, std::string_view detail, std::string_view primary) {
  // The body is built by hand in this key order; detail is quoted by jsonQuote.
  std::string body = fmt::format(R"({{"error":"cluster_write_blocked","reason":"{}","detail":{},"primary":"{}","hint":"{}"}})",
                                 reason, jsonQuote(detail), primary, kProxyFailureHint);
  return http::Response::Bytes(503, "application/json", std::move(body));
}

http::Middleware WriteMethods(Config config, std::shared_ptr<PrimaryResolver> resolver) {
  if (!resolver) resolver = std::make_shared<StandalonePrimary>();
  return [config = std::move(config), resolver = std::move(resolver)](http::Request& req,
                                                                      const http::Handler& next) -> http::Response {
    // Reads, and paths outside the prefixes, go straight to next without any lookup.
    if (!isWriteMethod(req.Method()) || !matchesPrefix(config.Prefixes, req.Path())) return next(req);

    Context ctx = Context::WithTimeout(req.Ctx(), config.Timeout);
    CancelGuard release(ctx);

    auto replica = resolver->IsReplica(ctx);
    if (!replica) return blockedAnswer("primary_lookup_failed", replica.error().Text(), "");
    // A node that is not a replica handles the write itself.
    if (!*replica) return next(req);

    auto primary = resolver->PrimaryURL(ctx);
    if (!primary) return blockedAnswer("primary_url_unresolved", primary.error().Text(), "");
    // An empty URL (no primary published) blocks the write.
    if (primary->empty())
      return blockedAnswer("primary_unknown", "no primary URL published in cluster:pg-primary-url", "");

    auto target = parsePrimary(*primary);
    if (!target) return blockedAnswer("primary_url_invalid", target.error().Text(), *primary);

    std::string url;
    auto res = exchange(ctx, req, *target, url);
    // A failure of the exchange itself is reported together with the primary URL. An HTTP error
    // status from the primary is not a failure here; it is relayed as is.
    if (!res) return proxyFailureAnswer("primary_unreachable", res.error().Text(), *primary);

    http::Response out;
    out.Status = res->Status;
    out.Header = std::move(res->Header);
    // Hop-by-hop headers are dropped from the primary's answer as well, just as they were from the
    // request.
    removeHopByHop(out.Header);
    out.Body = std::move(res->Body);
    return out;
  };
}

}  // namespace orvane::proxy
