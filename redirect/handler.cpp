// The redirect handler.
#include "redirect/handler.hpp"

#include <string>

#include "redirect/redirect_host.hpp"
#include "redirect/target_url.hpp"

namespace redirect {
namespace {

void writeErrorReply(server::protocol::Reply& reply) {
  reply.removeHeader("Content-Length");
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.writeStatus(400, "Bad Request");
  reply.writeBody(kErrorBody);
}

// The IP address the connection arrived on, as a host for the URL; false when there is none
// fit for it (no entry, no IP, or a zone).
bool fallbackHost(const server::protocol::Request& request, std::string& host) {
  const LocalAddress* entry = request.context.find<localAddressKey, LocalAddress>();
  if (entry == nullptr || !entry->has_value()) return false;
  std::string text = (*entry)->toString();
  std::optional<HostPort> split = splitHostPort(text);
  if (!split || !isIpLiteral(split->host)) return false;
  host.assign(split->host);
  return true;
}

}  // namespace

server::protocol::ConnectionContext connectionContext(
    server::protocol::ConnectionContext context,
    const server::protocol::AcceptedConnection& connection) {
  context.set<localAddressKey>(LocalAddress(connection.localAddress()));
  return context;
}

server::protocol::Handler redirectHandler(int targetPort) {
  return [targetPort](server::protocol::Reply& reply, const server::protocol::Request& request) {
    // Kept per thread so that a warm handler allocates nothing.
    thread_local std::string host;
    thread_local std::string url;
    thread_local std::string scratch;

    if (!redirectHost(request.host, host) && !fallbackHost(request, host)) {
      writeErrorReply(reply);
      return;
    }
    url.clear();
    appendTargetUrl(url, host, targetPort, request.target);
    reply.setHeader("Cache-Control", "no-store");

    scratch.clear();
    appendLocation(scratch, url);
    reply.setHeader("Location", scratch);
    bool get = request.method == "GET";
    bool withBody = (get || request.method == "HEAD") && !reply.hasHeader("Content-Type");
    if (withBody) reply.setHeader("Content-Type", "text/html; charset=utf-8");
    reply.writeStatus(302, "Found");
    if (withBody && get) {
      scratch.clear();
      appendAnchorBody(scratch, url, "Found");
      reply.writeBody(scratch);
    }
  };
}

}  // namespace redirect
