// The script engine: the distribution's duktape.c, compiled as C++ with the
// configuration of scriptengine_p.h. Warnings are off for this file only: it
// is not this project's code.

#define DUK_COMPILING_DUKTAPE
#define DUK_SINGLE_FILE   // the engine's internal functions are static
#include "scriptengine_p.h"

#include <duktape.c>

// The two functions below read the engine's internals, which changed only
// between major versions.
static_assert(DUK_VERSION >= 20000L && DUK_VERSION < 30000L, "the script engine must be Duktape 2");

void coreScriptCheckDeadlineSoon(duk_context *context)
{
    // The executor counts down the running thread's interrupt counter and
    // interrupts at zero.
    if (duk_hthread *running = context->heap->curr_thread)
        running->interrupt_counter = 0;
}

bool coreScriptDateValue(duk_context *context, duk_idx_t index, double *milliseconds)
{
    duk_hobject *object = duk_get_hobject(context, index);
    if (!object || DUK_HOBJECT_GET_CLASS_NUMBER(object) != DUK_HOBJECT_CLASS_DATE)
        return false;
    // A Date keeps its time value in an internal property.
    const duk_tval *value = duk_hobject_get_internal_value_tval_ptr(context->heap, object);
    *milliseconds = value && DUK_TVAL_IS_NUMBER(value) ? DUK_TVAL_GET_NUMBER(value) : DUK_DOUBLE_NAN;
    return true;
}
