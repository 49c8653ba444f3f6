// Decides whether the host a client named may become the host of the redirect, and in which form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/protocol/ip_literal.hpp"

namespace redirect {

// Turns a request host (possibly with a port, possibly a bracketed IPv6 literal) into the redirect
// host: a lower-case host name, or an IPv4 or IPv6 literal byte for byte as written, never with a
// port or brackets. Writes it into `out`, which is cleared first and keeps its capacity, so a warm
// call allocates nothing. Returns false, with `out` empty, when the host is refused.
bool redirectHost(std::string_view requestHost, std::string& out);

// The same, returning the redirect host; empty means refused.
std::string redirectHost(std::string_view requestHost);

// Both halves point into the text that was split.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port" at its last colon, or "[host]:port" when the text begins with "[". Fails
// without a colon, on any bracket in the unbracketed form, and in the bracketed form unless a
// single "[" opens the text and a single "]" is followed directly by the last colon. Either part
// may be empty.
std::optional<HostPort> splitHostPort(std::string_view text);

// An optional sign, then one or more ASCII digits whose value fits a signed 64-bit integer.
// Leading zeros are allowed.
bool isDecimal(std::string_view text);

// The IP literal tests live with the service, which needs them for bracketed hosts too.
using server::protocol::isIpLiteral;
using server::protocol::isIpv4Literal;
using server::protocol::isIpv6Literal;

}  // namespace redirect
