// Test helper: plays one client against the protocol core from memory, on a clock of its own,
// the way a backend drives it. Pieces of input arrive at chosen times, the socket takes at most
// a chosen number of bytes per send (or stops taking them), and the deadlines the core asks for
// pass when nothing else happens first.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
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

struct ClientScript {
  std::vector<Piece> pieces;
  // The client shuts down its sending side after the last piece; otherwise it waits.
  bool endAfterPieces = true;
  // The socket takes at most this many bytes per send, and, in all, at most `sendCapacity`
  // (a client that stops reading).
  std::size_t sendLimit = static_cast<std::size_t>(-1);
  std::size_t sendCapacity = static_cast<std::size_t>(-1);
  // The deadlines' durations, as the loop arms them.
  Millis header = server::io::kHeaderTimeout;
  Millis idle = server::io::kIdleTimeout;
  Millis linger = server::io::kLingerTime;
};

struct ClientOutcome {
  std::string received;  // every byte the core sent
  bool shutdownBeforeClose = false;
  bool closed = false;        // the core asked for the close
  bool stalled = false;       // it waits for a socket that never takes more
  Millis closedAt{0};         // on the driver's clock
  std::size_t mostHeld = 0;   // the largest heldBytes() seen
  std::size_t deadlines = 0;  // how many deadlines passed
  // The bytes sent last were announced as the last (closeAfterSend), and the close followed.
  bool closeAnnounced = false;
  // Bytes were announced as the last, and something other than the rest of them and the close
  // followed: a backend holding them back for the FIN would have kept them.
  bool announcementBroken = false;
};

// Runs the script to its end: the close, or a stall on a socket that takes nothing more.
inline ClientOutcome playClient(const server::protocol::ConnectionSettings& settings,
                                const ClientScript& script,
                                const server::protocol::ConnectionContext& context = {}) {
  using server::protocol::ConnectionStep;
  using server::protocol::Deadline;
  constexpr Millis kNever = Millis::max();
  server::protocol::ConnectionScratch scratch;
  server::protocol::Connection connection(settings, context);
  ClientOutcome out;
  Millis now{0};
  // The Date text follows the driver's clock, which starts at the epoch, as a loop sets it.
  std::time_t dateSecond = -1;
  auto advance = [&](Millis to) {
    now = std::max(now, to);
    std::time_t second = static_cast<std::time_t>(now.count() / 1000);
    if (second == dateSecond) return;
    dateSecond = second;
    char text[server::protocol::kDateLength + 1];
    server::protocol::formatHttpDate(second, text);
    scratch.setDate({text, server::protocol::kDateLength});
  };
  advance(now);
  Millis armedAt = kNever;
  Deadline armed = Deadline::none;
  std::size_t next = 0;
  Millis nextAt = script.pieces.empty() ? kNever : script.pieces[0].after;
  std::size_t offset = 0;  // into pieces[next]
  bool ended = false;
  auto duration = [&](Deadline d) {
    return d == Deadline::header ? script.header
           : d == Deadline::idle ? script.idle
                                 : script.linger;
  };

  ConnectionStep step = connection.start();
  bool announced = false;
  for (int rounds = 0; rounds < 1000000; ++rounds) {
    out.mostHeld = std::max(out.mostHeld, connection.heldBytes());
    if (step.close) {
      out.closed = true;
      out.closedAt = now;
      out.closeAnnounced = announced;
      return out;
    }
    if (announced &&
        (step.shutdownSending || step.receive || step.send.empty() || !step.closeAfterSend)) {
      out.announcementBroken = true;
    }
    if (!step.send.empty() && step.closeAfterSend) announced = true;
    if (step.shutdownSending) out.shutdownBeforeClose = true;
    if (step.deadline == Deadline::none) {
      armed = Deadline::none;
      armedAt = kNever;
    } else if (step.restartDeadline || step.deadline != armed) {
      armed = step.deadline;
      armedAt = now + duration(armed);
    }
    if (!step.send.empty()) {
      std::size_t room = script.sendCapacity - std::min(script.sendCapacity, out.received.size());
      std::size_t take = std::min({step.send.size(), script.sendLimit, room});
      out.received.append(step.send.substr(0, take));
      step = take == 0 ? connection.keepOutput(scratch) : connection.sent(take, scratch);
      if (take == 0 && room == 0) {
        // The socket stays full for good; the core holds what it holds now.
        out.mostHeld = std::max(out.mostHeld, connection.heldBytes());
        out.stalled = true;
        return out;
      }
      continue;
    }
    if (!step.receive) {
      out.stalled = true;  // nothing to send and no input wanted: a core that hangs
      return out;
    }
    bool pieceFirst = next < script.pieces.size() && (armedAt == kNever || nextAt < armedAt);
    if (pieceFirst) {
      advance(nextAt);
      const std::string& piece = script.pieces[next].bytes;
      std::size_t n = std::min(piece.size() - offset, server::protocol::Connection::kReceiveSize);
      // The backend's buffer is reused after the call: hand over a copy that is then spoiled.
      std::string buffer = piece.substr(offset, n);
      step = connection.received(buffer, scratch);
      std::fill(buffer.begin(), buffer.end(), '\xee');
      offset += n;
      if (offset == piece.size()) {
        offset = 0;
        ++next;
        if (next < script.pieces.size()) nextAt = now + script.pieces[next].after;
      }
      continue;
    }
    if (next == script.pieces.size() && script.endAfterPieces && !ended &&
        (armedAt == kNever || now < armedAt)) {
      ended = true;
      step = connection.endOfInput(scratch);
      continue;
    }
    if (armedAt == kNever) {
      out.stalled = true;  // waits for input that never comes, without a deadline
      return out;
    }
    advance(armedAt);
    armedAt = kNever;
    armed = Deadline::none;
    ++out.deadlines;
    step = connection.deadlinePassed(scratch);
  }
  out.stalled = true;
  return out;
}

}  // namespace support
