#pragma once
// First-run setup: its two routes and the gate that holds everything else
// back until setup is complete.
#include <string>
#include <vector>

#include "internal/handlers/gates.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/services/setup/store.hpp"

namespace orvane::handlers {

namespace http = platform::http;

class SetupHandler {
 public:
  explicit SetupHandler(setup::Store store) : store_(std::move(store)) {}

  // Adds GET /setup/status and POST /setup/complete to g (the "/api/v1"
  // group). The handler must outlive the engine.
  void Register(http::Group& g);

  // 200 {"admin_email","completed","fqdn"}; 500 {"error"} when the state
  // file cannot be read.
  http::Response Status(http::Request& req);
  // Binds the request (400 with the decoder's or the rules' message); once
  // setup is complete only a signed-in administrator may run it again (401);
  // any failure of the completion itself is a 400 with its text.
  http::Response Complete(http::Request& req);

  // The first-run gate over this handler's store (main passes
  // kSetupGateSkipPrefixes and kSkipExactPaths).
  http::Middleware SetupGate(std::vector<std::string> skipPrefixes, std::vector<std::string> skipExact = {}) const {
    return handlers::SetupGate(store_, std::move(skipPrefixes), std::move(skipExact));
  }

 private:
  setup::Store store_;
};

}  // namespace orvane::handlers
