// Test helper: plays one scripted client against the protocol core with the backend simulator.
// Pieces of input arrive at chosen times, the socket takes at most a chosen number of bytes per
// send (or stops taking them), and the deadlines the core asks for pass when nothing else happens
// first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "server/io/loop_settings.hpp"
#include "server/protocol/connection.hpp"
#include "test/support/backend_simulator.hpp"

namespace support {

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

using ClientOutcome = SimulatedRun;

// Runs the script to its end: the close, a stall on a socket that takes nothing more, or the
// first breach of the step contract.
inline ClientOutcome playClient(const server::protocol::ConnectionSettings& settings,
                                const ClientScript& script,
                                const server::protocol::ConnectionContext& context = {}) {
  class ScriptedClient final : public BackendSimulator {
   public:
    explicit ScriptedClient(const ClientScript& s)
        : BackendSimulator(s.pieces, s.endAfterPieces ? ClientEnd::shutdown : ClientEnd::hold,
                           Millis{0},
                           {.deadlines = {s.header, s.idle, s.linger}, .stepLimit = 1000000}),
          script_(s) {}

   private:
    SendPlan planSend() override {
      std::size_t room = script_.sendCapacity - std::min(script_.sendCapacity, received().size());
      // Once the client has taken all it ever takes, the socket stays full for good: the core
      // holds what it holds then.
      return {.take = std::min(script_.sendLimit, room), .stuck = room == 0};
    }

    const ClientScript& script_;
  };
  return ScriptedClient(script).run(settings, context);
}

}  // namespace support
