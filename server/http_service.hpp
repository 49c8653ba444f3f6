// The HTTP/1.x service: the accept loop on the calling thread, one event loop per core, and one
// coroutine per connection on the loop it was handed to.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "server/error.hpp"
#include "server/listener.hpp"
#include "server/request_head.hpp"
#include "server/handler_contract.hpp"

namespace server {

struct ServiceSettings {
  Handler handler;
  ConnectionHook connectionHook;
  // Reading one request head, from the connection's start or from the first four bytes of a
  // later request.
  std::chrono::milliseconds headerTimeout{5000};
  // Waiting for the first four bytes of the next request.
  std::chrono::milliseconds idleTimeout{30000};
  // After the 431 reply, and before closing with a request body left unread.
  std::chrono::milliseconds lingerTime{500};
  std::size_t headSizeLimit = kHeadSizeLimit;
  // Event-loop threads; 0 means one per core.
  unsigned threads = 0;
};

class HttpService {
 public:
  explicit HttpService(ServiceSettings settings);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Starts the event loops and runs the accept loop on the calling thread. Returns only when an
  // accept fails in a way that is not retried; the listening socket is closed by then.
  Error serve(Listener& listener);

 private:
  struct Loops;
  ServiceSettings settings_;
  std::unique_ptr<Loops> loops_;
};

}  // namespace server
