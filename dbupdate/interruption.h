#ifndef INTERRUPTION_H
#define INTERRUPTION_H

struct sqlite3;

// SIGINT, SIGTERM and SIGHUP during a run: the handler only notes the
// signal; the statement SQLite is running notices it through its progress
// handler and stops with SQLITE_INTERRUPT, so the upgrade rolls the file
// back and the run ends with 128 + the signal's number. On Windows the
// console's control events stand for them: Ctrl+C and Ctrl+Break for
// SIGINT, a closed console window for SIGHUP, logoff and shutdown for
// SIGTERM (interruption_win.cpp).
namespace interruption {

// Installs the handlers (once, at the start of the program), and ignores
// SIGPIPE where there is one.
void install();
// The signal that arrived, 0 while none did.
int signalNumber();
inline bool requested() { return signalNumber() != 0; }
// 128 + the signal's number.
int exitCode();
// Makes the statements of this connection stop once a signal arrived.
void watch(sqlite3 *db);

} // namespace interruption

#endif // INTERRUPTION_H
