#ifndef STOPPOINT_H
#define STOPPOINT_H

// A test hook for the steps of --restore that change the folder: each step
// calls stoppoint::reached() right after its system call. When the
// environment variable DBUPDATE_TEST_KILL_AT holds a number N, the N-th
// call kills the process with SIGKILL, as a power cut would stop it there;
// the tests walk N through every step. Without the variable it does
// nothing.
namespace stoppoint {

void reached();

} // namespace stoppoint

#endif // STOPPOINT_H
