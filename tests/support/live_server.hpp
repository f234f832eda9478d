#pragma once
// An Engine served on an ephemeral loopback port for the length of a test.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/server.hpp"

namespace orvane::testing {

class LiveServer {
 public:
  // The engine must be fully set up before Start and outlive the server.
  explicit LiveServer(const platform::http::Engine& e)
      : server_(e, platform::http::ServerOptions{.Addr = "127.0.0.1:0"}) {}
  ~LiveServer() { Stop(); }

  void Start() {
    if (auto st = server_.Listen(); !st) throw std::runtime_error(st.error().Text());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    (void)server_.Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
    thread_.join();
  }
  std::string Addr() const { return server_.Addr(); }
  std::string URL() const { return "http://" + server_.Addr(); }

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // One request to this server (target: path and query); a header with an
  // empty value is left out. Throws when no answer comes at all.
  platform::http::ClientResponse Call(const Context& ctx, const std::string& method, const std::string& target,
                                      const std::string& body = "", const Headers& headers = {},
                                      std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    platform::http::ClientRequest r;
    r.Method = method;
    r.URL = URL() + target;
    r.Body = body;
    for (const auto& [k, v] : headers)
      if (!v.empty()) r.Header.Set(k, v);
    auto res = platform::http::Client().Do(Context::WithTimeout(ctx, timeout), r);
    if (!res) throw std::runtime_error(res.error().Text());
    return *res;
  }

 private:
  platform::http::Server server_;
  std::thread thread_;
};

}  // namespace orvane::testing
