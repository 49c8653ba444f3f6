// The protocol of one connection, over any transport: read a head, check it, answer it, frame
// the reply, and keep the connection or close it.
//
// An idle connection holds no buffer. It reads into its loop's shared input buffer and writes
// its replies into the loop's shared output buffer; only what is left over when it has to wait
// (an unfinished head, an unsent reply) is copied into storage of its own, and freed again when
// it runs. The coroutine's frame is what a connection costs, so everything that is needed only
// while it runs lives in the loop, and what a rare path needs (a request body to skip) is
// allocated on that path alone.
//
// A Transport is moved into the connection and offers non-blocking byte I/O plus readiness:
//   ssize_t receive(char*, size_t), ssize_t send(const char*, size_t)  (-1 with errno as recv/send)
//   void asyncWait(bool forWriting, void (*ready)(void*, const asio::error_code&), void* arg)
//     (calls ready(arg, ec) on the loop once the socket is ready, or with an error)
//   bool endSeen()  (the peer's end of the stream, a reset or an error has been reported: a
//     short read no longer proves the socket drained)
//   bool readableAtStart()  (whether to read before the first wait)
//   void cancel(), void shutdownSending()
// The socket transport is the real one; tests and fuzzing drive a connection from memory.
#pragma once

#include <cerrno>
#include <coroutine>
#include <cstring>
#include <memory>

#include "server/event_loop.hpp"
#include "server/request_body.hpp"
#include "server/task.hpp"

namespace server {
namespace connection_detail {

// Bodies that nobody reads are skipped up to these sizes before the connection is given up.
constexpr std::uint64_t kDrainLimit = 262144;
constexpr std::uint64_t kOptionsBodyLimit = 4096;

// The bytes received and not yet used, [begin, end) of the loop's input buffer.
struct Input {
  char* base;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  char* data() const { return base + begin; }
  std::size_t size() const { return end - begin; }
  void consume(std::size_t n) {
    begin += static_cast<std::uint32_t>(n);
    if (begin == end) begin = end = 0;
  }
};

enum class ReadOutcome : std::uint8_t { data, eof, timeout, failed };

// A request body being skipped while the reply to its request waits.
struct BodySkip {
  BodyFraming framing;
  std::uint64_t remaining = 0;  // declared bytes still to come
  std::uint64_t limit = 0;      // chunk data beyond this is too much
  std::uint64_t data = 0;
  ChunkedBodySkipper chunks;
  // The reply framed without its Connection field, and where that field goes.
  std::string reply;
  std::size_t connectionAt = 0;

  enum class Step : std::uint8_t { needMore, done, tooLarge, malformed };

  // Uses what the input holds of the body.
  Step advance(Input& in) {
    if (framing == BodyFraming::contentLength) {
      std::uint64_t take = remaining < in.size() ? remaining : in.size();
      in.consume(static_cast<std::size_t>(take));
      remaining -= take;
      return remaining == 0 ? Step::done : Step::needMore;
    }
    std::size_t used = 0;
    auto status = chunks.feed({in.data(), in.size()}, used, data);
    in.consume(used);
    if (data > limit) return Step::tooLarge;
    if (status == ChunkedBodySkipper::Status::done) return Step::done;
    if (status == ChunkedBodySkipper::Status::malformed) return Step::malformed;
    return Step::needMore;
  }
};

template <typename Transport>
class Connection : private Deadline {
 public:
  Connection(EventLoop& loop, Transport&& transport, const ConnectionContext& context)
      : loop_(loop),
        transport_(std::move(transport)),
        context_(context),
        in_{loop.input.get()},
        maybeReadable_(transport_.readableAtStart()) {
    expire = [](Deadline& deadline) {
      auto& self = static_cast<Connection&>(deadline);
      self.timedOut_ = true;
      self.transport_.cancel();
    };
  }
  ~Connection() { EventLoop::disarm(*this); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ConnectionContext& context() const { return context_; }
  void arm(EventLoop::DeadlineKind kind) {
    timedOut_ = false;
    armedKind_ = kind;
    armed_ = true;
    loop_.arm(*this, kind);
  }
  void disarm() {
    armed_ = false;
    EventLoop::disarm(*this);
  }

  Input& input() { return in_; }

  // co_await more(): sends what the loop's output buffer holds, then waits for and reads more
  // input. co_await flush() only sends; its outcome is data, or failed. The state of the one
  // wait a connection can have lives here, so that the awaiter at each co_await is a pointer.
  struct Wait {
    Connection& c;
    bool await_ready() { return c.readyAtOnce(); }
    void await_suspend(std::coroutine_handle<> h) {
      c.waiter_ = h;
      c.stash();
      c.waitReady();
    }
    ReadOutcome await_resume() const { return c.outcome_; }
  };
  Wait more() {
    receive_ = true;
    outcome_ = ReadOutcome::data;
    return Wait{*this};
  }
  Wait flush() {
    receive_ = false;
    outcome_ = ReadOutcome::data;
    return Wait{*this};
  }

  void shutdownSending() { transport_.shutdownSending(); }

 private:
  bool readyAtOnce() {
    if (!sendOutput()) {
      outcome_ = ReadOutcome::failed;
      return true;
    }
    if (pending_) {
      // Writing a reply has no time limit: a deadline starts afresh once the reply is out.
      if (armed_) EventLoop::disarm(*this);
      return false;
    }
    if (!receive_) return true;
    if (timedOut_) {
      outcome_ = ReadOutcome::timeout;
      return true;
    }
    // Once a read found the socket drained, the next bytes (or its end) come with a readiness
    // event, so asking the kernel first would only cost another EAGAIN.
    return maybeReadable_ && readOnce();
  }

  void waitReady() {
    writing_ = pending_ != nullptr;
    transport_.asyncWait(writing_, &Connection::ready, this);
  }

  static void ready(void* self, const asio::error_code& ec) {
    static_cast<Connection*>(self)->completed(ec);
  }

  void completed(const asio::error_code& ec) {
    if (writing_) {
      // Readiness for reading may have been reported while this waited for writing.
      maybeReadable_ = true;
      if (ec || !sendPending()) {
        outcome_ = ReadOutcome::failed;
      } else if (pending_) {
        waitReady();
        return;
      } else if (receive_) {
        if (armed_) arm(armedKind_);
        unstash();
        if (!readOnce()) {
          stash();
          waitReady();
          return;
        }
        waiter_.resume();
        return;
      }
      unstash();
      waiter_.resume();
      return;
    }
    unstash();
    if (timedOut_) {
      outcome_ = ReadOutcome::timeout;
    } else if (ec) {
      outcome_ = ReadOutcome::failed;
    } else if (!readOnce()) {
      stash();
      waitReady();
      return;
    }
    waiter_.resume();
  }

  // One recv into the free space after the input. True when it settled the outcome.
  bool readOnce() {
    Input& in = in_;
    ReadOutcome& outcome = outcome_;
    if (in.end == EventLoop::kInputSize && in.begin > 0) {
      std::memmove(in.base, in.data(), in.size());
      in.end -= in.begin;
      in.begin = 0;
    }
    std::size_t space = EventLoop::kInputSize - in.end;
    if (space == 0) {
      // The callers bound what they keep far below the buffer's size; never spin on a full one.
      outcome = ReadOutcome::failed;
      return true;
    }
    for (;;) {
      ssize_t n = transport_.receive(in.base + in.end, space);
      if (n > 0) {
        in.end += static_cast<std::uint32_t>(n);
        // A read that got less than it asked for took all there was: bytes that come later raise
        // an event of their own. An end of the stream or a reset that came with these bytes
        // raises none, so once the transport has seen one, only EAGAIN or the end says so.
        maybeReadable_ = static_cast<std::size_t>(n) == space || transport_.endSeen();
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

  // Sends as much as the socket takes. False when the connection failed.
  bool sendSome(const char* data, std::size_t size, std::size_t& sent) {
    sent = 0;
    while (sent < size) {
      ssize_t n = transport_.send(data + sent, size - sent);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
  }

  // Sends the loop's output; what the socket does not take becomes this connection's own.
  bool sendOutput() {
    std::string& out = loop_.output;
    if (out.empty()) return true;
    std::size_t sent = 0;
    bool ok = sendSome(out.data(), out.size(), sent);
    if (ok && sent < out.size()) {
      pendingSize_ = static_cast<std::uint32_t>(out.size() - sent);
      pending_.reset(new char[pendingSize_]);
      std::memcpy(pending_.get(), out.data() + sent, pendingSize_);
    }
    out.clear();
    return ok;
  }

  bool sendPending() {
    std::size_t sent = 0;
    if (!sendSome(pending_.get(), pendingSize_, sent)) return false;
    if (sent == pendingSize_) {
      pending_.reset();
      pendingSize_ = 0;
    } else {
      std::memmove(pending_.get(), pending_.get() + sent, pendingSize_ - sent);
      pendingSize_ -= static_cast<std::uint32_t>(sent);
    }
    return true;
  }

  // Other connections of the loop use its input buffer while this one waits.
  void stash() {
    Input& in = in_;
    carrySize_ = static_cast<std::uint32_t>(in.size());
    if (carrySize_ > 0) {
      carry_.reset(new char[carrySize_]);
      std::memcpy(carry_.get(), in.data(), carrySize_);
    }
    in.begin = in.end = 0;
  }
  void unstash() {
    Input& in = in_;
    in.base = loop_.input.get();
    if (carrySize_ > 0) std::memcpy(in.base, carry_.get(), carrySize_);
    in.begin = 0;
    in.end = carrySize_;
    carry_.reset();
    carrySize_ = 0;
  }

  EventLoop& loop_;
  Transport transport_;
  ConnectionContext context_;
  Input in_;
  std::coroutine_handle<> waiter_;
  std::unique_ptr<char[]> carry_;
  std::unique_ptr<char[]> pending_;
  std::uint32_t carrySize_ = 0;
  std::uint32_t pendingSize_ = 0;
  ReadOutcome outcome_ = ReadOutcome::data;
  bool receive_ = true;
  bool writing_ = false;
  bool maybeReadable_;
  bool timedOut_ = false;
  bool armed_ = false;
  EventLoop::DeadlineKind armedKind_ = EventLoop::DeadlineKind::header;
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

// What answering a request decided about the connection.
struct Answer {
  ConnectionFacts facts;
  bool expectContinue = false;
  bool optionsAsterisk = false;
};

// Answers a request that the service answers itself or hands to its handler, into the loop's
// reply. Nothing here waits.
Answer answer(EventLoop& loop, const RequestHead& head, const ConnectionContext& context) {
  Answer a;
  a.facts.http11 = head.atLeast11();
  a.facts.closeToken = head.connectionClose;
  a.facts.keepAliveToken = head.connectionKeepAlive;
  a.facts.head = head.method == "HEAD";
  // The HTTP/2 preface is answered once; what follows it is no HTTP/1 request.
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
    a.optionsAsterisk = true;
  } else {
    Request request{head.method, head.target, requestHost(head, loop.scratch), context};
    loop.settings().handler(reply, request);
    if (!reply.statusWritten()) reply.writeStatus(200, "OK");
  }
  a.facts.bodyBuffered = reply.body().size() <= kBodyBufferSize;
  return a;
}

void appendConnectionField(std::string& out, std::size_t at, ConnectionField field) {
  if (field == ConnectionField::none) return;
  out.insert(
      at, field == ConnectionField::close ? "Connection: close\r\n" : "Connection: keep-alive\r\n");
}

template <typename Transport>
Task serveConnection(EventLoop& loop, Transport&& transport, const ConnectionContext& context) {
  Connection<Transport> c(loop, std::move(transport), context);
  Input& in = c.input();
  const ServiceSettings& settings = loop.settings();
  bool first = true;
  bool afterPost = false;
  bool linger = false;

  for (;;) {
    if (!first) {
      // Idle: up to the idle time-out for the first four bytes of the next request.
      if (in.size() < 4) {
        c.arm(EventLoop::DeadlineKind::idle);
        while (in.size() < 4) {
          if (co_await c.more() != ReadOutcome::data) co_return;
        }
        c.disarm();
      }
      // Old clients send a CR LF after a POST body.
      if (afterPost) {
        std::size_t skip = 0;
        while (skip < 4 && (in.data()[skip] == '\r' || in.data()[skip] == '\n')) ++skip;
        in.consume(skip);
      }
    }
    first = false;

    // The header read time-out runs from here; it is armed only when the head has to be waited
    // for, since nothing passes between here and the first wait.
    bool headArmed = false;
    HeadScan scan;
    HeadResult parsed;
    for (;;) {
      parsed = parseRequestHead({in.data(), in.size()}, scan, loop.head, settings.headSizeLimit);
      if (parsed.status != HeadStatus::incomplete) break;
      if (!headArmed) {
        c.arm(EventLoop::DeadlineKind::header);
        headArmed = true;
      }
      ReadOutcome r = co_await c.more();
      if (r == ReadOutcome::eof && in.size() > 0) {
        parsed = {HeadStatus::refused, Refusal::badRequest, 0};
        break;
      }
      if (r != ReadOutcome::data) co_return;
    }
    if (headArmed) c.disarm();

    if (parsed.status == HeadStatus::refused) {
      loop.output.append(rawReply(parsed.refusal));
      linger = parsed.refusal == Refusal::headTooLarge;
      break;
    }

    // The head stays valid only until the next wait: take what is needed past it.
    const RequestHead& head = loop.head;
    afterPost = head.method == "POST";
    Answer a = answer(loop, head, c.context());
    BodyFraming framing = head.body;
    std::uint64_t declared = head.contentLength;
    in.consume(parsed.length);

    bool bodyLeft = framing != BodyFraming::none;
    if (bodyLeft && a.expectContinue && a.facts.http11) {
      // The client waits for a 100 Continue that never comes: the body is never read.
      a.facts.body = BodyState::unread;
    } else if (bodyLeft && wouldStayOpen(a.facts)) {
      // Read and drop the body so that the next request can follow it, within a bound.
      std::uint64_t limit = a.optionsAsterisk ? kOptionsBodyLimit : kDrainLimit - 1;
      if (framing == BodyFraming::contentLength && declared > limit) {
        a.facts.body = BodyState::tooLarge;
      } else {
        auto skip = std::make_unique<BodySkip>();
        skip->framing = framing;
        skip->remaining = declared;
        skip->limit = a.optionsAsterisk ? kOptionsBodyLimit : kDrainLimit;
        BodySkip::Step step = skip->advance(in);
        if (step == BodySkip::Step::needMore) {
          // The reply waits, framed, while the rest of the body comes; other connections of the
          // loop use its reply and output meanwhile.
          std::size_t start = loop.output.size();
          skip->connectionAt = appendFramedReply(loop.output, loop.reply, a.facts.http11,
                                                 a.facts.head, loop.date(), ConnectionField::none) -
                               start;
          skip->reply.assign(loop.output, start);
          loop.output.resize(start);
          while (step == BodySkip::Step::needMore) {
            if (co_await c.more() != ReadOutcome::data) {
              step = BodySkip::Step::malformed;
              break;
            }
            step = skip->advance(in);
          }
        }
        if (step == BodySkip::Step::tooLarge) a.facts.body = BodyState::tooLarge;
        if (step == BodySkip::Step::malformed) a.facts.body = BodyState::failed;
        bodyLeft = step == BodySkip::Step::tooLarge;
        if (!skip->reply.empty()) {
          ConnectionPlan plan = planConnection(a.facts);
          appendConnectionField(skip->reply, skip->connectionAt, plan.field);
          loop.output.append(skip->reply);
          if (!plan.keepOpen) {
            linger = bodyLeft;
            break;
          }
          continue;
        }
      }
    }

    ConnectionPlan plan = planConnection(a.facts);
    appendFramedReply(loop.output, loop.reply, a.facts.http11, a.facts.head, loop.date(),
                      plan.field);
    if (!plan.keepOpen) {
      // Closing with a body still coming would reset the connection under the reply.
      linger = bodyLeft && a.facts.body != BodyState::failed;
      break;
    }
    if (loop.output.size() >= EventLoop::kInputSize) {
      if (co_await c.flush() != ReadOutcome::data) co_return;
    }
  }

  if (co_await c.flush() != ReadOutcome::data) co_return;
  if (linger) {
    // Let the client read the reply: stop sending, then drop what it still sends for a while.
    c.shutdownSending();
    c.arm(EventLoop::DeadlineKind::linger);
    in.consume(in.size());
    while (co_await c.more() == ReadOutcome::data) in.consume(in.size());
  }
}

}  // namespace connection_detail

// Serves one connection on `loop` until it closes; the coroutine frees itself at the end. Runs on
// the loop's thread; `transport` is moved from and `context` copied before the first wait, so
// the coroutine keeps no copy of its arguments.
template <typename Transport>
void serveConnection(EventLoop& loop, Transport&& transport, const ConnectionContext& context) {
  connection_detail::serveConnection(loop, std::move(transport), context);
}

}  // namespace server
