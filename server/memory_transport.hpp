// A transport that plays a client from memory: the connection reads the given pieces one after
// another (each arriving only when the connection waits for it), then the end of input; what it
// sends is collected, taken at most `sendLimit` bytes a call so that partial writes happen too.
// Completions run through the loop, as they would for a socket.
#pragma once

#include <sys/types.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/event_loop.hpp"

namespace server {

struct MemoryPeer {
  std::vector<std::string> pieces;  // what the client sends, one piece per readiness
  std::size_t sendLimit = static_cast<std::size_t>(-1);
  bool endAfterPieces = true;  // the client shuts down its sending side after the last piece
  std::string received;        // what the connection sent
  bool shutdownByServer = false;
  bool closed = false;
  // Internal progress.
  std::size_t next = 0;
  std::size_t offset = 0;
  bool available = false;  // pieces[next] has arrived
  bool writable = true;
  void (*pendingWait)(void*, const asio::error_code&) = nullptr;
  void* pendingArg = nullptr;
};

class MemoryTransport {
 public:
  MemoryTransport(EventLoop& loop, std::shared_ptr<MemoryPeer> peer)
      : loop_(&loop), peer_(std::move(peer)) {
    peer_->available = !peer_->pieces.empty();
  }
  MemoryTransport(MemoryTransport&&) = default;
  ~MemoryTransport() {
    if (peer_) peer_->closed = true;
  }

  ssize_t receive(char* data, std::size_t size) {
    MemoryPeer& p = *peer_;
    if (p.next == p.pieces.size()) {
      if (p.endAfterPieces) return 0;
      errno = EAGAIN;
      return -1;
    }
    if (!p.available) {
      errno = EAGAIN;
      return -1;
    }
    const std::string& piece = p.pieces[p.next];
    std::size_t n = std::min(size, piece.size() - p.offset);
    std::memcpy(data, piece.data() + p.offset, n);
    p.offset += n;
    if (p.offset == piece.size()) {
      ++p.next;
      p.offset = 0;
      p.available = false;
    }
    if (n == 0) {
      errno = EAGAIN;
      return -1;
    }
    return static_cast<ssize_t>(n);
  }

  static bool readableAtStart() { return true; }
  // The end comes with the last piece, as a FIN with the last bytes.
  bool endSeen() const { return peer_->endAfterPieces && peer_->next == peer_->pieces.size(); }

  ssize_t send(const char* data, std::size_t size) {
    MemoryPeer& p = *peer_;
    if (p.shutdownByServer) {
      errno = EPIPE;
      return -1;
    }
    if (!p.writable) {
      errno = EAGAIN;
      return -1;
    }
    std::size_t n = std::min(size, p.sendLimit);
    p.received.append(data, n);
    // After a partial write the socket is full until the connection waits for it.
    if (n < size) p.writable = false;
    return static_cast<ssize_t>(n);
  }

  void asyncWait(bool forWriting, void (*ready)(void*, const asio::error_code&), void* arg) {
    std::shared_ptr<MemoryPeer> peer = peer_;
    peer->pendingWait = ready;
    peer->pendingArg = arg;
    asio::post(loop_->context(), [peer, forWriting] {
      if (peer->pendingWait == nullptr) return;  // cancelled meanwhile
      if (forWriting) {
        peer->writable = true;
      } else {
        peer->available = true;
      }
      auto waiting = peer->pendingWait;
      peer->pendingWait = nullptr;
      waiting(peer->pendingArg, asio::error_code());
    });
  }

  void cancel() {
    MemoryPeer& p = *peer_;
    if (p.pendingWait == nullptr) return;
    auto waiting = p.pendingWait;
    void* arg = p.pendingArg;
    p.pendingWait = nullptr;
    asio::post(loop_->context(), [waiting, arg] { waiting(arg, asio::error::operation_aborted); });
  }

  void shutdownSending() { peer_->shutdownByServer = true; }

 private:
  EventLoop* loop_;
  std::shared_ptr<MemoryPeer> peer_;
};

// Runs the loop until `done()` holds or nothing more can happen: no completion is ready and no
// deadline is armed. (The loop's wait on its epoll set stays pending for ever here: no socket
// ever joins it.)
template <typename Done>
void runUntilIdle(EventLoop& loop, Done done) {
  asio::io_context& context = loop.context();
  while (!done()) {
    if (context.poll_one() > 0) continue;
    if (!loop.deadlinesPending()) return;
    context.run_one();
  }
}

}  // namespace server
