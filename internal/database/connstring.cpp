// Where the database is: the connection-string rule shared by all programs,
// and the parsing of a connection string into libpq keywords plus the
// pool's own settings.
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "internal/database/detail.hpp"
#include "internal/platform/text.hpp"

namespace orvane::database {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool isURL(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

// Percent-decoding that keeps a '%' without two hexadecimal digits as
// written (libpq reports it when the pair reaches libpq); Boost.URL's
// decoder refuses such a text as a whole, so it does not serve here.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The pool's own keys found in a connection string.
struct PoolKeys {
  std::optional<std::string> maxConns;
};

bool takePoolKey(const std::string& key, std::string value, PoolKeys& keys) {
  if (key == "pool_max_conns") {
    keys.maxConns = std::move(value);
    return true;
  }
  // Accepted for compatibility; the lifetime is fixed.
  return key == "pool_max_conn_lifetime";
}

// Removes the pool keys from the query part of a URL.
std::string stripURL(std::string_view s, PoolKeys& keys) {
  auto q = s.find('?');
  if (q == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, q));
  std::string_view query = s.substr(q + 1);
  std::string kept;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    if (takePoolKey(key, std::move(value), keys)) continue;
    if (!kept.empty()) kept.push_back('&');
    kept.append(pair);
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

// Removes the pool keys from a keyword/value string, following libpq's
// lexical rules (values unquoted up to white space, or single-quoted; a
// backslash escapes the next character). Anything malformed is left for
// libpq to report.
std::string stripKeywordValue(std::string_view s, PoolKeys& keys) {
  std::string out;
  size_t i = 0, copied = 0;
  auto isSpace = [](char c) { return kSpace.find(c) != std::string_view::npos; };
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    std::string key(s.substr(start, i - start));
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') break;
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value.push_back(s[i++]);
        }
      }
      if (!closed) break;
    } else {
      while (i < s.size() && !isSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value.push_back(s[i + 1]);
          i += 2;
        } else {
          value.push_back(s[i++]);
        }
      }
    }
    if (takePoolKey(key, std::move(value), keys)) {
      out.append(s.substr(copied, start - copied));
      copied = i;
    }
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

std::string ConnStringFromEnv() { return ConnStringFromEnv(std::string(kConfFile)); }

std::string ConnStringFromEnv(const std::string& confFile) {
  if (const char* v = std::getenv("ORVANE_DB_URL"); v != nullptr && *v != '\0') return v;
  if (auto content = readFile(confFile)) {
    auto t = TrimSpace(*content);
    if (!t.empty()) return std::string(t);
  }
  return std::string(kDefaultConnString);
}

Result<ToolConnection> ToolConnectionFor(std::string_view connString) {
  PoolKeys keys;
  std::string rest = isURL(connString) ? stripURL(connString, keys) : stripKeywordValue(connString, keys);
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(rest.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string msg = errmsg ? std::string(TrimSpace(errmsg)) : "out of memory";
    if (errmsg) PQfreemem(errmsg);
    return Fail(Error(msg));
  }
  ToolConnection tc;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (o->envvar != nullptr) {
      tc.Env.emplace_back(o->envvar, o->val);
      continue;
    }
    std::string quoted = "'";
    for (const char* c = o->val; *c != '\0'; ++c) {
      if (*c == '\'' || *c == '\\') quoted.push_back('\\');
      quoted.push_back(*c);
    }
    quoted.push_back('\'');
    tc.Conninfo += fmt::format("{}={} ", o->keyword, quoted);
  }
  PQconninfoFree(opts);
  if (tc.Conninfo.find("fallback_application_name=") == std::string::npos) {
    tc.Conninfo += "fallback_application_name=orvane-ctl";
  }
  while (!tc.Conninfo.empty() && tc.Conninfo.back() == ' ') tc.Conninfo.pop_back();
  return tc;
}

namespace detail {

Result<ConnConfig> parseConnString(std::string_view connString) {
  PoolKeys keys;
  std::string rest = isURL(connString) ? stripURL(connString, keys) : stripKeywordValue(connString, keys);

  ConnConfig cfg;
  if (keys.maxConns) {
    const std::string& v = *keys.maxConns;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) {
      return Failf("cannot parse pool_max_conns: invalid integer {}", Quote(v));
    }
    // Checked when the pool is made, like every other pool setting.
    cfg.MaxConns = n < 0 ? 0 : static_cast<size_t>(n);
  }

  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(rest.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string msg = errmsg ? std::string(TrimSpace(errmsg)) : "out of memory";
    if (errmsg) PQfreemem(errmsg);
    return Fail(Error(msg));
  }
  bool haveAppName = false;
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string key = o->keyword;
    if (key == "options") {
      options = o->val;
      continue;
    }
    // Our text handling assumes UTF-8 whatever the string says.
    if (key == "client_encoding") continue;
    if (key == "application_name" || key == "fallback_application_name") haveAppName = true;
    cfg.Params.emplace_back(std::move(key), o->val);
  }
  PQconninfoFree(opts);

  // Time stamps come back in UTC and ISO form, floats in their shortest
  // exact form, whatever the server's defaults are.
  if (!options.empty()) options.push_back(' ');
  options += "-c TimeZone=UTC -c DateStyle=ISO -c extra_float_digits=1";
  cfg.Params.emplace_back("options", std::move(options));
  cfg.Params.emplace_back("client_encoding", "UTF8");
  if (!haveAppName) cfg.Params.emplace_back("fallback_application_name", "orvane");
  return cfg;
}

}  // namespace detail

}  // namespace orvane::database
