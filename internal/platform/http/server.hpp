#pragma once
// The HTTP/1.x server: serves an Engine on one listening address, plain or
// over TLS. Handlers run on fibers on the event loop's threads; their waits
// for the database and the blocking pool park the fiber, not the thread (see
// internal/platform/fiber).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/http/http.hpp"

namespace orvane::platform::http {

class TLSConfig;  // tls.hpp

struct ServerOptions {
  std::string Addr{};                                  // "host:port", port 0 = ephemeral
  // Whole header of a request (idle keep-alive wait included); also the
  // longest a request body may go without a byte arriving. 0: no limit.
  std::chrono::milliseconds ReadHeaderTimeout{10000};
  // The longest an answer may go without the client taking a byte of it (a
  // client that stopped reading); the connection is then closed. A large
  // answer that keeps moving is never cut. 0: no limit.
  std::chrono::milliseconds WriteTimeout{30000};
  // Deadline of each request's context, counted from the end of its body,
  // unless its route sets its own (RouteOptions::Timeout): the database
  // calls, child processes and outgoing calls made for it end by then, so a
  // peer that hangs cannot hold a handler thread for ever. 0: none.
  std::chrono::milliseconds RequestTimeout{0};
  std::shared_ptr<TLSConfig> TLS{};                    // null: plain HTTP
  size_t Threads = 2;  // event-loop threads (connections and handlers)
  // Threads added, at most, while handlers block event-loop threads with a
  // wait that does not park (see fiber::LoopOptions).
  size_t Workers = 32;
  size_t MaxHeaderBytes = 1 << 20;
};

class Server {
 public:
  // The engine must outlive the server.
  Server(const Engine& e, ServerOptions o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; e.g. "listen tcp 127.0.0.1:8080: bind: address already in use".
  Status Listen();
  // The bound address after Listen ("127.0.0.1:43117", "[::1]:43117").
  std::string Addr() const;
  // Serves until Shutdown (listening first when Listen was not called).
  // Returns an error only for a failure, never for the orderly stop.
  Status Serve();
  // Stops accepting, closes idle connections and waits for in-flight
  // requests until ctx ends. Past that grace, the requests' contexts are
  // cancelled, the remaining connections closed, and ctx's error
  // ("context deadline exceeded") returned.
  Status Shutdown(const Context& ctx);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::platform::http
