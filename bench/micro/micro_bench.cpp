// Nanoseconds per call of each step a keep-alive request takes between the read and the write:
// head parse, host check, the redirect handler and the framing, all of them in a row, and a whole
// request through the connection's protocol core.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "redirect/handler.hpp"
#include "redirect/redirect_host.hpp"
#include "server/protocol/connection.hpp"
#include "server/protocol/framing.hpp"
#include "server/protocol/handler_contract.hpp"
#include "server/protocol/request_head.hpp"

namespace {
// Every allocation of the process, so that a benchmark can prove that its loop allocates nothing.
std::atomic<std::size_t> allocations{0};
}  // namespace

// All kept out of line: inlined, a free() of what a new expression returned looks mismatched to
// the compiler's allocation checks.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr std::string_view kHead =
    "GET /login?x=1 HTTP/1.1\r\n"
    "Host: Portal:8799\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "\r\n";

// The context a connection to 192.0.2.10 gets from the per-connection hook.
server::protocol::ConnectionContext localContext() {
  in_addr address{};
  inet_pton(AF_INET, "192.0.2.10", &address);
  server::protocol::ConnectionContext context;
  context.set<redirect::localAddressKey>(
      redirect::LocalAddress(server::protocol::SocketAddress::ipv4(address, 8799)));
  return context;
}

std::string httpDate() {
  char text[server::protocol::kDateLength + 1];
  server::protocol::formatHttpDate(std::time(nullptr), text);
  return text;
}

// The parser only reads its bytes, so one copy serves every iteration.
void BM_parseRequestHead(benchmark::State& state) {
  std::string_view bytes = kHead;
  for (auto _ : state) {
    server::protocol::HeadScan scan;
    server::protocol::RequestHead head;
    server::protocol::HeadResult result = server::protocol::parseRequestHead(bytes, scan, head);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(BM_parseRequestHead);

void BM_redirectHost(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    bool accepted = redirect::redirectHost("Portal:8799", out);
    benchmark::DoNotOptimize(accepted);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_redirectHost);

// The reply is reused and cleared as the service does, so its strings stay warm.
void handlerLoop(benchmark::State& state, std::string_view host) {
  server::protocol::Handler handler = redirect::redirectHandler(8800);
  server::protocol::ConnectionContext context = localContext();
  server::protocol::Request request{
      "GET", {server::protocol::TargetForm::origin, "/login", "?x=1"}, host, context};
  server::protocol::Reply reply;
  for (auto _ : state) {
    reply.clear();
    handler(reply, request);
    benchmark::DoNotOptimize(reply.body().data());
  }
}

void BM_redirectHandler(benchmark::State& state) {
  handlerLoop(state, "Portal:8799");
}
BENCHMARK(BM_redirectHandler);

// A request without a usable host falls back to the connection's local address.
void BM_redirectHandlerFallback(benchmark::State& state) {
  handlerLoop(state, "");
}
BENCHMARK(BM_redirectHandlerFallback);

void BM_appendFramedReply(benchmark::State& state) {
  server::protocol::Handler handler = redirect::redirectHandler(8800);
  server::protocol::ConnectionContext context = localContext();
  server::protocol::Request request{
      "GET", {server::protocol::TargetForm::origin, "/login", "?x=1"}, "Portal:8799", context};
  server::protocol::Reply reply;
  handler(reply, request);
  const std::string date = httpDate();
  std::string out;
  for (auto _ : state) {
    out.clear();
    server::protocol::appendFramedReply(out, reply, true, false, date,
                                        server::protocol::ConnectionField::none);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_appendFramedReply);

// Parse, handler and framing back to back, as one keep-alive request runs them.
void BM_request(benchmark::State& state) {
  std::string_view bytes = kHead;
  server::protocol::Handler handler = redirect::redirectHandler(8800);
  server::protocol::ConnectionContext context = localContext();
  server::protocol::Reply reply;
  const std::string date = httpDate();
  std::string out;
  for (auto _ : state) {
    server::protocol::HeadScan scan;
    server::protocol::RequestHead head;
    server::protocol::parseRequestHead(bytes, scan, head);
    server::protocol::Request request{head.method, head.target, head.hostField, context};
    reply.clear();
    handler(reply, request);
    out.clear();
    server::protocol::appendFramedReply(out, reply, head.atLeast11(), false, date,
                                        server::protocol::ConnectionField::none);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_request);

// A typical keep-alive request of a command-line client.
constexpr std::string_view kShortHead =
    "GET /login?x=10 HTTP/1.1\r\n"
    "Host: portal\r\n"
    "User-Agent: curl/8.11.0\r\n"
    "Accept: */*\r\n"
    "\r\n";
static_assert(kShortHead.size() == 80);

// One keep-alive request through the protocol core, as a backend runs it once the bytes are read:
// the head arrives whole, the core reads it, calls the handler, frames the reply and offers it,
// the socket takes all of it, and the core waits for the next request. Returns the reply's size,
// 0 when the core did anything else.
std::size_t serveOne(server::protocol::Connection& connection,
                     server::protocol::ConnectionScratch& scratch) {
  server::protocol::ConnectionStep step = connection.received(kShortHead, scratch);
  std::size_t size = step.send.size();
  step = connection.sent(size, scratch);
  bool waits = !step.close && step.receive && step.send.empty();
  return waits ? size : 0;
}

// The core's own cost per request, the handler's included. Once warm (the handler's strings, the
// reply's fields, the scratch's output) a request allocates nothing: a thousand of them are
// counted before the timed loop, which runs the very same calls.
void BM_connectionRequest(benchmark::State& state) {
  const server::protocol::ConnectionSettings settings{redirect::redirectHandler(8800)};
  server::protocol::ConnectionScratch scratch;
  scratch.setDate(httpDate());
  server::protocol::Connection connection(settings, localContext());
  connection.start();
  if (serveOne(connection, scratch) == 0) {
    state.SkipWithError("the core did not answer the request and wait for the next");
    return;
  }
  std::size_t before = allocations.load(std::memory_order_relaxed);
  for (int i = 0; i < 1000; ++i) serveOne(connection, scratch);
  if (allocations.load(std::memory_order_relaxed) != before) {
    state.SkipWithError("a keep-alive request through the core allocates");
    return;
  }
  for (auto _ : state) {
    std::size_t size = serveOne(connection, scratch);
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_connectionRequest);

}  // namespace

BENCHMARK_MAIN();
