// Test helper: carries out the steps of one connection's protocol core as a backend does, from
// memory, on a clock of its own, and holds the core to the step contract as it goes. The unit
// tests and the connection fuzz target share it, so both drive the core the same way and check
// the same rules; each supplies only its client, by deriving from it: how the socket takes each
// send, when the client goes away, and what else to check after each step.
//
// The client's pieces of input arrive at their times, whenever the core waits for input, at most
// kReceiveSize bytes to a received() call, in a heap buffer of exactly their size that is spoiled
// and freed once the call returns (a backend reuses its buffer: whatever the core keeps it must
// have copied). After the last piece the client shuts down its sending side, resets the
// connection or holds it open. The deadlines the core asks for pass when nothing comes first,
// and last what the loops arm them for. A send is taken at once, in part or not at all, or it
// completes later (io_uring), or it fails.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/io/loop_settings.hpp"
#include "server/protocol/connection.hpp"
#include "server/protocol/framing.hpp"

namespace support {

using Millis = std::chrono::milliseconds;

struct Piece {
  std::string bytes;
  Millis after{0};  // after the previous piece (or the start)
};

// What the client does once its last piece has arrived.
enum class ClientEnd : std::uint8_t {
  shutdown,  // it shuts down its sending side: the end of the input
  reset,     // it resets the connection: the core is told the connection failed
  hold,      // it keeps the connection open: an armed deadline ends it, or else the run stalls
};

// How the socket takes the bytes one step offers.
struct SendPlan {
  // The most bytes the socket takes; 0 takes none, and the core keeps them to offer them again.
  std::size_t take = static_cast<std::size_t>(-1);
  // The send completes later (io_uring): the core is told to keep the bytes first, so that they
  // stay put while the kernel reads them; meanwhile the receive armed before the core stopped
  // reading may still complete, once, with bytes or with the end of the input.
  bool later = false;
  // The client has gone away: the send fails (after the core kept the bytes, when `later`).
  bool fails = false;
  // The socket takes nothing more, ever: the run ends after this send, the connection open.
  bool stuck = false;
};

struct SimulatorSettings {
  // The deadlines' durations, as the loops arm them.
  server::io::LoopSettings deadlines;
  // The Date text follows the clock, which starts at the epoch, as a loop sets it once a round;
  // otherwise every reply is dated at the epoch, so that runs on different schedules can be
  // compared byte for byte.
  bool datesFollowClock = true;
  // A core that keeps going this many steps without a close counts as stalled.
  std::size_t stepLimit = static_cast<std::size_t>(-1);
};

// How the client went away, if it did.
enum class ClientReset : std::uint8_t {
  none,
  whileWaiting,  // while the core waited for input
  whileSending,  // a send failed while replies were on their way
};

struct SimulatedRun {
  std::string received;  // every byte the socket took
  bool shutdownBeforeClose = false;
  bool closed = false;       // the core asked for the close (after a reset too)
  bool stalled = false;      // it waits for a socket that never takes more, or for input that never
                             // comes without a deadline; the connection stays open
  Millis closedAt{0};        // on the simulator's clock
  std::size_t mostHeld = 0;  // the largest heldBytes() seen
  std::size_t deadlines = 0;  // how many deadlines passed
  // A deadline passed before the client had sent all it meant to, its end included.
  bool deadlineCutClientShort = false;
  ClientReset reset = ClientReset::none;
  // The bytes sent last were announced as the last (closeAfterSend), and the close followed.
  bool closeAnnounced = false;
  // Bytes were announced as the last, and something other than the rest of them and the close
  // followed: a backend holding them back for the FIN would have kept them.
  bool announcementBroken = false;
  // The first rule of the step contract that the core broke, where the run stopped; empty when
  // it kept them all.
  std::string breach;
};

class BackendSimulator {
 public:
  // `pieces` outlives the simulator. The client's end comes `endAfter` after its last piece.
  BackendSimulator(const std::vector<Piece>& pieces, ClientEnd end, Millis endAfter,
                   const SimulatorSettings& settings = {})
      : pieces_(pieces), end_(end), endAfter_(endAfter), settings_(settings) {}
  virtual ~BackendSimulator() = default;
  BackendSimulator(const BackendSimulator&) = delete;
  BackendSimulator& operator=(const BackendSimulator&) = delete;

  // Plays the client against a new connection to the close, a stall or a breach of the step
  // contract. Once per simulator.
  SimulatedRun run(const server::protocol::ConnectionSettings& settings,
                   const server::protocol::ConnectionContext& context = {}) {
    server::protocol::ConnectionScratch scratch;
    server::protocol::Connection connection(settings, context);
    scratch_ = &scratch;
    connection_ = &connection;
    setClock(Millis{0});
    if (!settings_.datesFollowClock) setDate(0);
    try {
      play();
    } catch (const Breached&) {
      // The run stops where the contract was broken; `breach` says which rule.
    }
    connection_ = nullptr;
    scratch_ = nullptr;
    return std::move(run_);
  }

  // While a run is under way: the connection, and the bytes of the received() call under way
  // (empty in any other call).
  const server::protocol::Connection& connection() const { return *connection_; }
  std::string_view arrival() const { return arrival_; }
  // What the socket took so far.
  std::string_view received() const { return run_.received; }
  // Every piece has arrived.
  bool piecesDelivered() const { return next_ == pieces_.size(); }
  bool deadlineArmed() const { return armed_ != server::protocol::Deadline::none; }

 protected:
  // How the socket takes the bytes the current step offers. By default it takes them all at once.
  virtual SendPlan planSend() { return {}; }
  // Whether the client resets the connection now rather than waiting with the core for input.
  virtual bool resetsWhileWaiting() { return false; }
  // Called with every step the core returns but the close, before the simulator acts on it.
  virtual void stepped(const server::protocol::ConnectionStep&) {}
  // Called when the core breaks the step contract, before the run stops. `context` shows the
  // bytes concerned, if any.
  virtual void breach(std::string_view, std::string_view) {}

 private:
  struct Breached {};

  // A rule of the step contract; where the core breaks it, the run stops.
  void contract(bool ok, std::string_view what, std::string_view context = {}) {
    if (ok) return;
    run_.breach = what;
    breach(what, context);
    throw Breached{};
  }

  void play() {
    nextAt_ = pieces_.empty() ? endAfter_ : pieces_[0].after;
    take(connection_->start());
    for (std::size_t steps = 0; !step_.close; ++steps) {
      if (steps == settings_.stepLimit) {
        run_.stalled = true;
        return;
      }
      check();
      if (!(step_.send.empty() ? wait() : send())) {
        run_.stalled = true;
        return;
      }
    }
    contract(step_.send.empty(), "a step that closes and sends");
    run_.closed = true;
    run_.closedAt = now_;
    run_.closeAnnounced = announced_;
  }

  // Takes the step a call returned, and a copy of the bytes it offers, before anything else
  // happens (the arrival's buffer is spoiled only after this).
  void take(server::protocol::ConnectionStep step) {
    step_ = step;
    offered_.assign(step.send);
    run_.mostHeld = std::max(run_.mostHeld, connection_->heldBytes());
  }

  // What holds after every step but the close; then its deadline is armed.
  void check() {
    using server::protocol::Deadline;
    stepped(step_);
    contract(!step_.shutdownSending || step_.send.empty(), "a step that shuts down and sends");
    contract(!run_.shutdownBeforeClose || step_.send.empty(),
             "bytes offered after the sending side was shut down", step_.send);
    run_.shutdownBeforeClose = run_.shutdownBeforeClose || step_.shutdownSending;
    // A backend may hold bytes announced as the last back for the FIN: nothing but the rest of
    // them and the close may follow.
    if (announced_ && (step_.send.empty() || !step_.closeAfterSend || step_.shutdownSending)) {
      run_.announcementBroken = true;
      contract(false, "bytes announced as the last were followed by more than the close");
    }
    announced_ = announced_ || (!step_.send.empty() && step_.closeAfterSend);
    contract(!step_.send.empty() || step_.receive,
             "a step that neither sends, receives nor closes");
    contract(step_.send.empty() || !step_.receive, "a step that takes input while output waits");
    if (step_.deadline == Deadline::none) {
      armed_ = Deadline::none;
      armedAt_ = Millis::max();
    } else if (step_.restartDeadline || step_.deadline != armed_) {
      armed_ = step_.deadline;
      armedAt_ = now_ + duration(armed_);
    }
    if (step_.receive) readArmed_ = true;
  }

  // The socket takes what the client's plan allows. False when it never takes more.
  bool send() {
    SendPlan plan = planSend();
    if (plan.later) {
      std::string offered = offered_;
      take(connection_->keepOutput(*scratch_));
      contract(step_.send == offered && !step_.close,
               "bytes the socket did not take are not offered again unchanged", offered);
      if (!plan.fails) {
        check();
        if (readArmed_) {
          readArmed_ = false;
          if (next_ < pieces_.size()) {
            setClock(nextAt_);
            arrive();
          } else if (end_ == ClientEnd::shutdown && !inputEnded_) {
            setClock(nextAt_);
            inputEnded_ = true;
            take(connection_->endOfInput(*scratch_));
          }
          contract(step_.send == offered && !step_.close,
                   "the bytes on their way changed before the socket took them", offered);
          check();
        }
      }
    }
    if (plan.fails) {
      reset(ClientReset::whileSending);
      return true;
    }
    std::size_t count = std::min(plan.take, offered_.size());
    contract(step_.send == offered_, "offered bytes changed before sent()", offered_);
    run_.received.append(offered_, 0, count);
    std::string rest = offered_.substr(count);
    take(count == 0 ? connection_->keepOutput(*scratch_) : connection_->sent(count, *scratch_));
    if (!rest.empty()) {
      contract(step_.send == rest && !step_.close,
               "the rest of a partial send is not offered next, unchanged", rest);
    }
    return !plan.stuck;
  }

  // The core waits for input: the client's next piece, its end, or the armed deadline, whichever
  // comes first. False when nothing ever comes.
  bool wait() {
    using server::protocol::Deadline;
    contract(!inputEnded_, "the core waits for input after the end of the input");
    contract(!run_.shutdownBeforeClose || armed_ != Deadline::none, "a linger without a deadline");
    if (resetsWhileWaiting()) {
      reset(ClientReset::whileWaiting);
      return true;
    }
    bool pieceNext = next_ < pieces_.size();
    bool endNext = !pieceNext && end_ != ClientEnd::hold;
    if (armed_ != Deadline::none && (!(pieceNext || endNext) || armedAt_ <= nextAt_)) {
      setClock(armedAt_);
      armed_ = Deadline::none;
      armedAt_ = Millis::max();
      ++run_.deadlines;
      run_.deadlineCutClientShort = pieceNext || endNext;
      take(connection_->deadlinePassed(*scratch_));
      contract(step_.close && step_.send.empty(), "a passed deadline does not close at once");
      return true;
    }
    if (pieceNext) {
      setClock(nextAt_);
      arrive();
      return true;
    }
    if (!endNext) return false;
    setClock(nextAt_);
    if (end_ == ClientEnd::reset) {
      reset(ClientReset::whileWaiting);
    } else {
      inputEnded_ = true;
      take(connection_->endOfInput(*scratch_));
    }
    return true;
  }

  // The next piece, or the next kReceiveSize bytes of it.
  void arrive() {
    const std::string& piece = pieces_[next_].bytes;
    std::size_t n = std::min(piece.size() - offset_, server::protocol::Connection::kReceiveSize);
    if (n != 0) {
      std::unique_ptr<char[]> buffer(new char[n]);
      std::memcpy(buffer.get(), piece.data() + offset_, n);
      arrival_ = {buffer.get(), n};
      take(connection_->received(arrival_, *scratch_));
      arrival_ = {};
      std::memset(buffer.get(), 0xEE, n);
    }
    offset_ += n;
    if (offset_ == piece.size()) {
      offset_ = 0;
      ++next_;
      nextAt_ = now_ + (next_ < pieces_.size() ? pieces_[next_].after : endAfter_);
    }
  }

  void reset(ClientReset how) {
    take(connection_->failed(*scratch_));
    contract(step_.close, "a failed connection does not close");
    run_.reset = how;
  }

  Millis duration(server::protocol::Deadline deadline) const {
    using server::protocol::Deadline;
    return deadline == Deadline::header ? settings_.deadlines.headerTimeout
           : deadline == Deadline::idle ? settings_.deadlines.idleTimeout
                                        : settings_.deadlines.lingerTime;
  }

  // The clock only moves on; with it, once a second, the Date text.
  void setClock(Millis to) {
    now_ = std::max(now_, to);
    if (settings_.datesFollowClock) setDate(static_cast<std::time_t>(now_.count() / 1000));
  }

  void setDate(std::time_t second) {
    if (second == dateSecond_) return;
    dateSecond_ = second;
    char text[server::protocol::kDateLength + 1];
    server::protocol::formatHttpDate(second, text);
    scratch_->setDate({text, server::protocol::kDateLength});
  }

  const std::vector<Piece>& pieces_;
  ClientEnd end_;
  Millis endAfter_;
  SimulatorSettings settings_;
  server::protocol::ConnectionScratch* scratch_ = nullptr;
  server::protocol::Connection* connection_ = nullptr;
  server::protocol::ConnectionStep step_;
  std::string offered_;
  std::string_view arrival_;
  SimulatedRun run_;
  // The clock and the Date text's second, the armed deadline, and the client's next event.
  Millis now_{0};
  std::time_t dateSecond_ = -1;
  server::protocol::Deadline armed_ = server::protocol::Deadline::none;
  Millis armedAt_ = Millis::max();
  std::size_t next_ = 0;    // the piece
  std::size_t offset_ = 0;  // into it
  Millis nextAt_{0};
  bool readArmed_ = false;  // a receive was wanted since the last send that completes later
  bool inputEnded_ = false;
  bool announced_ = false;  // bytes were offered as the last before the close
};

}  // namespace support
