#ifndef SCRIPTENGINE_P_H
#define SCRIPTENGINE_P_H

// Internal to Core: the configuration of the script engine (Duktape) that
// eval() runs on. Included before <duktape.h> wherever the engine is used,
// and by the unit that compiles the engine itself, so that both see one
// configuration.
//
// The engine is the distribution's single-file Duktape (duktape.c with its
// duk_config.h, found by CMake), compiled into Core with three changes to its
// stock configuration. duk_config.h sets every option itself, so they are
// made after it and not on the command line.

#include <duk_config.h>

// Every 256k bytecode instructions the engine asks
// coreScriptDeadlinePassed() whether the script has run out of time; when it
// says yes, the engine throws a RangeError that no catch clause of the script
// can keep, until the script has ended.
#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) coreScriptDeadlinePassed(udata)

// The engine's errors unwind as C++ exceptions instead of longjmp(), so that
// C++ code between the engine's calls (the conversion of a result into
// QVariants) runs its destructors when a script error passes through it.
#define DUK_USE_CPP_EXCEPTIONS
#include <exception>
#include <stdexcept>

// The engine's functions stay inside Core: without this they would be
// exported from it, and clash with any other Duktape a program loads.
#undef DUK_EXTERNAL_DECL
#undef DUK_EXTERNAL
#define DUK_EXTERNAL_DECL extern
#define DUK_EXTERNAL

// The heap user data of a script's run: true once the script must stop.
// Must keep answering true until the script has ended.
duk_bool_t coreScriptDeadlinePassed(void *udata);

// Two look-ups into the engine's internals, which its API lacks; they are
// compiled with the engine's own source (scriptengine.cpp), so they always
// match its layout.

// Makes the engine call coreScriptDeadlinePassed() before its next
// instruction instead of after up to 256k more: for a deadline that was found
// passed between two checks (in an allocation).
void coreScriptCheckDeadlineSoon(duk_context *context);

// True when the value at index is a Date object (made by the engine's Date,
// whatever the script did to Date or its prototype); *milliseconds is then
// its time since the epoch, NaN for an invalid date.
bool coreScriptDateValue(duk_context *context, duk_idx_t index, double *milliseconds);

#endif // SCRIPTENGINE_P_H
