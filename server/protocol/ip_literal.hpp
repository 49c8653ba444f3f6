// IP address literals in their strict text forms, shared by request intake and host validation.
#pragma once

#include <string_view>

namespace server::protocol {

// Strict dotted decimal: four fields of 0 to 255 without leading zeros, nothing else.
bool isIpv4Literal(std::string_view text);

// The text forms of RFC 4291 section 2.2, with an optional embedded IPv4 tail and no zone.
bool isIpv6Literal(std::string_view text);

bool isIpLiteral(std::string_view text);

}  // namespace server::protocol
