// Nanoseconds per call of each step a keep-alive request takes between the read and the write:
// head parse, host check, the redirect handler and the framing, and all of them in a row.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "redirect/handler.hpp"
#include "redirect/redirect_host.hpp"
#include "server/framing.hpp"
#include "server/request_head.hpp"
#include "server/handler_contract.hpp"

namespace {

constexpr std::string_view kHead =
    "GET /login?x=1 HTTP/1.1\r\n"
    "Host: Portal:8799\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "\r\n";

// The context a connection to 192.0.2.10 gets from the per-connection hook.
server::ConnectionContext localContext() {
  in_addr address{};
  inet_pton(AF_INET, "192.0.2.10", &address);
  server::ConnectionContext context;
  context.set<redirect::localAddressKey>(
      redirect::LocalAddress(server::SocketAddress::ipv4(address, 8799)));
  return context;
}

std::string httpDate() {
  char text[server::kDateLength + 1];
  server::formatHttpDate(std::time(nullptr), text);
  return text;
}

// The parser only reads its bytes, so one copy serves every iteration.
void BM_parseRequestHead(benchmark::State& state) {
  std::string_view bytes = kHead;
  for (auto _ : state) {
    server::HeadScan scan;
    server::RequestHead head;
    server::HeadResult result = server::parseRequestHead(bytes, scan, head);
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
  server::Handler handler = redirect::redirectHandler(8800);
  server::ConnectionContext context = localContext();
  server::Request request{"GET", {server::TargetForm::origin, "/login", "?x=1"}, host, context};
  server::Reply reply;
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
  server::Handler handler = redirect::redirectHandler(8800);
  server::ConnectionContext context = localContext();
  server::Request request{
      "GET", {server::TargetForm::origin, "/login", "?x=1"}, "Portal:8799", context};
  server::Reply reply;
  handler(reply, request);
  const std::string date = httpDate();
  std::string out;
  for (auto _ : state) {
    out.clear();
    server::appendFramedReply(out, reply, true, false, date, server::ConnectionField::none);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_appendFramedReply);

// Parse, handler and framing back to back, as one keep-alive request runs them.
void BM_request(benchmark::State& state) {
  std::string_view bytes = kHead;
  server::Handler handler = redirect::redirectHandler(8800);
  server::ConnectionContext context = localContext();
  server::Reply reply;
  const std::string date = httpDate();
  std::string out;
  for (auto _ : state) {
    server::HeadScan scan;
    server::RequestHead head;
    server::parseRequestHead(bytes, scan, head);
    server::Request request{head.method, head.target, head.hostField, context};
    reply.clear();
    handler(reply, request);
    out.clear();
    server::appendFramedReply(out, reply, head.atLeast11(), false, date,
                              server::ConnectionField::none);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_request);

}  // namespace

BENCHMARK_MAIN();
