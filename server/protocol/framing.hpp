// Reply bytes on the wire: the raw refusal replies, the framing of every other reply, and the
// decision whether a connection stays open after it. Pure functions, tested without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "server/protocol/handler_contract.hpp"
#include "server/protocol/request_head.hpp"

namespace server::protocol {

// Bodies up to this size are held until the handler returns and sent with their length; a longer
// body leaves at once, chunked (1.1) or delimited by the close (1.0).
inline constexpr std::size_t kBodyBufferSize = 2048;

// The complete raw reply for a refusal, always "HTTP/1.1"; the connection closes after it.
std::string_view rawReply(Refusal refusal);

// The replies that the service frames itself, without the handler.
enum class ServiceReply : std::uint8_t {
  expectationFailed,  // an Expect value other than "100-continue"
  optionsAsterisk,    // "OPTIONS *"
};
// Sets the reply's fields and status; the framing adds the rest.
void writeServiceReply(Reply& reply, ServiceReply which);

// How the request's body stands when the reply is framed.
enum class BodyState : std::uint8_t {
  none,      // no body, or every byte of it read
  tooLarge,  // more was declared or sent than the service reads and drops
  unread,    // a body announced with "100-continue": never read
  failed,    // the body could not be read to its end (bad chunking, the client went away)
};

// What decides the connection handling of one reply.
struct ConnectionFacts {
  bool http11 = true;  // request version 1.1 or higher
  bool closeToken = false;
  bool keepAliveToken = false;
  bool head = false;         // the request method is HEAD
  bool bodyBuffered = true;  // the reply body fit the body buffer
  bool mustClose = false;    // the service ends the connection after this reply anyway
  BodyState body = BodyState::none;
};

enum class ConnectionField : std::uint8_t { none, close, keepAlive };

struct ConnectionPlan {
  ConnectionField field = ConnectionField::none;
  bool keepOpen = false;
};

// Whether the connection would stay open before the request body is looked at.
bool wouldStayOpen(const ConnectionFacts& facts);

ConnectionPlan planConnection(const ConnectionFacts& facts);

// The IMF-fixdate form of a UTC time, exactly 29 characters.
inline constexpr std::size_t kDateLength = 29;
void formatHttpDate(std::time_t time, char (&out)[kDateLength + 1]);

// Where the fields that the framing adds stand in a framed reply, as offsets into its buffer.
struct FramedFields {
  std::size_t date = 0;        // the Date field's value, kDateLength bytes
  std::size_t connection = 0;  // where the Connection field stands or would stand
};

// Appends a framed reply: the status line for the request's version, the reply's fields in
// ascending byte order of their names, then Date, Content-Length, Connection and
// Transfer-Encoding where each applies, the empty line and the body (none for HEAD). Returns
// where Date and Connection stand, so that a reply framed before its request body was read can
// still be given its Connection field, and the time at which it finally leaves.
FramedFields appendFramedReply(std::string& out, const Reply& reply, bool http11, bool head,
                               std::string_view date, ConnectionField connection);

}  // namespace server::protocol
