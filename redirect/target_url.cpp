// Building the target URL from the parsed request target, and escaping it for the header and
// the HTML body.
#include "redirect/target_url.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "server/protocol/ascii.hpp"

namespace redirect {

namespace {

enum : std::uint8_t {
  kRawPath = 1 << 0,   // may stay as received in a path that holds only such bytes
  kPathSafe = 1 << 1,  // written as itself when a path is re-encoded
  kHtml = 1 << 2,      // needs a character reference in HTML text and attributes
};

constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] |= kRawPath | kPathSafe;
  for (int c = 'a'; c <= 'z'; ++c) table[c] |= kRawPath | kPathSafe;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] |= kRawPath | kPathSafe;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/[]%")) table[c] |= kRawPath;
  for (unsigned char c : std::string_view("-._~$&+,/:;=@")) table[c] |= kPathSafe;
  for (unsigned char c : std::string_view("&<>\"'")) table[c] |= kHtml;
  return table;
}();

using server::protocol::hexDigit;
using server::protocol::hexValue;
using server::protocol::upperHexDigit;

inline unsigned char byteAt(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

inline bool isEscapeAt(std::string_view text, std::size_t i) {
  return text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
         hexValue(text[i + 2]) >= 0;
}

// True when every byte is a raw-path byte and every "%" starts a well-formed escape, so that the
// path can be passed on untouched.
bool isRawPath(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if ((kClass[byteAt(path, i)] & kRawPath) == 0) return false;
    if (path[i] == '%') {
      if (!isEscapeAt(path, i)) return false;
      i += 2;
    }
  }
  return true;
}

// Decodes every well-formed escape and encodes every byte that is not path-safe. A "%" without two
// hexadecimal digits after it stands for itself and so becomes %25. Output goes through a small
// stack buffer to keep the appends few.
void appendReencodedPath(std::string& out, std::string_view path) {
  char buffer[256];
  std::size_t used = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (used + 3 > sizeof buffer) {
      out.append(buffer, used);
      used = 0;
    }
    unsigned char byte = byteAt(path, i);
    if (isEscapeAt(path, i)) {
      byte = static_cast<unsigned char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
    }
    if ((kClass[byte] & kPathSafe) != 0) {
      buffer[used++] = static_cast<char>(byte);
    } else {
      buffer[used++] = '%';
      buffer[used++] = upperHexDigit(byte >> 4);
      buffer[used++] = upperHexDigit(byte);
    }
  }
  out.append(buffer, used);
}

void appendPath(std::string& out, std::string_view path) {
  if (path.empty()) {
    out += '/';
  } else if (isRawPath(path)) {
    out.append(path);
  } else {
    appendReencodedPath(out, path);
  }
}

std::string_view htmlReference(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    default:
      return "&#39;";
  }
}

}  // namespace

void appendRequestUri(std::string& out, const server::protocol::RequestTarget& target) {
  switch (target.form) {
    case server::protocol::TargetForm::origin:
    case server::protocol::TargetForm::absolute:
    case server::protocol::TargetForm::authority:
      appendPath(out, target.rawPath);
      break;
    case server::protocol::TargetForm::asterisk:
    case server::protocol::TargetForm::opaque:
      // "*" or the text after a scheme's colon is no path on the HTTPS side; the site's root
      // is the one sensible place to send such a client.
      out += '/';
      break;
  }
  out.append(target.query);
}

void appendTargetUrl(std::string& out, std::string_view host, int targetPort,
                     const server::protocol::RequestTarget& target) {
  out.append("https://");
  // Only an IPv6 literal holds a colon; without brackets its colons would read as a port.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out.append(host);
    out += ']';
  } else {
    out.append(host);
  }
  char port[16];
  port[0] = ':';
  const std::to_chars_result printed = std::to_chars(port + 1, port + sizeof port, targetPort);
  out.append(port, printed.ptr);
  appendRequestUri(out, target);
}

void appendLocation(std::string& out, std::string_view targetUrl) {
  std::size_t runBegin = 0;
  for (std::size_t i = 0; i < targetUrl.size(); ++i) {
    const unsigned char byte = byteAt(targetUrl, i);
    if (byte < 0x80) continue;
    out.append(targetUrl.substr(runBegin, i - runBegin));
    const char escape[3] = {'%', hexDigit(byte >> 4), hexDigit(byte)};
    out.append(escape, sizeof escape);
    runBegin = i + 1;
  }
  out.append(targetUrl.substr(runBegin));
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  std::size_t runBegin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((kClass[byteAt(text, i)] & kHtml) == 0) continue;
    out.append(text.substr(runBegin, i - runBegin));
    out.append(htmlReference(text[i]));
    runBegin = i + 1;
  }
  out.append(text.substr(runBegin));
}

void appendAnchorBody(std::string& out, std::string_view targetUrl, std::string_view statusText) {
  out.append("<a href=\"");
  appendHtmlEscaped(out, targetUrl);
  out.append("\">");
  out.append(statusText);
  out.append("</a>.\n\n");
}

}  // namespace redirect
