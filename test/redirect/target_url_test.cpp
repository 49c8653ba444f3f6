// The target URL: request URI from each target form, and its Location and HTML forms.
#include "redirect/target_url.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test/support/exact_copy.hpp"

namespace redirect {
namespace {

using server::protocol::RequestTarget;
using server::protocol::TargetForm;

// Checks, mostly from tables, how a redirect's target is written in three steps. A request target
// becomes a path and query, scheme, host and port go before these, and the finished URL is then
// escaped for a header or an HTML body. Targets are filled in by hand instead of parsed, and a
// query brings its own leading question mark. The functions under test append to the caller's
// string, so a test starts from an empty or cleared one unless it checks the appending itself.
RequestTarget target(TargetForm form, std::string_view rawPath, std::string_view query = "") {
  RequestTarget t;
  t.form = form;
  t.rawPath = rawPath;
  t.query = query;
  return t;
}

// Starts from an empty string, so a comparison covers the whole output, with nothing in front of
// it.
std::string requestUri(const RequestTarget& t) {
  std::string out;
  appendRequestUri(out, t);
  return out;
}

using testing_support::ExactCopy;

TEST(RequestUri, PathAndQuery) {
  struct Case {
    std::string rawPath;
    std::string query;
    std::string want;
    std::string note;
  };
  // A path is copied as received if all its bytes may stand raw and each percent sign starts a
  // full escape. One byte that breaks this makes the whole path be decoded and encoded again:
  // "/a%2Fb" stays, but in "/a%2Fb{c" the brace forces "/a/b{c" and then "/a/b%7Bc", which loses
  // the escaped slash. A percent sign without two hexadecimal digits counts as a plain character
  // and becomes %25. The query takes no part in this.
  const std::vector<Case> cases = {
      {"/login", "?x=1", "/login?x=1", "path and query"},
      {"/", "", "/", "root"},
      {"", "", "/", "empty path"},
      {"/caf%c3%a9", "", "/caf%c3%a9", "escapes kept as received, lower case"},
      {"/caf%C3%A9", "", "/caf%C3%A9", "escapes kept as received, upper case"},
      {"/a%2Fb", "", "/a%2Fb", "escaped slash kept when no re-encoding is needed"},
      {"/-._~!$&'()*+,;=:@/[]%41", "", "/-._~!$&'()*+,;=:@/[]%41", "every raw-path byte"},
      {"/caf\xC3\xA9", "", "/caf%C3%A9", "raw UTF-8 is percent-encoded, upper case"},
      {"/a%2Fb{c", "", "/a/b%7Bc", "re-encoding turns an escaped slash into a slash"},
      {"/x#y", "", "/x%23y", "number sign in the path"},
      {"/(x)\"", "", "/%28x%29%22", "raw-path but not path-safe bytes are encoded"},
      {"/%3f{", "", "/%3F%7B", "decoded question mark is encoded again"},
      {"/%41%7e{", "", "/A~%7B", "decoded path-safe bytes are written as themselves"},
      {"/%25{", "", "/%25%7B", "decoded percent sign becomes %25"},
      {"/%c3%a9\xC3\xA9", "", "/%C3%A9%C3%A9", "escaped and raw bytes end up alike"},
      {"/100%", "", "/100%25", "percent sign at the end"},
      {"/a%zz", "", "/a%25zz", "percent sign without hexadecimal digits"},
      {"/a%4", "", "/a%254", "percent sign with one digit before the end"},
      {"/a%4g", "", "/a%254g", "percent sign with one digit"},
      {"/", "?q=caf\xC3\xA9", "/?q=caf\xC3\xA9", "query bytes stay raw"},
      {"/x", "?a#b%zz{", "/x?a#b%zz{", "query kept exactly"},
      {"/x", "?", "/x?", "lone question mark kept"},
  };
  for (const Case& c : cases) {
    // Several inputs differ by one character, so the trace shows the input next to the note.
    SCOPED_TRACE(c.note + " [" + c.rawPath + c.query + "]");
    const ExactCopy path(c.rawPath);
    const ExactCopy query(c.query);
    EXPECT_EQ(requestUri(target(TargetForm::origin, path.view(), query.view())), c.want);
  }
}

TEST(RequestUri, LongReencodedPath) {
  // Longer than any internal buffer, so the output is written in several pieces.
  std::string path = "/";
  std::string want = "/";
  // The brace forces re-encoding. 300 rounds give 601 bytes of input and 1201 of output, so a byte
  // lost or doubled where two pieces meet would break the comparison.
  for (int i = 0; i < 300; ++i) {
    path += "a{";
    want += "a%7B";
  }
  EXPECT_EQ(requestUri(target(TargetForm::origin, path)), want);
}

TEST(RequestUri, TargetForms) {
  struct Case {
    RequestTarget target;
    std::string want;
    std::string note;
  };
  // Origin and absolute targets give their own path, and an empty one becomes "/". For authority,
  // asterisk and opaque targets the path is "/" whatever rawPath holds: opaque "8799" leaves no
  // trace in the result. The query is added for each form, so opaque "x" with "?y=1" gives
  // "/?y=1".
  const std::vector<Case> cases = {
      {target(TargetForm::absolute, "/login", "?x=1"), "/login?x=1", "absolute with path"},
      {target(TargetForm::absolute, ""), "/", "absolute without path"},
      {target(TargetForm::absolute, "", "?x=1"), "/?x=1", "absolute with query only"},
      {target(TargetForm::absolute, "/caf\xC3\xA9"), "/caf%C3%A9", "absolute path re-encoded"},
      {target(TargetForm::authority, ""), "/", "CONNECT host and port"},
      {target(TargetForm::authority, "", "?x"), "/?x", "CONNECT with query"},
      {target(TargetForm::asterisk, "*"), "/", "asterisk"},
      {target(TargetForm::opaque, "8799"), "/", "opaque portal:8799"},
      {target(TargetForm::opaque, "x", "?y=1"), "/?y=1", "opaque urn:x?y=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(requestUri(c.target), c.want);
  }
}

TEST(TargetUrl, Authority) {
  struct Case {
    std::string host;
    int port;
    RequestTarget target;
    std::string want;
    std::string note;
  };
  // The host is passed without brackets and gets them if it is an IPv6 literal, since its colons
  // would otherwise run into the one before the port. The port is written even when it is 443, the
  // default for https.
  const std::vector<Case> cases = {
      {"portal", 8800, target(TargetForm::origin, "/login", "?x=1"),
       "https://portal:8800/login?x=1", "host name"},
      {"192.0.2.10", 8800, target(TargetForm::origin, "/login", "?x=1"),
       "https://192.0.2.10:8800/login?x=1", "IPv4"},
      {"2001:db8::5", 8800, target(TargetForm::origin, "/login", "?x=1"),
       "https://[2001:db8::5]:8800/login?x=1", "IPv6 in brackets"},
      {"::ffff:192.0.2.10", 443, target(TargetForm::origin, "/"),
       "https://[::ffff:192.0.2.10]:443/", "IPv4-mapped literal is an IPv6 host"},
      {"portal", 8800, target(TargetForm::absolute, ""), "https://portal:8800/",
       "absolute without path"},
      {"portal", 8800, target(TargetForm::authority, ""), "https://portal:8800/", "CONNECT"},
      {"portal", 1, target(TargetForm::origin, "/"), "https://portal:1/", "smallest port"},
      {"portal", 65535, target(TargetForm::origin, "/"), "https://portal:65535/", "largest port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::string out;
    appendTargetUrl(out, c.host, c.port, c.target);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TargetUrl, AppendsToExistingText) {
  std::string out = "Location: ";
  // The brace takes the re-encoding route, which must also keep the text that is already there.
  appendTargetUrl(out, "portal", 8800, target(TargetForm::origin, "/a{"));
  EXPECT_EQ(out, "Location: https://portal:8800/a%7B");

  // The assignment drops the earlier text. Four pieces then follow one another in the same string,
  // and an appender that cleared its output would lose the leading ">".
  out = ">";
  appendLocation(out, "\xC3\xA9");
  appendHtmlEscaped(out, "&");
  appendAnchorBody(out, "u", "Found");
  EXPECT_EQ(out, ">%c3%a9&amp;<a href=\"u\">Found</a>.\n\n");
}

TEST(Location, HighBytesEscaped) {
  struct Case {
    std::string url;
    std::string want;
    std::string note;
  };
  // Only bytes from 0x80 up are escaped, in lower-case hexadecimal, whereas a re-encoded path uses
  // upper case. A percent sign passes unchanged, so escapes already in the URL are not encoded
  // twice: "/caf%C3%A9" would keep its form, while a raw query byte C3 becomes %c3.
  const std::vector<Case> cases = {
      {"https://portal:8800/login?x=1", "https://portal:8800/login?x=1", "ASCII unchanged"},
      {"https://portal:8800/?q=caf\xC3\xA9", "https://portal:8800/?q=caf%c3%a9",
       "UTF-8 in the query, lower-case hexadecimal"},
      {"https://p:1/?\x80\xFF", "https://p:1/?%80%ff", "lowest and highest high byte"},
      {"\xFF", "%ff", "only a high byte"},
      {"https://p:1/x?a#b%zz&<'\"", "https://p:1/x?a#b%zz&<'\"", "other bytes unchanged"},
      {"", "", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::string out;
    appendLocation(out, c.url);
    EXPECT_EQ(out, c.want);
  }
}

TEST(HtmlEscaped, FiveCharacters) {
  struct Case {
    std::string text;
    std::string want;
    std::string note;
  };
  // Both quotes become numeric references of five characters each. The ampersand is replaced
  // without looking at what follows it, so "&amp;" grows to "&amp;amp;" and a browser shows the
  // original text again.
  const std::vector<Case> cases = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f", "each of the five"},
      {"&amp;", "&amp;amp;", "no entity is left alone"},
      {"''", "&#39;&#39;", "adjacent"},
      {"caf\xC3\xA9%c3", "caf\xC3\xA9%c3", "high bytes and escapes stay raw"},
      {"https://portal:8800/login?x=1", "https://portal:8800/login?x=1", "nothing to escape"},
      {"", "", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::string out;
    appendHtmlEscaped(out, c.text);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AnchorBody, LinksToTheEscapedUrl) {
  struct Case {
    std::string url;
    std::string want;
    std::string note;
  };
  // The URL stands inside a double-quoted attribute, so a raw quote would end it early. High bytes
  // stay raw here, unlike in the Location form of the same URL.
  const std::vector<Case> cases = {
      {"https://portal:8800/login?x=1", "<a href=\"https://portal:8800/login?x=1\">Found</a>.\n\n",
       "plain"},
      {"https://portal:8800/a?q=x&y=1",
       "<a href=\"https://portal:8800/a?q=x&amp;y=1\">Found</a>.\n\n", "ampersand escaped"},
      {"https://p:1/?q=\"><script>",
       "<a href=\"https://p:1/?q=&#34;&gt;&lt;script&gt;\">Found</a>.\n\n",
       "quote cannot close the attribute"},
      {"https://p:1/?q=caf\xC3\xA9", "<a href=\"https://p:1/?q=caf\xC3\xA9\">Found</a>.\n\n",
       "high bytes raw in the body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::string body;
    appendAnchorBody(body, c.url, "Found");
    EXPECT_EQ(body, c.want);
    std::string escaped;
    appendHtmlEscaped(escaped, c.url);
    // The fixed text is 23 bytes: 9 for the opening tag up to its first quote, 2 for the closing
    // quote and bracket, 5 for "Found", 4 for the end tag, and 3 for the full stop and two line
    // feeds.
    EXPECT_EQ(body.size(), escaped.size() + 23);
  }
}

TEST(AnchorBody, ContentLengthOfTheTypicalRedirect) {
  std::string url;
  appendTargetUrl(url, "portal", 8800, target(TargetForm::origin, "/login", "?x=1"));
  std::string body;
  appendAnchorBody(body, url, "Found");
  EXPECT_EQ(body.size(), 52u);

  // Without clearing url and body, the second redirect would be appended to the first.
  url.clear();
  appendTargetUrl(url, "192.0.2.10", 8800, target(TargetForm::origin, "/login", "?x=1"));
  body.clear();
  appendAnchorBody(body, url, "Found");
  // The host is four bytes longer than "portal", and nothing in the URL needs escaping, so the
  // body grows by exactly four.
  EXPECT_EQ(body.size(), 56u);
}

}  // namespace
}  // namespace redirect
