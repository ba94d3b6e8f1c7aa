#pragma once
// Waiting for child processes and ending their process groups without
// blocking the io thread. Reaping waits on a pidfd, so no process-wide
// SIGCHLD handler is needed; where the kernel has no pidfds it polls.
#include <optional>

#include "platform/async/clock.hpp"
#include "platform/process.hpp"

namespace platform::async {

// The exit status once the child has exited and is reaped. Cancellable; a
// cancelled wait leaves the child as it was.
Task<process::ExitStatus> reap(process::Child& child);

// The exit status, or nullopt when `limit` on `clock` passes first.
Task<std::optional<process::ExitStatus>> wait_exit(TimeSource& clock, process::Child& child,
                                                   Clock::duration limit);
Task<std::optional<process::ExitStatus>> wait_exit(process::Child& child, Clock::duration limit);

struct GroupEnd {
  std::optional<process::ExitStatus> status;  // the child's; nullopt when it never died
  bool killed = false;                         // the grace ran out: SIGKILL was sent
};

// Ends the child's process group: SIGTERM to the group, then, once `grace`
// on `clock` has passed with a member still alive, SIGKILL. The grace ends as
// soon as the whole group is gone, so a quick exit costs nothing. After
// SIGKILL the child is waited for once more, for at most another grace.
Task<GroupEnd> terminate_group(TimeSource& clock, process::Child& child, Clock::duration grace);

}  // namespace platform::async
