#include "kaglobal.h"
#include "scriptvalue_p.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

std::atomic<int> scriptTimeLimit{5000};   // milliseconds; 0 or less: none

using Clock = std::chrono::steady_clock;

// One call of eval(): the script, its deadline and what the engine's hooks
// saw while it ran. The engine's heap carries it as its user data; only the
// calling thread touches it.
struct ScriptRun
{
    QByteArray source;
    bool limited = false;
    Clock::time_point deadline;
    bool stopped = false;        // the deadline passed while the script ran
    int throwLine = 0;           // the line of the latest throw
    duk_context *context = nullptr;
    QVariant value;
    QString error;

    bool deadlinePassed()
    {
        if (!stopped && limited && Clock::now() >= deadline)
            stopped = true;
        return stopped;
    }
};

} // namespace

duk_bool_t coreScriptDeadlinePassed(void *udata)
{
    return static_cast<ScriptRun *>(udata)->deadlinePassed();
}

namespace {

ScriptRun &runOf(duk_context *context)
{
    duk_memory_functions functions;
    duk_get_memory_functions(context, &functions);
    return *static_cast<ScriptRun *>(functions.udata);
}

// The engine checks the deadline between instructions only, every 256k of
// them; a single instruction that joins two long strings takes milliseconds.
// Large allocations therefore check it too: past the deadline they fail,
// which ends the instruction with an error at once, and the engine checks the
// deadline before its next instruction.
constexpr duk_size_t largeAllocation = 64 * 1024;

bool refuseAllocation(void *udata, duk_size_t size)
{
    auto *run = static_cast<ScriptRun *>(udata);
    if (size < largeAllocation || !run->deadlinePassed())
        return false;
    if (run->context)
        coreScriptCheckDeadlineSoon(run->context);
    return true;
}

void *allocate(void *udata, duk_size_t size)
{
    return refuseAllocation(udata, size) ? nullptr : std::malloc(size);
}

void *reallocate(void *udata, void *pointer, duk_size_t size)
{
    return refuseAllocation(udata, size) ? nullptr : std::realloc(pointer, size);
}

void release(void *, void *pointer)
{
    std::free(pointer);
}

// Reached only when the engine finds its own state broken (every call into
// it here is protected); it may not return.
void engineFailed(void *, const char *message)
{
    qFatal("eval: the script engine failed: %s", message);
}

// Notes the line of each throw: the thrown value may be a string or a number,
// which carries no line of its own. The engine calls it with the thrown value
// and throws what it returns.
duk_ret_t noteThrow(duk_context *context)
{
    duk_inspect_callstack_entry(context, -2);   // -1 is this function, -2 the thrower
    if (duk_is_object(context, -1)) {
        duk_get_prop_string(context, -1, "lineNumber");
        runOf(context).throwLine = duk_get_int(context, -1);
        duk_pop(context);
    }
    duk_pop(context);
    return 1;
}

// Compiles and runs the script in the fresh heap's global scope, then
// converts its value.
duk_ret_t runScript(duk_context *context, void *udata)
{
    auto *run = static_cast<ScriptRun *>(udata);
    // The engine's own global object, Duktape, holds the hook; the script
    // sees the ECMAScript globals only.
    duk_get_global_string(context, "Duktape");
    duk_push_c_function(context, noteThrow, 1);
    duk_put_prop_string(context, -2, "errThrow");
    duk_pop(context);
    duk_push_global_object(context);
    duk_del_prop_string(context, -1, "Duktape");
    duk_del_prop_string(context, -1, "CBOR");
    duk_pop(context);

    duk_push_lstring(context, run->source.constData(), duk_size_t(run->source.size()));
    duk_push_string(context, "");   // no file name
    duk_compile(context, DUK_COMPILE_EVAL);   // evaluation code: its value is the last statement's
    duk_call(context, 0);
    run->value = ka::scriptVariant(context, -1);
    return 0;
}

duk_ret_t convertValue(duk_context *context, void *udata)
{
    static_cast<ScriptRun *>(udata)->value = ka::scriptVariant(context, -1);
    return 0;
}

// The message of a script that threw or did not parse, with its line:
// "ReferenceError: foo is not defined (line 3)". The engine words an unknown
// name "identifier 'foo' undefined" and puts the position into a syntax
// error's message; the message keeps the usual wording and one form of line.
duk_ret_t describeError(duk_context *context, void *udata)
{
    auto *run = static_cast<ScriptRun *>(udata);
    int line = run->throwLine;
    if (duk_is_error(context, -1)) {
        duk_get_prop_string(context, -1, "lineNumber");
        line = duk_get_int_default(context, -1, line);
        duk_pop(context);
    }
    duk_to_string(context, -1);   // the thrown value's toString()
    QString text = ka::scriptString(context, -1);

    const QLatin1String unknownNameStart("ReferenceError: identifier '");
    const QLatin1String unknownNameEnd("' undefined");
    const QLatin1String position(" (line ");
    if (text.startsWith(unknownNameStart) && text.endsWith(unknownNameEnd)) {
        const QStringView name = QStringView(text).sliced(unknownNameStart.size()).chopped(unknownNameEnd.size());
        text = QStringLiteral("ReferenceError: %1 is not defined").arg(name);
    } else if (text.startsWith(QLatin1String("SyntaxError: ")) && text.endsWith(QLatin1Char(')'))
               && text.contains(position)) {
        text.truncate(text.lastIndexOf(position));
    }
    run->error = QStringLiteral("%1 (line %2)").arg(text).arg(line);
    return 0;
}

struct HeapDeleter
{
    void operator()(duk_context *context) const { duk_destroy_heap(context); }
};

QVariant evaluate(const QString &script, QString *errorMessage)
{
    if (errorMessage)
        errorMessage->clear();
    ScriptRun run;
    run.source = ka::toScriptText(script);
    const int limit = scriptTimeLimit.load();
    run.limited = limit > 0;
    run.deadline = Clock::now() + std::chrono::milliseconds(limit);

    // Per call: nothing one script defines reaches the next.
    const std::unique_ptr<duk_context, HeapDeleter> heap(
        duk_create_heap(allocate, reallocate, release, &run, engineFailed));
    if (!heap) {
        const QString text = QStringLiteral("the script engine could not start: out of memory; nothing was evaluated");
        if (errorMessage)
            *errorMessage = text;
        else
            qWarning("eval: %s", qPrintable(text));
        return QVariant();
    }
    duk_context *const context = heap.get();
    run.context = context;

    if (duk_safe_call(context, runScript, &run, 0, 1) != DUK_EXEC_SUCCESS) {
        // The thrown value, converted like a result; a limit that passed
        // after the script ended changes nothing.
        duk_dup(context, -1);
        if (duk_safe_call(context, convertValue, &run, 1, 1) != DUK_EXEC_SUCCESS)
            run.value = QVariant();
        duk_pop(context);
        if (run.stopped) {
            run.error = QStringLiteral("the script was stopped after running longer than %1 ms").arg(limit);
        } else {
            duk_dup(context, -1);
            if (duk_safe_call(context, describeError, &run, 1, 1) != DUK_EXEC_SUCCESS) {
                // Its toString() threw: the engine's own form of the value.
                duk_pop(context);
                duk_safe_to_string(context, -1);
                run.error = QStringLiteral("%1 (line %2)").arg(ka::scriptString(context, -1)).arg(run.throwLine);
            }
        }
        if (errorMessage)
            *errorMessage = run.error;
        else
            qWarning("eval: %s", qPrintable(run.error));
    }
    return run.value;
}

} // namespace

QVariant eval(const QString &script)
{
    return evaluate(script, nullptr);
}

QVariant eval(const QString &script, QString *errorMessage)
{
    return evaluate(script, errorMessage);
}

void setEvalTimeLimit(int milliseconds)
{
    scriptTimeLimit.store(milliseconds);
}

int evalTimeLimit()
{
    return scriptTimeLimit.load();
}

void sleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
