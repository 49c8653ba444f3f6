// The protocol core of one connection.
//
// Phase x event -> next phase. received, endOfInput, deadlinePassed and sent go through one
// dispatcher: first what holds in every phase, then one switch on the phase. In every phase:
// once closed, input and its end only repeat the close; while output waits for the socket, an
// event only offers it again (received bytes are kept for after it, or dropped once no further
// request is read), and only the `sent` that takes the last of it goes on to the table.
//
//   phase      received, endOfInput, sent                        deadlinePassed
//   head       a complete head is answered: idle, body or        closed
//              finishing; part of one and the end: finishing
//              (a 400); nothing and the end: closed
//   idle       four bytes: head, as above; the end: closed       closed
//   body       the body's end: idle or finishing                 body
//   finishing  lingering if the close lingers, else closed       finishing
//   lingering  endOfInput: closed; else lingering                closed
//   closed     closed                                            closed
//
// start() leads to head, under the header deadline; failed() to closed, from any phase.
#include "server/protocol/connection.hpp"

#include <algorithm>
#include <cstring>

#include "server/protocol/request_body.hpp"

namespace server::protocol {
namespace {

// Bodies that nobody reads are skipped up to these sizes before the connection is given up.
constexpr std::uint64_t kDrainLimit = 262144;
constexpr std::uint64_t kOptionsBodyLimit = 4096;

// Replies framed ahead of the socket: pipelined heads are answered until this much waits to be
// sent, so that a client that never reads makes the connection frame no further.
constexpr std::size_t kOutputBatch = 2048;

// The smallest storage a connection takes for bytes it keeps; it doubles as they grow.
constexpr std::uint32_t kHeldMinimum = 512;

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

ConnectionStep closeStep() {
  ConnectionStep step;
  step.close = true;
  return step;
}

}  // namespace

void ConnectionScratch::setDate(std::string_view imfDate) {
  std::memcpy(date, imfDate.data(), std::min(imfDate.size(), kDateLength));
}

ConnectionScratch::Block ConnectionScratch::lendOutput() {
  Block spare;
  if (spares.empty()) {
    spare = std::make_unique<std::string>();
  } else {
    spare = std::move(spares.back());
    spares.pop_back();
  }
  // The block takes the bytes with their storage; framing goes on in the spare's.
  std::swap(*spare, output);
  return spare;
}

void ConnectionScratch::trimOutput() noexcept {
  // A buffer grown for a batch of replies frames single ones from a smaller one again, so that
  // it can be lent once more.
  if (output.capacity() > kSpareCapacity / 4) std::string().swap(output);
}

void ConnectionScratch::giveBack(Block block) noexcept {
  if (block->capacity() > kSpareCapacity || spares.size() >= kSpareBlocks) return;
  block->clear();
  try {
    spares.push_back(std::move(block));
  } catch (...) {
    // No room to keep it: it goes back to the allocator instead.
  }
}

// ---- Bytes kept between calls ----

void Connection::Held::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::size_t needed = size() + bytes.size();
  if (needed > capacity_) {
    // What is taken over once (a rest of input or of output) gets what it needs; storage that
    // grows (a head that dribbles in) grows by a step at least, so that a slow client costs few
    // copies and nothing is held far beyond its size.
    auto capacity =
        static_cast<std::uint32_t>(std::max(needed, capacity_ + std::size_t{kHeldMinimum}));
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (!empty()) std::memcpy(grown.get(), data(), size());
    bytes_ = std::move(grown);
    capacity_ = capacity;
    end_ = end_ - begin_;
    begin_ = 0;
  } else if (end_ + bytes.size() > capacity_) {
    std::memmove(bytes_.get(), data(), size());
    end_ -= begin_;
    begin_ = 0;
  }
  std::memcpy(bytes_.get() + end_, bytes.data(), bytes.size());
  end_ += static_cast<std::uint32_t>(bytes.size());
}

void Connection::Held::consume(std::size_t count) {
  begin_ += static_cast<std::uint32_t>(count);
  if (begin_ == end_) release();
}

void Connection::Held::release() {
  bytes_.reset();
  begin_ = end_ = capacity_ = 0;
}

// The input of one call: the bytes the connection held, with the fresh ones after them, or the
// fresh bytes alone when nothing was held, so that a request that arrives whole is used where
// the backend put it. What is left when the call ends is kept.
class Connection::Input {
 public:
  Input(Held& held, std::string_view fresh) : held_(held) {
    if (held_.empty()) {
      rest_ = fresh;
    } else {
      held_.append(fresh);
      rest_ = held_.view();
      fromHeld_ = true;
    }
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (fromHeld_) {
      held_.consume(held_.size() - rest_.size());
    } else {
      held_.append(rest_);
    }
  }

  std::string_view view() const { return rest_; }
  std::size_t size() const { return rest_.size(); }
  bool empty() const { return rest_.empty(); }
  char operator[](std::size_t at) const { return rest_[at]; }
  void consume(std::size_t count) { rest_.remove_prefix(count); }
  void drop() { rest_ = {}; }

 private:
  Held& held_;
  std::string_view rest_;
  bool fromHeld_ = false;
};

// What answering a request decided about the connection.
struct Connection::Answer {
  ConnectionFacts facts;
  bool expectContinue = false;
  bool optionsAsterisk = false;
  // A body is left unread when the connection closes: the close lingers, so that the client
  // reads its reply instead of a reset.
  bool bodyLeft = false;
};

// A request body being skipped while the reply to its request waits, framed without its
// Connection field, which only the end of the body decides.
struct Connection::BodySkip {
  BodyFraming framing = BodyFraming::none;
  std::uint64_t remaining = 0;  // declared bytes still to come
  // Chunk data beyond this is too much, and so is overhead beyond it (size lines, extensions,
  // the CR LF after each chunk, trailer lines): each of those lines is bounded, but not their
  // number, and a body of nothing else would otherwise be read for ever.
  std::uint64_t limit = 0;
  std::uint64_t data = 0;
  std::uint64_t overhead = 0;
  ChunkedBodySkipper chunks;
  Answer answer;
  std::string reply;
  FramedFields at;  // in `reply`

  enum class Step : std::uint8_t { needMore, done, tooLarge, malformed };

  Step advance(Input& in) {
    if (framing == BodyFraming::contentLength) {
      std::uint64_t take = std::min<std::uint64_t>(remaining, in.size());
      in.consume(static_cast<std::size_t>(take));
      remaining -= take;
      return remaining == 0 ? Step::done : Step::needMore;
    }
    std::size_t used = 0;
    std::uint64_t dataBefore = data;
    auto status = chunks.feed(in.view(), used, data);
    in.consume(used);
    overhead += used - (data - dataBefore);
    if (data > limit || overhead > limit) return Step::tooLarge;
    switch (status) {
      case ChunkedBodySkipper::Status::done:
        return Step::done;
      case ChunkedBodySkipper::Status::malformed:
        return Step::malformed;
      case ChunkedBodySkipper::Status::tooLarge:
        return Step::tooLarge;
      case ChunkedBodySkipper::Status::needMore:
        break;
    }
    return Step::needMore;
  }

  // What the body's end, or the input's, says of it in the reply. A body cut short by the end of
  // the input failed, as a malformed one did; only one too large to read on is left unread.
  static void settle(Step step, Answer& answer) {
    answer.bodyLeft = step == Step::tooLarge;
    if (step == Step::tooLarge) {
      answer.facts.body = BodyState::tooLarge;
    } else if (step != Step::done) {
      answer.facts.body = BodyState::failed;
    }
  }
};

Connection::Connection(const ConnectionSettings& settings, const ConnectionContext& context)
    : settings_(settings), context_(context) {}

Connection::~Connection() = default;

std::size_t Connection::heldBytes() const {
  std::size_t held = input_.capacity();
  if (output_) held += sizeof(std::string) + output_->capacity();
  if (scan_) held += sizeof(HeadScan);
  if (skip_) held += sizeof(BodySkip) + skip_->reply.capacity();
  return held;
}

// ---- Events ----

ConnectionStep Connection::start() {
  arm(Deadline::header);
  return waitForInput();
}

// Every event but the first and a failure goes through dispatch(); those two hold in every phase
// alike and test nothing.
enum class Connection::Event : std::uint8_t { received, endOfInput, deadlinePassed, sent };

ConnectionStep Connection::received(std::string_view bytes, ConnectionScratch& scratch) {
  return dispatch(Event::received, bytes, scratch);
}

ConnectionStep Connection::endOfInput(ConnectionScratch& scratch) {
  return dispatch(Event::endOfInput, {}, scratch);
}

ConnectionStep Connection::failed(ConnectionScratch& scratch) {
  if (offeredScratch_) {
    offeredScratch_ = false;
    scratch.output.clear();
  }
  return closeNow();
}

ConnectionStep Connection::closeNow() {
  phase_ = Phase::closed;
  input_.release();
  output_.reset();
  outputAt_ = 0;
  return closeStep();
}

ConnectionStep Connection::deadlinePassed(ConnectionScratch& scratch) {
  return dispatch(Event::deadlinePassed, {}, scratch);
}

ConnectionStep Connection::sent(std::size_t count, ConnectionScratch& scratch) {
  tookOutput(count, scratch);
  return dispatch(Event::sent, {}, scratch);
}

ConnectionStep Connection::keepOutput(ConnectionScratch& scratch) {
  tookOutput(0, scratch);
  return dispatch(Event::sent, {}, scratch);
}

void Connection::tookOutput(std::size_t count, ConnectionScratch& scratch) {
  if (offeredScratch_) {
    offeredScratch_ = false;
    std::size_t rest = scratch.output.size() - count;
    if (rest == 0) {
      scratch.output.clear();
    } else if (count == 0 && scratch.output.capacity() <= rest + kHeldMinimum) {
      // The replies of a backend whose sends complete later: the framing buffer itself is lent,
      // as long as it is not much larger than they are, since a send to a client that stops
      // reading keeps it for as long as the client does.
      output_ = scratch.lendOutput();
      outputAt_ = 0;
    } else {
      // A socket that took part, or a buffer grown beyond the replies in it (a batch of
      // pipelined ones before): the rest, in storage of its own size, is what a client that
      // stops reading makes the connection hold.
      keepCopy(std::string_view(scratch.output).substr(count));
      scratch.output.clear();
      scratch.trimOutput();
    }
    return;
  }
  if (!output_) return;
  outputAt_ += static_cast<std::uint32_t>(count);
  std::size_t rest = output_->size() - outputAt_;
  if (rest == 0) {
    scratch.giveBack(std::move(output_));
    outputAt_ = 0;
  } else if (count != 0 && output_->capacity() > 2 * rest + kHeldMinimum) {
    // Part of a lent block went: what is left moves to storage of its own size, and the block
    // goes back to be lent again.
    std::unique_ptr<std::string> lent = std::move(output_);
    keepCopy(std::string_view(*lent).substr(outputAt_));
    scratch.giveBack(std::move(lent));
  }
}

void Connection::keepCopy(std::string_view rest) {
  output_ = std::make_unique<std::string>(rest);
  outputAt_ = 0;
}

// What every event means in every phase first, then what it means in the phase at hand. `bytes`
// are those of a received() call, empty for the other events.
ConnectionStep Connection::dispatch(Event event, std::string_view bytes,
                                    ConnectionScratch& scratch) {
  if (event == Event::endOfInput) inputEnded_ = true;
  // The close is final. It was decided at the end of the input (or on a failure, after which
  // nothing is called), so whatever the input side still reports repeats it; the socket and the
  // clock still carry out replies framed before it, to requests pipelined ahead of that end.
  if (phase_ == Phase::closed && (event == Event::received || event == Event::endOfInput)) {
    return closeStep();
  }
  if (output_) {
    // A backend may deliver what was already under way when the connection stopped reading: it
    // is kept for after the output, or dropped once no further request is read. Writing has no
    // time limit, so a deadline that passes meanwhile only offers the output again.
    if (event == Event::received) {
      if (phase_ == Phase::finishing || phase_ == Phase::lingering) {
        input_.release();
      } else {
        input_.append(bytes);
      }
    }
    return sendOutput(scratch);
  }
  switch (phase_) {
    case Phase::head:
    case Phase::idle:
    case Phase::body: {
      // A head that took too long, or a connection idle for too long: closed without a reply.
      // No deadline is armed while a body is skipped: one that passes all the same changes
      // nothing.
      if (event == Event::deadlinePassed)
        return phase_ == Phase::body ? waitForInput() : closeNow();
      Input input(input_, bytes);
      return advance(input, scratch);
    }
    case Phase::finishing:
      // The last output is out: the close, or the linger first (not once the input ended).
      // Input that still comes is dropped. No deadline is armed while the output goes out.
      if (event == Event::deadlinePassed) return waitForInput();
      return afterOutput();
    case Phase::lingering:
      // What the client still sends is dropped; the end of its input, or of the linger, closes.
      if (event == Event::received || event == Event::sent) return waitForInput();
      return closeNow();
    case Phase::closed:
      break;
  }
  return closeNow();
}

// ---- A connection's life ----

// Runs the connection on what it holds until it must wait for input or for the socket.
ConnectionStep Connection::advance(Input& input, ConnectionScratch& scratch) {
  for (bool progressed = true; progressed;) {
    switch (phase_) {
      case Phase::idle:
        progressed = scratch.output.size() < kOutputBatch && awaitNextRequest(input);
        break;
      case Phase::head:
        progressed = scratch.output.size() < kOutputBatch && readHead(input, scratch);
        break;
      case Phase::body:
        progressed = skipBody(input, scratch);
        break;
      case Phase::finishing:
      case Phase::lingering:
      case Phase::closed:
        input.drop();
        progressed = false;
        break;
    }
  }
  if (!scratch.output.empty()) return sendOutput(scratch);
  if (phase_ == Phase::finishing) return afterOutput();
  if (phase_ == Phase::closed) return closeNow();
  return waitForInput();
}

// Idle: the next request begins once its first four bytes are in. False while they are not.
bool Connection::awaitNextRequest(Input& input) {
  if (input.size() < 4) {
    // The client ended the connection between requests, or within the first bytes of one.
    if (inputEnded_) phase_ = Phase::closed;
    return inputEnded_;
  }
  // Old clients send a CR LF after a POST body.
  if (afterPost_) {
    std::size_t skip = 0;
    while (skip < 4 && (input[skip] == '\r' || input[skip] == '\n')) ++skip;
    input.consume(skip);
  }
  phase_ = Phase::head;
  arm(Deadline::header);
  return true;
}

// A head, checked as its lines come in; once it is complete it is answered. False while more
// of it is needed.
bool Connection::readHead(Input& input, ConnectionScratch& scratch) {
  HeadScan* scan = scan_.get();
  if (scan == nullptr) {
    scratch.scan = HeadScan{};
    scan = &scratch.scan;
  }
  HeadResult parsed = parseRequestHead(input.view(), *scan, scratch.head, settings_.headSizeLimit);
  if (parsed.status == HeadStatus::incomplete) {
    if (!inputEnded_) {
      // What the lines examined so far told is kept for the call that brings the rest; a head
      // with no whole line yet is simply examined again then.
      if (!scan_ && scan->lines > 0) scan_ = std::make_unique<HeadScan>(*scan);
      return false;
    }
    scan_.reset();
    // Part of a head and then the end: a malformed request. Nothing at all: just the close.
    if (input.empty()) {
      phase_ = Phase::closed;
    } else {
      refuse(Refusal::badRequest, scratch);
    }
    return true;
  }
  scan_.reset();
  if (parsed.status == HeadStatus::refused) {
    refuse(parsed.refusal, scratch);
    return true;
  }
  // The head's views point into the input, which stays in place until the call returns; the
  // handler runs now, and only counts are taken past the head.
  const RequestHead& head = scratch.head;
  afterPost_ = head.method == "POST";
  Answer answer = intake(head, scratch);
  input.consume(parsed.length);
  if (startBodySkip(head, answer, input, scratch)) return true;
  frame(answer, input, scratch);
  return true;
}

// Answers a request that the service answers itself, or hands it to the handler.
Connection::Answer Connection::intake(const RequestHead& head, ConnectionScratch& scratch) {
  Answer a;
  a.facts.http11 = head.atLeast11();
  a.facts.closeToken = head.connectionClose;
  a.facts.keepAliveToken = head.connectionKeepAlive;
  a.facts.head = head.method == "HEAD";
  // The HTTP/2 preface is answered once; what follows it is no HTTP/1 request.
  a.facts.mustClose = head.http2Preface;

  Reply& reply = scratch.reply;
  reply.clear();
  if (head.hasExpect && !head.expect.empty()) {
    if (!listHasToken(head.expect, "100-continue")) {
      writeServiceReply(reply, ServiceReply::expectationFailed);
      a.facts.mustClose = true;
      return a;
    }
    a.expectContinue = true;
  }
  if (head.method == "OPTIONS" && head.target.form == TargetForm::asterisk) {
    writeServiceReply(reply, ServiceReply::optionsAsterisk);
    a.optionsAsterisk = true;
  } else {
    callHandler(head, scratch);
  }
  a.facts.bodyBuffered = reply.body().size() <= kBodyBufferSize;
  return a;
}

void Connection::callHandler(const RequestHead& head, ConnectionScratch& scratch) {
  Request request{head.method, head.target, requestHost(head, scratch.host), context_};
  settings_.handler(scratch.reply, request);
  if (!scratch.reply.statusWritten()) scratch.reply.writeStatus(200, "OK");
}

// Decides what happens to the request's body. True when it is being skipped and the reply waits
// for its end (the connection is then in the body phase).
bool Connection::startBodySkip(const RequestHead& head, Answer& answer, Input& input,
                               ConnectionScratch& scratch) {
  if (head.body == BodyFraming::none) return false;
  answer.bodyLeft = true;
  if (answer.expectContinue && answer.facts.http11) {
    // The client waits for a 100 Continue that never comes: the body is never read.
    answer.facts.body = BodyState::unread;
    return false;
  }
  if (!wouldStayOpen(answer.facts)) return false;
  // Read and drop the body so that the next request can follow it, within a bound.
  std::uint64_t limit = answer.optionsAsterisk ? kOptionsBodyLimit : kDrainLimit - 1;
  if (head.body == BodyFraming::contentLength && head.contentLength > limit) {
    answer.facts.body = BodyState::tooLarge;
    return false;
  }
  auto skip = std::make_unique<BodySkip>();
  skip->framing = head.body;
  skip->remaining = head.contentLength;
  skip->limit = answer.optionsAsterisk ? kOptionsBodyLimit : kDrainLimit;
  BodySkip::Step step = skip->advance(input);
  if (step == BodySkip::Step::needMore && !inputEnded_) {
    // The reply waits, framed, while the rest of the body comes: the scratch serves other
    // connections meanwhile.
    skip->answer = answer;
    std::size_t start = scratch.output.size();
    skip->at =
        appendFramedReply(scratch.output, scratch.reply, answer.facts.http11, answer.facts.head,
                          {scratch.date, kDateLength}, ConnectionField::none);
    skip->at.date -= start;
    skip->at.connection -= start;
    skip->reply.assign(scratch.output, start);
    scratch.output.resize(start);
    skip_ = std::move(skip);
    phase_ = Phase::body;
    arm(Deadline::none);
    return true;
  }
  BodySkip::settle(step, answer);
  return false;
}

// The body phase: drops what arrives of the body; at its end the waiting reply goes out. False
// while more of the body is needed.
bool Connection::skipBody(Input& input, ConnectionScratch& scratch) {
  BodySkip& skip = *skip_;
  BodySkip::Step step = skip.advance(input);
  if (step == BodySkip::Step::needMore && !inputEnded_) return false;
  Answer& answer = skip.answer;
  BodySkip::settle(step, answer);
  // The body may have taken any time to come: the Date says when the reply leaves.
  skip.reply.replace(skip.at.date, kDateLength, scratch.date, kDateLength);
  ConnectionField field = endReply(answer, input);
  if (field != ConnectionField::none) {
    skip.reply.insert(skip.at.connection, field == ConnectionField::close
                                              ? "Connection: close\r\n"
                                              : "Connection: keep-alive\r\n");
  }
  scratch.output.append(skip.reply);
  skip_.reset();  // `skip` and `answer` end here
  return true;
}

// Frames the reply once, with the Connection field that the connection's plan calls for.
void Connection::frame(const Answer& answer, const Input& input, ConnectionScratch& scratch) {
  ConnectionField field = endReply(answer, input);
  appendFramedReply(scratch.output, scratch.reply, answer.facts.http11, answer.facts.head,
                    {scratch.date, kDateLength}, field);
}

// Decides what follows a reply, framed now or after its request's body: the next request, or
// the end of the connection. Returns the Connection field the reply carries.
ConnectionField Connection::endReply(const Answer& answer, const Input& input) {
  ConnectionPlan plan = planConnection(answer.facts);
  if (plan.keepOpen) {
    phase_ = Phase::idle;
    arm(Deadline::idle);
  } else {
    // Closing with a body or pipelined requests still coming would reset the connection under
    // the reply: the close lingers over them (settle() leaves no failed body unread).
    finish(answer.bodyLeft || !input.empty());
  }
  return plan.field;
}

// A refused head may be followed by the rest of it, or by a body, still on its way: a close with
// unread bytes would reset the connection and take the reply with it. So every raw reply
// lingers, as the 431 must: a client that reads its reply and closes ends the linger at once.
void Connection::refuse(Refusal refusal, ConnectionScratch& scratch) {
  scratch.output.append(rawReply(refusal));
  finish(true);
}

// No further request is read: once the output is out the connection closes, or lingers first.
void Connection::finish(bool linger) {
  phase_ = Phase::finishing;
  lingerAfter_ = linger;
  arm(Deadline::none);
}

// ---- Steps ----

void Connection::arm(Deadline deadline) {
  deadline_ = deadline;
  restartDeadline_ = true;
}

ConnectionStep Connection::waitForInput() {
  ConnectionStep step;
  step.deadline = deadline_;
  step.restartDeadline = restartDeadline_;
  restartDeadline_ = false;
  return step;
}

ConnectionStep Connection::sendOutput(ConnectionScratch& scratch) {
  ConnectionStep step;
  step.receive = false;
  step.deadline = Deadline::none;
  if (output_) {
    step.send = std::string_view(*output_).substr(outputAt_);
  } else {
    step.send = scratch.output;
    offeredScratch_ = true;
  }
  // Writing a reply has no time limit: the deadline starts afresh once the output is out.
  restartDeadline_ = true;
  // As afterOutput() decides: once finishing, lingerAfter_ stays as it is and the input can
  // only end, so bytes announced as the last are followed by the close.
  step.closeAfterSend = phase_ == Phase::finishing && !(lingerAfter_ && !inputEnded_);
  return step;
}

ConnectionStep Connection::afterOutput() {
  if (lingerAfter_ && !inputEnded_) {
    // Let the client read the reply: stop sending, then drop what it still sends for a while.
    phase_ = Phase::lingering;
    arm(Deadline::linger);
    ConnectionStep step = waitForInput();
    step.shutdownSending = true;
    return step;
  }
  return closeNow();
}

}  // namespace server::protocol
