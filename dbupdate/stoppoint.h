#ifndef STOPPOINT_H
#define STOPPOINT_H

// Test hooks, inert unless their environment variable is set.
//
// A test hook for the steps of --restore that change the folder: each step
// calls stoppoint::reached() right after its system call. When the
// environment variable DBUPDATE_TEST_KILL_AT holds a number N, the N-th
// call kills the process with SIGKILL (TerminateProcess on Windows), as a
// power cut would stop it there; the tests walk N through every step.
// Without the variable it does nothing. --init's steps call it too.
namespace stoppoint {

void reached();

// When the environment variable DBUPDATE_TEST_SIGTERM_AT names this point,
// raises SIGTERM here, as a signal arriving at that moment would.
void signalPoint(const char *name);

} // namespace stoppoint

#endif // STOPPOINT_H
