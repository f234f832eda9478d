#pragma once
// POST /postfix/regenerate: rebuilds the Postfix maps from the domain
// registry and re-applies the main.cf parameters of the mail configuration.
#include <memory>

#include "internal/platform/http/http.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/postfix/generator.hpp"

namespace orvane::handlers {

namespace http = platform::http;

class PostfixHandler {
 public:
  // config may be null: the main.cf step is then skipped.
  PostfixHandler(std::shared_ptr<const postfix::Generator> gen, std::shared_ptr<mailconfig::Repo> config)
      : gen_(std::move(gen)), config_(std::move(config)) {}

  // Adds POST /postfix/regenerate to g (the "/api/v1" group).
  void Register(http::Group& g);

  // 200 {"dir","main_cf_changed","main_cf_reload","reloaded","touched"}
  // (lists null when empty); 500 {"error"} when Generate fails. main.cf
  // problems are logged and reported as null/false only.
  http::Response Regenerate(http::Request& req);

 private:
  std::shared_ptr<const postfix::Generator> gen_;
  std::shared_ptr<mailconfig::Repo> config_;
};

}  // namespace orvane::handlers
