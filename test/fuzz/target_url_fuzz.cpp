// The request URI and the Location built from whatever target a client writes: a URL on https
// whose path begins with "/", a Location of printable ASCII only, an anchor that names the same
// URL, and the request URI that an independent reading of the path rules gives.
//
// Input: four control bytes, then the request target.
//   0  the method (kMethods)
//   1  bit 0: 0 parses the target as the service does, from a request line; 1 hands the bytes
//             to the builder as they are, as a path up to the first "?" and a query after it
//      bits 1-3: the redirect host (kHosts)
//      bits 4-6: the target form in the raw mode
//   2, 3  the target port, big-endian, taken modulo 65535 plus 1
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "redirect/target_url.hpp"
#include "server/protocol/request_head.hpp"
#include "test/fuzz/reference.hpp"

namespace {

using server::protocol::RequestTarget;
using server::protocol::TargetForm;

[[noreturn]] void fail(std::string_view what, std::string_view target, std::string_view url) {
  std::fprintf(stderr, "target_url_fuzz: %.*s\n  target: [%.*s]\n  url:    [%.*s]\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(target.size()),
               target.data(), static_cast<int>(url.size()), url.data());
  std::abort();
}

constexpr std::string_view kMethods[] = {"GET",     "HEAD", "POST", "CONNECT",
                                         "OPTIONS", "get",  "PRI",  "PUT"};

const std::string kLongestName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(61, 'd');

const std::string_view kHosts[] = {
    "portal",     "192.0.2.10",    "2001:db8::5", "::ffff:192.0.2.10",
    kLongestName, "node-1.rack-2", "::",          "a"};

constexpr TargetForm kForms[] = {TargetForm::origin, TargetForm::absolute, TargetForm::asterisk,
                                 TargetForm::opaque, TargetForm::authority};

// ---- The path rules, written out again from their definition

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isRawPathByte(char c) {
  return isAlnum(c) || std::string_view("-._~!$&'()*+,;=:@/[]%").find(c) != std::string_view::npos;
}
bool isPathSafe(char c) {
  return isAlnum(c) || std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
}

bool keptAsReceived(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!isRawPathByte(path[i])) return false;
    if (path[i] == '%' && (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2]))) {
      return false;
    }
  }
  return true;
}

std::string decoded(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2])) {
      out += static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string expectedUri(const RequestTarget& t) {
  std::string uri;
  if (t.form == TargetForm::asterisk || t.form == TargetForm::opaque || t.rawPath.empty()) {
    uri = "/";
  } else if (keptAsReceived(t.rawPath)) {
    uri = t.rawPath;
  } else {
    for (char c : decoded(t.rawPath)) {
      if (isPathSafe(c)) {
        uri += c;
        continue;
      }
      constexpr std::string_view hex = "0123456789ABCDEF";
      auto b = static_cast<unsigned char>(c);
      uri += '%';
      uri += hex[b >> 4];
      uri += hex[b & 0xF];
    }
  }
  return uri + std::string(t.query);
}

std::string htmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A copy in a heap block of exactly its size, so that a read past its end is caught.
struct Block {
  explicit Block(std::string_view text)
      : bytes(std::make_unique<char[]>(text.size())), size(text.size()) {
    if (!text.empty()) std::memcpy(bytes.get(), text.data(), text.size());
  }
  std::string_view view() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  bool raw = data[1] & 1;
  std::string_view host = kHosts[(data[1] >> 1) & 7];
  TargetForm rawForm = kForms[((data[1] >> 4) & 7) % std::size(kForms)];
  int port = 1 + (data[2] << 8 | data[3]) % 65535;
  std::string_view input(reinterpret_cast<const char*>(data) + 4, size - 4);

  RequestTarget target;
  std::unique_ptr<Block> head;
  std::unique_ptr<Block> path;
  std::unique_ptr<Block> query;
  if (raw) {
    std::size_t question = input.find('?');
    std::string p(input.substr(0, question));
    // The service hands over paths that begin with "/", or, past an authority, empty ones.
    bool emptyAllowed = rawForm == TargetForm::absolute || rawForm == TargetForm::authority;
    if (!p.empty() || !emptyAllowed) {
      if (p.empty() || p[0] != '/') p.insert(0, "/");
    }
    path = std::make_unique<Block>(p);
    query = std::make_unique<Block>(question == std::string_view::npos ? std::string_view{}
                                                                       : input.substr(question));
    target.form = rawForm;
    target.rawPath = path->view();
    target.query = query->view();
  } else {
    std::string line =
        std::string(method) + " " + std::string(input) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    head = std::make_unique<Block>(line);
    server::protocol::HeadScan scan;
    server::protocol::RequestHead parsed;
    server::protocol::HeadResult result =
        server::protocol::parseRequestHead({head->bytes.get(), head->size}, scan, parsed);
    if (result.status != server::protocol::HeadStatus::complete) return 0;
    target = parsed.target;
  }

  std::string url = "kept|";
  redirect::appendTargetUrl(url, host, port, target);
  auto check = [&](bool ok, std::string_view what) {
    if (!ok) fail(what, input, url);
  };
  check(url.compare(0, 5, "kept|") == 0, "appending replaced what was there");
  url.erase(0, 5);

  std::string authority =
      host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
  authority = "https://" + authority + ":" + std::to_string(port);
  check(url.compare(0, authority.size(), authority) == 0, "not https://, the host and the port");
  std::string_view uri = std::string_view(url).substr(authority.size());
  check(uri == expectedUri(target), "differs from the path rules");
  std::string viaUri;
  redirect::appendRequestUri(viaUri, target);
  check(viaUri == uri, "the URL's request URI differs from appendRequestUri");

  check(!uri.empty() && uri[0] == '/', "a request URI that does not begin with /");
  std::string_view pathPart = uri.substr(0, uri.size() - target.query.size());
  check(uri.substr(pathPart.size()) == target.query, "the query is not kept");
  for (char c : pathPart) {
    auto b = static_cast<unsigned char>(c);
    check(b > 0x20 && b < 0x7F && c != '?' && c != '#',
          "a path byte a client could misread (control, space, non-ASCII, ? or #)");
  }
  if (!raw) {
    // What the service lets through is printable ASCII apart from high bytes in the query.
    for (char c : url) {
      auto b = static_cast<unsigned char>(c);
      check(b > 0x20 && b != 0x7F, "a control byte or space in the URL");
    }
  }

  std::string location = "kept|";
  redirect::appendLocation(location, url);
  check(location.compare(0, 5, "kept|") == 0, "appending replaced what was there");
  location.erase(0, 5);
  check(location == fuzz_reference::locationEscaped(url),
        "the Location is not the URL with high bytes escaped");
  for (char c : location) {
    auto b = static_cast<unsigned char>(c);
    check(b < 0x80, "a byte of 0x80 or above in the Location");
    if (!raw) check(b > 0x20 && b != 0x7F, "a control byte or space in the Location");
  }

  std::string body = "kept|";
  redirect::appendAnchorBody(body, url, "Found");
  check(body.compare(0, 5, "kept|") == 0, "appending replaced what was there");
  body.erase(0, 5);
  std::string escaped = htmlEscaped(url);
  check(body == "<a href=\"" + escaped + "\">Found</a>.\n\n", "the anchor body");
  check(body.size() == escaped.size() + 23, "the anchor body's length");
  std::string viaEscape;
  redirect::appendHtmlEscaped(viaEscape, url);
  check(viaEscape == escaped, "HTML escaping");
  return 0;
}
