// The HTTP/1.x service: one event loop per usable core, the first on the thread that serves and
// the others on threads of their own. The first also carries out the accept loop, handing each
// connection to a loop in turn, itself included.
#pragma once

#include <memory>
#include <vector>

#include "server/error.hpp"
#include "server/io/event_loop.hpp"
#include "server/io/listener.hpp"
#include "server/io/loop_settings.hpp"
#include "server/protocol/connection.hpp"
#include "server/protocol/handler_contract.hpp"

namespace server::io {

using protocol::ConnectionHook;
using protocol::ConnectionSettings;

struct ServiceSettings {
  // The handler and the head size limit, as every connection's core reads them.
  ConnectionSettings connection;
  // Called on the serving thread for each accepted connection, before anything is read.
  ConnectionHook connectionHook;
  // The durations of the deadlines.
  LoopSettings loop;
};

class HttpService {
 public:
  explicit HttpService(ServiceSettings settings);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Makes and starts the event loops, then runs the first, which accepts, on the calling thread.
  // The failures that end serving: the loops could not be made or started ("epoll_create1: ...",
  // "pthread_create: ..."), or an accept failed in a way that is not retried; nothing closes the
  // service, so ServerClosed is not seen today. By then the listening socket is closed and every
  // loop has stopped.
  ServeOutcome serve(Listener& listener);

 private:
  ServeOutcome startAndAccept(const Listener& listener);
  // Makes `count` loops of one backend, or none.
  MaybeError makeLoops(MakeLoop makeLoop, unsigned count);
  void stopLoops();

  ServiceSettings settings_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
};

}  // namespace server::io
