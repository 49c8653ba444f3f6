// The redirect handler and the per-connection hook, called as plain functions.
#include "redirect/handler.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <map>
#include <optional>
#include <string>

namespace redirect {
namespace {

// Calls the handler on hand-built requests and compares the complete reply: code, status text,
// header fields and body. A table row names the request host, the state of the context entry under
// localAddressKey and the target, and the loop turns it into a context, a request and a fresh
// reply. A second test keeps one handler, context and reply over three calls, clearing the reply
// before each. The last test covers the other end of that entry: it runs connectionContext on an
// accepted connection and reads back what the hook stored.
server::protocol::SocketAddress v4(const char* text, std::uint16_t port = 8799) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return server::protocol::SocketAddress::ipv4(a, port);
}

// The text must be a valid literal, since the result of inet_pton is not looked at. The port is
// 8799 while the expected URLs carry 8800, so a redirect that took its port from the local address
// would not match.
server::protocol::SocketAddress v6(const char* text, std::string_view zone = {}) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return server::protocol::SocketAddress::ipv6(a, 8799, zone);
}

// What the context holds under localAddressKey: no entry, an entry without a value, the address in
// Case::local, or a value of an unrelated type. With a refused host, the first two and the last
// must all end in the same 400.
enum class Entry { none, empty, address, notAnAddress };

// One request and the whole expected reply. The host is written as the client sends it, port
// included, and an empty one counts as refused. local is read only when entry is Entry::address.
struct Case {
  std::string note;
  std::string method;
  std::string host;  // the request host
  Entry entry;
  std::optional<server::protocol::SocketAddress> local;
  server::protocol::RequestTarget target;
  int code;
  std::map<std::string, std::string> fields;
  std::string body;
};

// The query includes its leading "?", as in "?x=1". Rows pass string literals, which outlive the
// target built from them.
server::protocol::RequestTarget origin(std::string_view path, std::string_view query = {}) {
  return {server::protocol::TargetForm::origin, path, query};
}

// Takes the href already HTML-escaped: the row with "&y=1" in its query has to pass "&amp;y=1".
std::string anchor(const std::string& href) {
  return "<a href=\"" + href + "\">Found</a>.\n\n";
}

// The field maps are compared as a whole, so a 400 that also carried a Location or Cache-Control
// would fail.
const std::map<std::string, std::string> kError = {{"Content-Type", "text/plain; charset=utf-8"},
                                                   {"X-Content-Type-Options", "nosniff"}};

// html is true for GET and HEAD: a HEAD reply announces the content type although its body is
// empty. location is the escaped form, with the bytes C3 A9 written as "%c3%a9".
std::map<std::string, std::string> redirectFields(const std::string& location, bool html) {
  std::map<std::string, std::string> f = {{"Cache-Control", "no-store"}, {"Location", location}};
  if (html) f["Content-Type"] = "text/html; charset=utf-8";
  return f;
}

TEST(RedirectHandler, AnswersByHostAndLocalAddress) {
  const std::string login = "https://portal:8800/login?x=1";
  const Case cases[] = {
      {"accepted host, GET",
       "GET",
       "Portal:8799",
       Entry::none,
       {},
       origin("/login", "?x=1"),
       302,
       redirectFields(login, true),
       anchor(login)},
      {"refused host, IPv4 local address", "GET", "", Entry::address, v4("192.0.2.10"),
       origin("/login", "?x=1"), 302, redirectFields("https://192.0.2.10:8800/login?x=1", true),
       anchor("https://192.0.2.10:8800/login?x=1")},
      {"refused host, IPv4-mapped local address shown dotted", "HEAD", "bad host", Entry::address,
       v6("::ffff:192.0.2.10"), origin("/login", "?x=1"), 302,
       redirectFields("https://192.0.2.10:8800/login?x=1", true), ""},
      {"refused host, IPv6 local address in brackets", "GET", "", Entry::address, v6("2001:db8::5"),
       origin("/"), 302, redirectFields("https://[2001:db8::5]:8800/", true),
       anchor("https://[2001:db8::5]:8800/")},
      {"accepted IPv6 host",
       "GET",
       "[2001:db8::1]:8799",
       Entry::none,
       {},
       origin("/"),
       302,
       redirectFields("https://[2001:db8::1]:8800/", true),
       anchor("https://[2001:db8::1]:8800/")},
      {"zone on the local address", "GET", "", Entry::address, v6("fe80::1", "eth0"), origin("/"),
       400, kError, "redirect host unavailable\n"},
      {"no entry",
       "GET",
       "",
       Entry::none,
       {},
       origin("/"),
       400,
       kError,
       "redirect host unavailable\n"},
      {"entry holding nothing",
       "HEAD",
       "",
       Entry::empty,
       {},
       origin("/"),
       400,
       kError,
       "redirect host unavailable\n"},
      {"entry of another type",
       "GET",
       "",
       Entry::notAnAddress,
       {},
       origin("/"),
       400,
       kError,
       "redirect host unavailable\n"},
      {"address without IP", "GET", "", Entry::address, server::protocol::SocketAddress::noIp(8799),
       origin("/"), 400, kError, "redirect host unavailable\n"},
      {"POST gets no body and no content type",
       "POST",
       "portal",
       Entry::none,
       {},
       origin("/form"),
       302,
       redirectFields("https://portal:8800/form", false),
       ""},
      {"lower-case get is not GET",
       "get",
       "portal",
       Entry::none,
       {},
       origin("/"),
       302,
       redirectFields("https://portal:8800/", false),
       ""},
      {"CONNECT",
       "CONNECT",
       "portal:443",
       Entry::none,
       {},
       {server::protocol::TargetForm::authority, "", ""},
       302,
       redirectFields("https://portal:8800/", false),
       ""},
      {"query escaped in Location, raw and HTML-escaped in the body",
       "GET",
       "portal",
       Entry::none,
       {},
       origin("/", "?q=caf\xc3\xa9&y=1"),
       302,
       redirectFields("https://portal:8800/?q=caf%c3%a9&y=1", true),
       anchor("https://portal:8800/?q=caf\xc3\xa9&amp;y=1")},
      {"the host wins over the local address", "GET", "portal", Entry::address, v4("192.0.2.10"),
       origin("/"), 302, redirectFields("https://portal:8800/", true),
       anchor("https://portal:8800/")},
  };
  server::protocol::Handler handler = redirectHandler(8800);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    server::protocol::ConnectionContext context;
    switch (c.entry) {
      case Entry::none:
        break;
      case Entry::empty:
        context.set<localAddressKey>(LocalAddress());
        break;
      case Entry::address:
        context.set<localAddressKey>(LocalAddress(c.local));
        break;
      case Entry::notAnAddress:
        // An int under the same key: the lookup has to notice the type mismatch and treat the
        // address as absent.
        context.set<localAddressKey>(42);
        break;
    }
    server::protocol::Reply reply;
    handler(reply, server::protocol::Request{c.method, c.target, c.host, context});
    EXPECT_EQ(reply.code(), c.code);
    // The table uses only 302 and 400; a row with a third code needs its text added here.
    EXPECT_EQ(reply.statusText(), c.code == 302 ? "Found" : "Bad Request");
    std::map<std::string, std::string> fields;
    // The map ignores field order, and a name sent twice would keep only its last value.
    for (auto* f = reply.fieldsBegin(); f != reply.fieldsEnd(); ++f) fields[f->name] = f->value;
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(reply.body(), c.body);
  }
}

// The rounds ask for /login, /other and /login again, so a URL or body left over from the round
// before would differ from the expected one.
TEST(RedirectHandler, ReusedReplyAndWarmStateGiveTheSameAnswer) {
  server::protocol::Handler handler = redirectHandler(8800);
  server::protocol::ConnectionContext context;
  server::protocol::Reply reply;
  for (int i = 0; i < 3; ++i) {
    reply.clear();
    handler(reply, server::protocol::Request{"GET", origin(i == 1 ? "/other" : "/login"), "portal",
                                             context});
    EXPECT_EQ(reply.body(),
              anchor(i == 1 ? "https://portal:8800/other" : "https://portal:8800/login"));
  }
}

TEST(ConnectionContextHook, RecordsTheLocalAddress) {
  // The ":8799" expected below comes from the default port of v4.
  server::protocol::ConnectionContext context = connectionContext(
      server::protocol::ConnectionContext{}, server::protocol::AcceptedConnection(v4("127.0.0.1")));
  const LocalAddress* entry = context.find<localAddressKey, LocalAddress>();
  // ASSERT rather than EXPECT, because the next lines dereference the entry.
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->toString(), "127.0.0.1:8799");

  // A connection the kernel reports no address for leaves the entry empty.
  server::protocol::ConnectionContext none = connectionContext(
      server::protocol::ConnectionContext{}, server::protocol::AcceptedConnection(std::nullopt));
  // The entry must exist yet hold no value, the state that Entry::empty builds in the table above.
  entry = none.find<localAddressKey, LocalAddress>();
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->has_value());
}

}  // namespace
}  // namespace redirect
