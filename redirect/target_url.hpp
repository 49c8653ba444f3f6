// The target URL of the redirect and the escaped forms in which it reaches the client. Every
// function appends to the caller's string and allocates nothing beyond that.
#pragma once

#include <string>
#include <string_view>

#include "server/protocol/handler_contract.hpp"

namespace redirect {

// The body of the error reply when no host can be named for the redirect.
inline constexpr std::string_view kErrorBody = "redirect host unavailable\n";

// Appends the request URI: the path part, then the query part exactly as received.
// The path is kept as received when it holds only raw-path bytes (with well-formed escapes);
// otherwise it is decoded and re-encoded so that the URL carries no byte a client could misread.
// An empty path becomes "/". The asterisk and opaque forms have no path to keep ("*",
// "portal:8799", "urn:x"), so they redirect to "/" followed by the query part.
void appendRequestUri(std::string& out, const server::protocol::RequestTarget& target);

// Appends "https://", the authority (an IPv6 host in brackets) with the target port, and the
// request URI. `host` is a redirect host or a fallback IP literal, never carrying a port.
void appendTargetUrl(std::string& out, std::string_view host, int targetPort,
                     const server::protocol::RequestTarget& target);

// Appends the value of the Location field: the URL with every byte of 0x80 and above written as
// "%" and two lower-case hexadecimal digits.
void appendLocation(std::string& out, std::string_view targetUrl);

// Appends the text with & < > " ' replaced by their HTML character references; all other bytes,
// those of 0x80 and above included, stay raw.
void appendHtmlEscaped(std::string& out, std::string_view text);

// Appends the body of a redirect: <a href="URL">TEXT</a>. and two line feeds, the URL
// HTML-escaped. It is 23 bytes longer than the escaped URL when the text is "Found".
void appendAnchorBody(std::string& out, std::string_view targetUrl, std::string_view statusText);

}  // namespace redirect
