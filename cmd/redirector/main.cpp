// The daemon's entry: the start-up sequence, then the accept loop until it fails.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/redirector/command_line.hpp"
#include "cmd/redirector/privileges.hpp"
#include "cmd/redirector/readiness.hpp"
#include "redirect/handler.hpp"
#include "server/io/http_service.hpp"
#include "server/io/listener.hpp"
#include "server/log.hpp"

namespace {

void writeStandardError(std::string_view text) {
  server::writeAll(STDERR_FILENO, text);
}

bool isPort(std::int64_t value) {
  return value >= 1 && value <= 65535;
}

// A process started with standard input, output or error closed would hand out their numbers
// to the first descriptors it opens: standard error would then be the listening socket, and the
// log lines would be written into it. Each that is closed is opened on /dev/null instead, before
// anything else is opened.
void openStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one; if /dev/null cannot be had, there is nothing better.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// SIGTERM, SIGINT and SIGHUP end the process at once: SIGTERM even when whoever started it had
// it ignored (SIGHUP and SIGINT that arrive ignored stay so: a shell's nohup and background jobs
// ask for that), and none of the three waits in an inherited signal mask, which every thread
// made later would inherit too. SIGPIPE likewise: a standard error whose reader has gone ends the
// process at the next line, whatever the parent left (writes to clients never raise it, as every
// send says MSG_NOSIGNAL). The action goes back to the default, never to a handler.
void terminateByDefault() {
  for (int signal : {SIGTERM, SIGPIPE}) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ::signal(signal, SIG_DFL);
    }
  }
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&ending, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  openStandardDescriptors();
  terminateByDefault();

  // 1. The command line.
  std::string_view program = argc > 0 ? argv[0] : "redirector";
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  cmd::CommandLine commandLine = cmd::parseCommandLine(arguments);
  switch (commandLine.outcome) {
    case cmd::CommandLineOutcome::help:
      writeStandardError(cmd::usageText(program));
      return 0;
    case cmd::CommandLineOutcome::error:
      writeStandardError(commandLine.message + "\n" + cmd::usageText(program));
      return 2;
    case cmd::CommandLineOutcome::run:
      break;
  }
  const cmd::Options& options = commandLine.options;

  // 2. The ports.
  if (!isPort(options.listenPort) || !isPort(options.targetPort) ||
      options.listenPort == options.targetPort) {
    server::logFatal("invalid or conflicting ports");
  }
  const auto listenPort = static_cast<std::uint16_t>(options.listenPort);
  const auto targetPort = static_cast<int>(options.targetPort);

  // 3. The listening socket, bound while the process may still be root.
  auto opened = server::io::openListener(listenPort);
  if (auto* error = std::get_if<server::Error>(&opened)) {
    server::logFatal("listen: " + error->text);
  }
  server::io::Listener listener = std::get<server::io::Listener>(opened);

  // 4. Root is given up before anything is built or accepted.
  if (server::MaybeError error = cmd::dropPrivileges()) {
    server::io::closeListener(listener);
    server::logFatal("drop privileges: " + error->text);
  }

  // 5. The service around the redirect handler.
  server::io::ServiceSettings settings;
  settings.connection.handler = redirect::redirectHandler(targetPort);
  settings.connectionHook = redirect::connectionContext;
  server::io::HttpService service(std::move(settings));

  // 6. The start-up line, with the identity as it is now.
  unsigned uid = ::geteuid();
  unsigned gid = ::getegid();
  server::logLine("HTTP redirect listening on :" + std::to_string(listenPort) +
                  " -> HTTPS :" + std::to_string(targetPort) + " uid=" + std::to_string(uid) +
                  " gid=" + std::to_string(gid));
  cmd::notifyReady();

  // 7. Serve until accepting fails for good.
  server::io::ServeOutcome outcome = service.serve(listener);
  if (std::holds_alternative<server::io::ServerClosed>(outcome)) return 0;
  server::logFatal("serve: " + std::get<server::Error>(outcome).text);
}
