// One coroutine per connection: read a head, check it, answer it, frame the reply, and keep the
// connection or close it.
//
// The connection owns no buffer while it waits. It reads into its loop's shared input buffer and
// writes its replies into the loop's shared output buffer; only what is left over when it has to
// wait (an unfinished head, an unsent reply) is copied into storage of its own, and freed again
// when it runs. Reads and writes are plain non-blocking system calls on the socket; Asio is the
// reactor that says when the socket is ready.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <memory>

#include "server/event_loop.hpp"
#include "server/request_body.hpp"
#include "server/task.hpp"

namespace server {
namespace {

// Bodies that nobody reads are skipped up to these sizes before the connection is given up.
constexpr std::uint64_t kDrainLimit = 262144;
constexpr std::uint64_t kOptionsBodyLimit = 4096;

// The bytes received and not yet used, [begin, end) of the loop's input buffer.
struct Input {
  char* base;
  std::size_t begin = 0;
  std::size_t end = 0;

  char* data() const { return base + begin; }
  std::size_t size() const { return end - begin; }
  void consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
};

enum class ReadOutcome : std::uint8_t { data, eof, timeout, failed };

void setAcceptedSocketOptions(int fd) {
  // Small replies leave at once instead of waiting for an acknowledgement.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Peers that vanish without a FIN are found within about 2.5 minutes of silence.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

class Connection {
 public:
  Connection(EventLoop& loop, int fd, bool ipv6, ConnectionContext context)
      : loop_(loop), socket_(loop.context()), context_(context) {
    setAcceptedSocketOptions(fd);
    asio::error_code ignored;
    socket_.assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ignored);
    deadline_.owner = this;
    deadline_.expire = [](void* owner) {
      auto* self = static_cast<Connection*>(owner);
      self->timedOut_ = true;
      asio::error_code ignoredCancel;
      self->socket_.cancel(ignoredCancel);
    };
  }
  ~Connection() {
    EventLoop::disarm(deadline_);
    asio::error_code ignored;
    socket_.close(ignored);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  EventLoop& loop() { return loop_; }
  const ConnectionContext& context() const { return context_; }
  void arm(EventLoop::DeadlineKind kind) {
    timedOut_ = false;
    loop_.arm(deadline_, kind);
  }
  void disarm() { EventLoop::disarm(deadline_); }

  // Waits for and reads more bytes into the input.
  struct Receive {
    Connection& c;
    Input& in;
    ReadOutcome outcome = ReadOutcome::data;

    bool await_ready() {
      if (c.timedOut_) {
        outcome = ReadOutcome::timeout;
        return true;
      }
      // After a short read the socket is drained: the next bytes come with a readiness event,
      // so asking the kernel first would only cost an EAGAIN.
      if (!c.maybeReadable_) return false;
      return c.readOnce(in, outcome);
    }
    void await_suspend(std::coroutine_handle<> h) {
      c.stash(in);
      wait(h);
    }
    void wait(std::coroutine_handle<> h) {
      c.socket_.async_wait(asio::socket_base::wait_read, [this, h](const asio::error_code& ec) {
        c.unstash(in);
        if (c.timedOut_) {
          outcome = ReadOutcome::timeout;
        } else if (ec) {
          outcome = ReadOutcome::failed;
        } else if (!c.readOnce(in, outcome)) {
          c.stash(in);
          wait(h);
          return;
        }
        h.resume();
      });
    }
    ReadOutcome await_resume() const { return outcome; }
  };
  Receive receive(Input& in) { return Receive{*this, in}; }

  // Sends everything in the loop's output buffer; false when the connection failed.
  struct Flush {
    Connection& c;
    Input& in;
    bool ok = true;

    bool await_ready() {
      std::string& out = c.loop_.output;
      if (out.empty()) return true;
      std::size_t sent = 0;
      if (!c.sendSome(out.data(), out.size(), sent)) {
        out.clear();
        ok = false;
        return true;
      }
      if (sent == out.size()) {
        out.clear();
        return true;
      }
      c.pending_.assign(out, sent);
      out.clear();
      return false;
    }
    void await_suspend(std::coroutine_handle<> h) {
      c.stash(in);
      wait(h);
    }
    void wait(std::coroutine_handle<> h) {
      c.socket_.async_wait(asio::socket_base::wait_write, [this, h](const asio::error_code& ec) {
        std::size_t sent = 0;
        if (ec || !c.sendSome(c.pending_.data(), c.pending_.size(), sent)) {
          ok = false;
        } else if (sent < c.pending_.size()) {
          c.pending_.erase(0, sent);
          wait(h);
          return;
        }
        std::string().swap(c.pending_);
        // Readiness for reading may have been reported while this waited for writing.
        c.maybeReadable_ = true;
        c.unstash(in);
        h.resume();
      });
    }
    bool await_resume() const { return ok; }
  };
  Flush flush(Input& in) { return Flush{*this, in}; }

  void shutdownSending() {
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

 private:
  // One recv into the free space after the input. True when it settled the outcome.
  bool readOnce(Input& in, ReadOutcome& outcome) {
    if (in.end == EventLoop::kInputSize && in.begin > 0) {
      std::memmove(in.base, in.data(), in.size());
      in.end -= in.begin;
      in.begin = 0;
    }
    std::size_t space = EventLoop::kInputSize - in.end;
    if (space == 0) {
      // Full of bytes nobody could use yet; the callers bound what they keep, so this is a
      // fault: give the connection up rather than spin.
      outcome = ReadOutcome::failed;
      return true;
    }
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), in.base + in.end, space, 0);
      if (n > 0) {
        in.end += static_cast<std::size_t>(n);
        maybeReadable_ = static_cast<std::size_t>(n) == space;
        outcome = ReadOutcome::data;
        return true;
      }
      if (n == 0) {
        outcome = ReadOutcome::eof;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        maybeReadable_ = false;
        return false;
      }
      outcome = ReadOutcome::failed;
      return true;
    }
  }

  // One send; false on a failure of the connection.
  bool sendSome(const char* data, std::size_t size, std::size_t& sent) {
    for (;;) {
      ssize_t n = ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        sent = static_cast<std::size_t>(n);
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        sent = 0;
        return true;
      }
      return false;
    }
  }

  // Other connections of the loop use its input buffer while this one waits.
  void stash(Input& in) {
    carrySize_ = static_cast<std::uint32_t>(in.size());
    if (carrySize_ > 0) {
      carry_.reset(new char[carrySize_]);
      std::memcpy(carry_.get(), in.data(), carrySize_);
    }
    in.begin = in.end = 0;
  }
  void unstash(Input& in) {
    in.base = loop_.input.get();
    if (carrySize_ > 0) std::memcpy(in.base, carry_.get(), carrySize_);
    in.begin = 0;
    in.end = carrySize_;
    carry_.reset();
    carrySize_ = 0;
  }

  EventLoop& loop_;
  asio::ip::tcp::socket socket_;
  Deadline deadline_;
  ConnectionContext context_;
  std::unique_ptr<char[]> carry_;
  std::string pending_;
  std::uint32_t carrySize_ = 0;
  bool maybeReadable_ = true;
  bool timedOut_ = false;
};

// The request host: the target's authority when it names one, else the Host field, else empty.
std::string_view requestHost(const RequestHead& head, std::string& scratch) {
  bool authorityForm =
      head.target.form == TargetForm::absolute || head.target.form == TargetForm::authority;
  if (authorityForm && !head.authority.empty()) {
    if (!head.authorityEscaped) return head.authority;
    scratch.resize(head.authority.size());
    return {scratch.data(), decodeAuthority(head.authority, scratch.data())};
  }
  return head.hasHost ? head.hostField : std::string_view{};
}

// Answers a request that reaches the service itself or its handler; returns the facts that
// decide the connection's handling. Nothing here waits.
struct Answer {
  ConnectionFacts facts;
  std::uint64_t bodyLimit = kDrainLimit;
  bool expectContinue = false;
  bool drainEvenIfClosing = false;
};

Answer answer(EventLoop& loop, const RequestHead& head, const ConnectionContext& context) {
  Answer a;
  a.facts.http11 = head.atLeast11();
  a.facts.closeToken = head.connectionClose;
  a.facts.keepAliveToken = head.connectionKeepAlive;
  a.facts.head = head.method == "HEAD";
  a.facts.mustClose = head.http2Preface;

  Reply& reply = loop.reply;
  reply.clear();
  if (head.hasExpect && !head.expect.empty()) {
    if (!listHasToken(head.expect, "100-continue")) {
      reply.setHeader("Connection", "close");
      reply.writeStatus(417, "Expectation Failed");
      a.facts.mustClose = true;
      return a;
    }
    a.expectContinue = true;
  }
  if (head.method == "OPTIONS" && head.target.form == TargetForm::asterisk) {
    reply.setHeader("Content-Length", "0");
    reply.writeStatus(200, "OK");
    a.bodyLimit = kOptionsBodyLimit;
  } else {
    Request request{head.method, head.target, requestHost(head, loop.scratch), context};
    loop.settings().handler(reply, request);
    if (!reply.statusWritten()) reply.writeStatus(200, "OK");
  }
  a.facts.bodyBuffered = reply.body().size() <= kBodyBufferSize;
  return a;
}

Task serveConnection(EventLoop& loop, int fd, bool ipv6, ConnectionContext context) {
  Connection c(loop, fd, ipv6, context);
  Input in{loop.input.get()};
  const ServiceSettings& settings = loop.settings();
  bool first = true;
  bool afterPost = false;
  bool linger = false;

  for (;;) {
    if (!first) {
      // Idle: up to the idle time-out for the first four bytes of the next request.
      if (in.size() < 4) {
        if (!co_await c.flush(in)) co_return;
        c.arm(EventLoop::DeadlineKind::idle);
        while (in.size() < 4) {
          if (co_await c.receive(in) != ReadOutcome::data) co_return;
        }
      }
      // Old clients send a CR LF after a POST body.
      if (afterPost) {
        std::size_t skip = 0;
        while (skip < 4 && (in.data()[skip] == '\r' || in.data()[skip] == '\n')) ++skip;
        in.consume(skip);
      }
    }
    first = false;

    c.arm(EventLoop::DeadlineKind::header);
    HeadScan scan;
    RequestHead head;
    HeadResult parsed;
    for (;;) {
      parsed = parseRequestHead({in.data(), in.size()}, scan, head, settings.headSizeLimit);
      if (parsed.status != HeadStatus::incomplete) break;
      if (!co_await c.flush(in)) co_return;
      ReadOutcome r = co_await c.receive(in);
      if (r == ReadOutcome::eof && in.size() > 0) {
        parsed = {HeadStatus::refused, Refusal::badRequest, 0};
        break;
      }
      if (r != ReadOutcome::data) co_return;
    }
    c.disarm();

    if (parsed.status == HeadStatus::refused) {
      loop.output.append(rawReply(parsed.refusal));
      if (!co_await c.flush(in)) co_return;
      linger = parsed.refusal == Refusal::headTooLarge;
      break;
    }

    afterPost = head.method == "POST";
    Answer a = answer(loop, head, c.context());
    // The head's bytes are not needed past the handler.
    in.consume(parsed.length);

    bool hasBody = head.body != BodyFraming::none;
    bool bodyDone = !hasBody;
    if (hasBody && a.expectContinue && a.facts.http11) {
      // The client waits for a 100 Continue that never comes: the body is never read.
      a.facts.body = BodyState::unread;
    } else if (hasBody && wouldStayOpen(a.facts)) {
      // Read and drop the body so that the next request can follow it, within a bound.
      std::uint64_t limit = a.bodyLimit;
      if (head.body == BodyFraming::contentLength) {
        std::uint64_t remaining = head.contentLength;
        if (remaining >= (limit == kDrainLimit ? kDrainLimit : limit + 1)) {
          a.facts.body = BodyState::tooLarge;
        } else {
          for (;;) {
            std::uint64_t take = remaining < in.size() ? remaining : in.size();
            in.consume(static_cast<std::size_t>(take));
            remaining -= take;
            if (remaining == 0) break;
            if (!co_await c.flush(in)) co_return;
            if (co_await c.receive(in) != ReadOutcome::data) {
              a.facts.body = BodyState::failed;
              break;
            }
          }
        }
      } else {
        ChunkedBodySkipper skipper;
        std::uint64_t data = 0;
        for (;;) {
          std::size_t used = 0;
          auto status = skipper.feed({in.data(), in.size()}, used, data);
          in.consume(used);
          if (data > limit) {
            a.facts.body = BodyState::tooLarge;
            break;
          }
          if (status == ChunkedBodySkipper::Status::done) break;
          if (status == ChunkedBodySkipper::Status::malformed) {
            a.facts.body = BodyState::failed;
            break;
          }
          if (!co_await c.flush(in)) co_return;
          if (co_await c.receive(in) != ReadOutcome::data) {
            a.facts.body = BodyState::failed;
            break;
          }
        }
      }
      bodyDone = a.facts.body == BodyState::none;
    }

    ConnectionPlan plan = planConnection(a.facts);
    appendFramedReply(loop.output, loop.reply, a.facts.http11, a.facts.head, loop.date(),
                      plan.field);
    if (!plan.keepOpen) {
      if (!co_await c.flush(in)) co_return;
      // Closing with a body still coming would reset the connection under the reply.
      linger = !bodyDone && a.facts.body != BodyState::failed;
      break;
    }
    if (loop.output.size() >= EventLoop::kInputSize) {
      if (!co_await c.flush(in)) co_return;
    }
  }

  if (linger) {
    // Let the client read the reply: stop sending, then drop what it still sends for a while.
    c.shutdownSending();
    c.arm(EventLoop::DeadlineKind::linger);
    in.consume(in.size());
    while (co_await c.receive(in) == ReadOutcome::data) in.consume(in.size());
  }
}

}  // namespace

void startConnection(EventLoop& loop, int descriptor, bool ipv6, ConnectionContext context) {
  serveConnection(loop, descriptor, ipv6, context);
}

}  // namespace server
