// Telling the service manager that started the daemon that start-up is complete.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

namespace cmd {

// The datagram socket that a value of NOTIFY_SOCKET names: an absolute path, or an abstract name
// when it begins with '@', which stands for the name's leading NUL byte. Values of fewer than two
// bytes, of other forms, or too long to leave room for a terminating NUL in sun_path name none.
struct NotifyAddress {
  sockaddr_un address;
  // What to pass as the address length: an abstract name's length counts no terminating NUL,
  // since every byte it covers is part of the name.
  socklen_t length;
};
std::optional<NotifyAddress> notifyAddress(std::string_view value);

// When NOTIFY_SOCKET names a socket, sends it "READY=1\nMAINPID=<pid>": the service manager may
// start the units ordered after this one. Call it once the start-up line is written, when the
// socket listens and the process runs under the identity it serves with. Nothing is reported and
// nothing changes when that fails: outside a service manager the daemon runs as it always did.
void notifyReady();

}  // namespace cmd
