// Giving up root for good once the listening socket is bound.
#pragma once

#include "server/error.hpp"

namespace cmd {

// When the effective user ID is 0: clears the supplementary groups, then sets the group ID and the
// user ID to 65534 (real, effective and saved) on every thread of the process, and checks the
// effective IDs of the calling thread afterwards. Under any other effective user ID it changes
// nothing and succeeds.
//
// The error text is the lower-case description of the failing call's error number, or
// "unexpected identity uid=N gid=N" when the calls succeeded but left other IDs behind. A step that
// failed leaves the steps before it in place. When a change that succeeded on the calling thread
// fails or has another outcome on some other thread, the process writes a diagnostic to standard
// error and exits with status 2 at once: it never runs on with threads of different identities.
//
// Call it once, from one thread, while no other thread blocks the last real-time signal.
server::MaybeError dropPrivileges();

}  // namespace cmd
