#include "interruption.h"

#include <atomic>
#include <csignal>
#include <windows.h>

namespace interruption {

namespace {

// The numbers the POSIX signals of the same meaning have, so that a run
// ends with the same exit codes on every platform.
constexpr int hangUp = 1;       // SIGHUP: the console window was closed
constexpr int interrupt = 2;    // SIGINT: Ctrl+C or Ctrl+Break
constexpr int terminate = 15;   // SIGTERM: the user logs off, or Windows shuts down

std::atomic<int> caught{0};

void note(int number)
{
    int none = 0;
    caught.compare_exchange_strong(none, number);   // the first event wins
}

// Windows calls this on a thread of its own.
BOOL WINAPI onControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT: case CTRL_BREAK_EVENT:
        note(interrupt);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        note(hangUp);
        break;
    case CTRL_LOGOFF_EVENT: case CTRL_SHUTDOWN_EVENT:
        note(terminate);
        break;
    default:
        return FALSE;
    }
    // Windows ends the process as soon as this returns from a close,
    // logoff or shutdown event: it waits here while the run rolls back and
    // ends (the end of the process ends this thread too). Windows ends it
    // anyway after its time-out (5 s for a closed window).
    ::Sleep(INFINITE);
    return TRUE;
}

// raise(SIGTERM) inside the process (the test hook in stoppoint.h).
extern "C" void onRaised(int signal)
{
    note(signal);
}

} // namespace

void install()
{
    ::SetConsoleCtrlHandler(onControl, TRUE);
    std::signal(SIGTERM, onRaised);
}

int signalNumber()
{
    return caught.load();
}

} // namespace interruption
