// The protocol of one connection as a pure state machine: bytes in, bytes out and what to do
// next. It knows no socket, no loop and no clock: the loop feeds it what the socket delivered,
// how much of its output the socket took, the end of the input and the passing of its deadline,
// and after every call it says what the loop must do now. Every backend, the unit tests and the
// fuzz targets drive this same core.
//
// A connection's life, in the order of the functions that carry it out: a head is read (bounded
// by the head size limit and the header deadline), checked (intake), answered by the service or
// by the handler, the request body skipped where the connection stays open, the connection's plan
// decided, the reply framed once and sent; then the connection waits, idle, for the next request,
// or shuts down its sending side, lingers and closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/framing.hpp"
#include "server/protocol/handler_contract.hpp"
#include "server/protocol/request_head.hpp"

namespace server::protocol {

// What the core needs of the service's settings; the durations of the deadlines are the loop's.
struct ConnectionSettings {
  Handler handler;
  std::size_t headSizeLimit = kHeadSizeLimit;
};

// The deadlines a connection can ask for. Their durations are the loop's business (5 s, 30 s,
// 500 ms in the daemon).
enum class Deadline : std::uint8_t {
  none,    // nothing armed: writing, skipping a body
  header,  // reading a request head
  idle,    // waiting for the first four bytes of the next request
  linger,  // after shutting down the sending side, before the close
};

// Scratch that the connections of one loop share while one of them is being called: the reply
// under construction, the parsed head, the framing buffer and the Date text. A connection never
// keeps a pointer into it past the call it was handed to: bytes to send that were framed here
// are taken over by the connection (`sent`, `keepOutput`, `failed`) before the loop calls
// another connection. It cannot be copied, so it cannot be kept by accident either.
//
// It also lends output blocks: a connection that keeps the replies framed here for a send that
// completes later takes the framing buffer itself, and the scratch frames on in a spare one, so
// the bytes are never copied; the block comes back once the send has taken them all.
class ConnectionScratch {
 public:
  ConnectionScratch() = default;
  ConnectionScratch(const ConnectionScratch&) = delete;
  ConnectionScratch& operator=(const ConnectionScratch&) = delete;

  // The Date field's value for replies framed from now on: the IMF-fixdate text, 29 bytes. The
  // loop sets it once per round (the text changes once a second).
  void setDate(std::string_view imfDate);

 private:
  friend class Connection;
  using Block = std::unique_ptr<std::string>;
  // Blocks kept for lending, at most; and the largest kept, so that a block grown for a rare
  // long reply goes back to the allocator.
  static constexpr std::size_t kSpareBlocks = 16;
  static constexpr std::size_t kSpareCapacity = 4096;

  // Hands the framing buffer, with the bytes in it, to a connection that keeps them; framing
  // goes on in a spare block. Throws std::bad_alloc.
  Block lendOutput();
  void giveBack(Block block) noexcept;
  // Lets go of a framing buffer that has grown large.
  void trimOutput() noexcept;

  std::string output;  // framed replies, sent from here when the socket takes them at once
  std::vector<Block> spares;
  std::string host;  // a request host whose escapes had to be decoded
  RequestHead head;
  // Where a head read in this call stands; kept by the connection only when the head goes on
  // in a later call.
  HeadScan scan;
  Reply reply;
  char date[kDateLength] = {};
};

// What the loop must do once a call into the core has returned. Apply it in this order: close;
// shut down the sending side; the deadline; send; receive.
struct ConnectionStep {
  // Bytes to send now, in order. They stay valid and unchanged until the next call into the
  // core, which must be `sent` with what the socket took, `keepOutput` when it took nothing or
  // the send completes later, or `failed`, before the loop calls any other connection.
  std::string_view send;
  // Shut down the sending side now; `send` is empty then. Reading goes on (the linger).
  bool shutdownSending = false;
  // Close the socket now; `send` is empty then. Nothing but the destructor is called afterwards.
  bool close = false;
  // `send` holds the connection's last bytes: once the socket has taken them all, the next step
  // is the close, with nothing read and no shutdown before it. A backend may then hold the bytes
  // back (MSG_MORE) so that they leave in one segment with the FIN, provided it shuts down the
  // sending side itself before it closes: a close that finds unread input resets the connection
  // and drops what it still holds back, where a shutdown sends it.
  bool closeAfterSend = false;
  // Whether the connection takes input now. False while output waits for the socket: a client
  // that does not read its replies cannot make the connection hold more than the rest of one
  // reply (a few KiB for ordinary requests; about 120 KiB for the largest redirect, a head at
  // the size limit whose every byte is escaped in Location and again in the body).
  bool receive = true;
  // The deadline that must be armed from now on; none disarms. When `restartDeadline` is set it
  // starts afresh even if the same kind is armed already (a new head, a new idle wait).
  Deadline deadline = Deadline::none;
  bool restartDeadline = false;
};

class Connection {
 public:
  // Input is taken at most this much at a time: what the core holds of its input beyond the head
  // it reads is bounded by it.
  static constexpr std::size_t kReceiveSize = 4096;

  // `settings` outlives the connection. The connection starts reading its first head, under the
  // header deadline: the first step is `start()`.
  Connection(const ConnectionSettings& settings, const ConnectionContext& context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The first step: read a head, header deadline started.
  ConnectionStep start();

  // Bytes the socket delivered, at most kReceiveSize. They may live in a buffer that the backend
  // owns and reuses once this returns: the core copies what it keeps.
  ConnectionStep received(std::string_view bytes, ConnectionScratch& scratch);
  // The peer shut down its sending side.
  ConnectionStep endOfInput(ConnectionScratch& scratch);
  // The connection failed (a reset, an error of the socket, a send that failed): the step is
  // close. Bytes offered and not taken are dropped.
  ConnectionStep failed(ConnectionScratch& scratch);
  // The armed deadline passed.
  ConnectionStep deadlinePassed(ConnectionScratch& scratch);
  // The socket took `count` bytes (at least one) of the last step's `send`. What it did not take
  // the core keeps in storage of its own and offers again, unchanged, as the step's `send`. When
  // all is sent the core goes on with the input it holds, which may frame more.
  ConnectionStep sent(std::size_t count, ConnectionScratch& scratch);
  // The bytes the last step offered stay with the core, unchanged until the next `sent`, and
  // are offered again: for a send that completes later, which must not see them move, and for
  // a socket that took none of them. Framed bytes are taken over without a copy.
  ConnectionStep keepOutput(ConnectionScratch& scratch);
  // The storage the connection holds of its own now, in bytes: kept input, unsent output, a
  // reply waiting for its request body to be skipped.
  std::size_t heldBytes() const;

 private:
  enum class Phase : std::uint8_t {
    head,       // reading a request head
    idle,       // after a reply, waiting for the first four bytes of the next request
    body,       // skipping a request body while the reply waits, framed
    finishing,  // the last reply is out or going out; then the close, or the linger
    lingering,  // the sending side is shut: input is dropped until the close
    closed,
  };

  // Bytes the connection keeps between calls: input not used yet, or output the socket has not
  // taken. Storage is taken only while there is something to keep, so an idle connection holds
  // none.
  class Held {
   public:
    bool empty() const { return begin_ == end_; }
    std::size_t size() const { return end_ - begin_; }
    const char* data() const { return bytes_.get() + begin_; }
    std::string_view view() const { return {data(), size()}; }
    void append(std::string_view bytes);
    void consume(std::size_t count);
    void release();
    std::size_t capacity() const { return capacity_; }

   private:
    std::unique_ptr<char[]> bytes_;
    std::uint32_t begin_ = 0;
    std::uint32_t end_ = 0;
    std::uint32_t capacity_ = 0;
  };

  struct BodySkip;
  struct Answer;
  class Input;
  enum class Event : std::uint8_t;

  ConnectionStep dispatch(Event event, std::string_view bytes, ConnectionScratch& scratch);
  ConnectionStep advance(Input& input, ConnectionScratch& scratch);
  bool awaitNextRequest(Input& input);
  bool readHead(Input& input, ConnectionScratch& scratch);
  Answer intake(const RequestHead& head, ConnectionScratch& scratch);
  void callHandler(const RequestHead& head, ConnectionScratch& scratch);
  bool startBodySkip(const RequestHead& head, Answer& answer, Input& input,
                     ConnectionScratch& scratch);
  bool skipBody(Input& input, ConnectionScratch& scratch);
  void frame(const Answer& answer, const Input& input, ConnectionScratch& scratch);
  ConnectionField endReply(const Answer& answer, const Input& input);
  void finish(bool linger);
  void refuse(Refusal refusal, ConnectionScratch& scratch);
  ConnectionStep waitForInput();
  ConnectionStep sendOutput(ConnectionScratch& scratch);
  ConnectionStep afterOutput();
  // The close, with everything held let go.
  ConnectionStep closeNow();
  // The socket took `count` bytes of what was offered; the rest stays with the connection.
  void tookOutput(std::size_t count, ConnectionScratch& scratch);
  // Keeps `rest` as the output, in storage of its own size.
  void keepCopy(std::string_view rest);
  void arm(Deadline deadline);

  const ConnectionSettings& settings_;
  ConnectionContext context_;
  Held input_;
  // Output the socket has not taken yet, from outputAt_ on, in a block lent by the scratch or
  // one of its own size; none once it is out.
  std::unique_ptr<std::string> output_;
  std::uint32_t outputAt_ = 0;
  std::unique_ptr<BodySkip> skip_;
  // Where a head that spans calls stands, from the first call that left it unfinished after a
  // whole line: storage only for a client that dribbles, none for an idle connection.
  std::unique_ptr<HeadScan> scan_;
  Phase phase_ = Phase::head;
  Deadline deadline_ = Deadline::header;
  bool restartDeadline_ = true;
  bool inputEnded_ = false;
  bool afterPost_ = false;
  bool lingerAfter_ = false;
  // The last step offered bytes of the scratch's output, not yet taken over.
  bool offeredScratch_ = false;
};

}  // namespace server::protocol
