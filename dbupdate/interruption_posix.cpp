#include "interruption.h"

#include <csignal>
#include <initializer_list>

namespace interruption {

namespace {

volatile std::sig_atomic_t caught = 0;

// Async-signal-safe: stores one integer, the first signal wins.
extern "C" void onSignal(int signal)
{
    if (caught == 0)
        caught = signal;
}

} // namespace

void install()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;   // no SA_RESTART: a blocking wait returns early
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    // A reader of the report that went away (dbupdate | head) is no reason
    // to stop an upgrade: the writes fail with EPIPE, and the run goes on.
    std::signal(SIGPIPE, SIG_IGN);
}

int signalNumber()
{
    return caught;
}

} // namespace interruption
