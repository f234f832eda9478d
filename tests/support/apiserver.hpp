#pragma once
// One orvane-api process for end-to-end tests: the real program in a private
// mount namespace whose /etc/orvane and /var/lib/orvane are temporary
// folders (or folders the test names), listening on a free loopback port,
// with a small HTTP helper that talks to it.
//
//   EmptyDatabase db;
//   ApiServer api({.DBURL = db.DSN()});
//   ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();
//   auto cookie = api.SetupAndSignIn();
//   ASSERT_TRUE(cookie) << cookie.error().Text();
//   auto r = api.Do("GET", "/api/v1/domains", {}, *cookie);
//
// Header-only: a test program using it links orvane_platform_http. Needs
// root (mount namespaces); as another user nothing is started and the test
// should skip before using it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/http/client.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/ports.hpp"

namespace orvane::testing {

struct ApiServerOptions {
  // ORVANE_DB_URL; an unreachable server puts orvane-api in reduced mode.
  std::string DBURL{};
  // Extra binds. /etc/orvane and /var/lib/orvane each get a temporary folder
  // unless named here.
  FixedPaths Paths{};
  // Set after ORVANE_API_LISTEN and ORVANE_DB_URL (PATH, for instance).
  std::vector<std::pair<std::string, std::string>> Env{};
  // The main port; 0 picks a free one. A restarted node keeps its port.
  int Port = 0;
};

class ApiServer {
 public:

  static constexpr const char* kAdminEmail = "admin@example.com";
  static constexpr const char* kAdminPassword = "correct horse battery";

  explicit ApiServer(ApiServerOptions o) : port_(o.Port != 0 ? o.Port : FreeLoopbackPort()) {
    if (::geteuid() != 0) return;
    FixedPaths paths = std::move(o.Paths);
    if (!paths.Binds.contains("/etc/orvane")) paths.Add("/etc/orvane", etc_.emplace().Path());
    if (!paths.Binds.contains("/var/lib/orvane")) paths.Add("/var/lib/orvane", var_.emplace().Path());
    ProcessSpec spec;
    spec.Argv = {BinaryPath("orvane-api")};
    spec.Env = {{"ORVANE_API_LISTEN", Addr()}, {"ORVANE_DB_URL", std::move(o.DBURL)}};
    for (auto& kv : o.Env) spec.Env.push_back(std::move(kv));
    spec.Paths = std::move(paths);
    auto p = Process::Start(std::move(spec));
    if (!p) throw std::runtime_error(p.error().Text());
    proc_.emplace(std::move(*p));
  }
  explicit ApiServer(std::string dbURL) : ApiServer(ApiServerOptions{.DBURL = std::move(dbURL)}) {}

  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::string URL(std::string_view path) const { return "http://" + Addr() + std::string(path); }
  Process& Proc() { return *proc_; }
  // The temporary /etc/orvane and /var/lib/orvane; empty when the test named
  // its own.
  std::string EtcDir() const { return etc_ ? etc_->Path() : ""; }
  std::string VarDir() const { return var_ ? var_->Path() : ""; }

  // Listening and answering /healthz.
  bool WaitReady() {
    return proc_ && proc_->WaitForStderr("\"msg\":\"orvane-api listening\"", std::chrono::seconds(20)) &&
           waitHealthy();
  }

  // One request; a failure to get any answer throws (the test fails).
  platform::http::ClientResponse Do(std::string method, std::string_view path, std::string body = {},
                                    std::string cookie = {}) {
    platform::http::ClientRequest r;
    r.Method = std::move(method);
    r.URL = URL(path);
    r.Body = std::move(body);
    if (!cookie.empty()) r.Header.Set("Cookie", cookie);
    auto res = platform::http::Client({.Timeout = std::chrono::seconds(10)}).Do(Context::Background(), r);
    if (!res) throw std::runtime_error(res.error().Text());
    return *res;
  }

  // Completes first-time setup and signs in as the administrator; returns the
  // session cookie as "name=value".
  Result<std::string> SetupAndSignIn(std::string_view email = kAdminEmail,
                                     std::string_view password = kAdminPassword) {
    const std::string e(email), p(password);
    auto setup = Do("POST", "/api/v1/setup/complete",
                    R"({"admin_email":")" + e + R"(","admin_password":")" + p +
                        R"(","fqdn":"gw.example.com","acme_email":"acme@example.com"})");
    if (setup.Status != 200) return Failf("setup: {} {}", setup.Status, setup.Body);
    auto login = Do("POST", "/api/v1/auth/login", R"({"email":")" + e + R"(","password":")" + p + R"("})");
    if (login.Status != 200) return Failf("sign-in: {} {}", login.Status, login.Body);
    std::string cookie(login.Header.Get("Set-Cookie"));
    cookie = cookie.substr(0, cookie.find(';'));
    if (cookie.empty()) return Failf("sign-in: no session cookie");
    return cookie;
  }

 private:
  // A temporary folder removed with its content.
  class OwnedDir {
   public:
    OwnedDir() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-api-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path_ = tmpl;
    }
    ~OwnedDir() {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    OwnedDir(const OwnedDir&) = delete;
    OwnedDir& operator=(const OwnedDir&) = delete;
    const std::string& Path() const { return path_; }

   private:
    std::string path_;
  };


  bool waitHealthy() {
    for (int i = 0; i < 100; ++i) {
      platform::http::ClientRequest r;
      r.URL = URL("/healthz");
      auto res = platform::http::Client({.Timeout = std::chrono::seconds(1)}).Do(Context::Background(), r);
      if (res && res->Status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Declared before proc_: the process is killed before its folders go.
  std::optional<OwnedDir> etc_, var_;
  int port_;
  std::optional<Process> proc_;
};

}  // namespace orvane::testing
