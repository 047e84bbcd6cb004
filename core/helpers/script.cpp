#include "kaglobal.h"

#include <QtCore/QCoreApplication>
#include <QtQml/QJSEngine>
#include <QtQml/QJSValue>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

std::atomic<int> scriptTimeLimit{5000};   // milliseconds; 0 or less: none

// Stops scripts that run past their deadline. The engine runs a script on
// the calling thread, so only another thread can interrupt it: one thread
// for the whole process, started by the first eval() with a limit, watches
// every running script. A call registers its engine before the script runs
// and removes it afterwards; the engine is interrupted with the lock held,
// so it is never touched after its call has removed it.
class ScriptWatchdog
{
public:
    using Clock = std::chrono::steady_clock;

    static ScriptWatchdog &instance()
    {
        static ScriptWatchdog watchdog;
        return watchdog;
    }

    quint64 watch(QJSEngine *engine, Clock::time_point deadline)
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_entries.emplace(++m_lastTicket, Entry{engine, deadline, false});
        // The thread sleeps until its next deadline (which may belong to a
        // script that has ended since): wake it only to bring that forward.
        if (deadline < m_sleepUntil) {
            m_sleepUntil = deadline;
            m_wake.notify_one();
        }
        return m_lastTicket;
    }

    // Removes the call's engine; true when it was interrupted.
    bool release(quint64 ticket)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_entries.find(ticket);
        const bool fired = it->second.fired;
        m_entries.erase(it);
        return fired;
    }

    ScriptWatchdog(const ScriptWatchdog &) = delete;
    ScriptWatchdog &operator=(const ScriptWatchdog &) = delete;

private:
    struct Entry
    {
        QJSEngine *engine;
        Clock::time_point deadline;
        bool fired;
    };

    ScriptWatchdog() = default;
    ~ScriptWatchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_quit) {
            auto next = Clock::time_point::max();
            const auto now = Clock::now();
            for (auto &[ticket, entry] : m_entries) {
                if (entry.fired)
                    continue;
                if (entry.deadline <= now) {
                    entry.engine->setInterrupted(true);
                    entry.fired = true;
                } else {
                    next = std::min(next, entry.deadline);
                }
            }
            m_sleepUntil = next;
            if (next == Clock::time_point::max())
                m_wake.wait(lock);
            else
                m_wake.wait_until(lock, next);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<quint64, Entry> m_entries;
    quint64 m_lastTicket = 0;
    Clock::time_point m_sleepUntil = Clock::time_point::min();   // until the thread runs
    bool m_quit = false;
    std::thread m_thread;
};

// A script's registration with the watchdog for the length of its run.
class Deadline
{
public:
    Deadline(QJSEngine &engine, int milliseconds)
    {
        if (milliseconds > 0)
            m_ticket = ScriptWatchdog::instance().watch(
                &engine, ScriptWatchdog::Clock::now() + std::chrono::milliseconds(milliseconds));
    }
    ~Deadline() { stop(); }

    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

    // Ends the watch; true when the limit had passed and the engine was
    // interrupted.
    bool stop()
    {
        if (m_ticket)
            m_fired = ScriptWatchdog::instance().release(m_ticket);
        m_ticket = 0;
        return m_fired;
    }

private:
    quint64 m_ticket = 0;
    bool m_fired = false;
};

// The message of a script that threw or did not parse, with its line:
// "ReferenceError: foo is not defined (line 3)".
QString scriptError(const QJSValue &result, const QStringList &stackTrace)
{
    int line = result.isError() ? result.property(QStringLiteral("lineNumber")).toInt() : 0;
    // A frame reads "function:line:column:file".
    if (line <= 0 && !stackTrace.isEmpty())
        line = stackTrace.first().section(QLatin1Char(':'), 1, 1).toInt();
    return QStringLiteral("%1 (line %2)").arg(result.toString()).arg(line);
}

QVariant evaluate(const QString &script, QString *errorMessage)
{
    if (errorMessage)
        errorMessage->clear();
    // The script engine aborts the process when there is no application
    // object; a console caller without one gets no value instead.
    if (!QCoreApplication::instance()) {
        const QString text = QStringLiteral("the script engine needs a QCoreApplication; nothing was evaluated");
        if (errorMessage)
            *errorMessage = text;
        else
            qWarning("eval: %s", qPrintable(text));
        return QVariant();
    }
    QJSEngine engine;   // per call: nothing one script defines reaches the next
    // The engine reports an exception (a throw, a syntax error, an unknown
    // name) only through its stack trace: a thrown value is returned like a
    // result.
    QStringList stackTrace;
    const int limit = scriptTimeLimit.load();
    Deadline deadline(engine, limit);
    const QJSValue result = engine.evaluate(script, QString(), 1, &stackTrace);
    // An interrupted script ends with an error value and no stack trace; a
    // limit that passed just after the script finished changes nothing.
    const bool stopped = deadline.stop() && result.isError() && stackTrace.isEmpty();
    if (stopped || !stackTrace.isEmpty()) {
        const QString text = stopped
            ? QStringLiteral("the script was stopped after running longer than %1 ms").arg(limit)
            : scriptError(result, stackTrace);
        if (errorMessage)
            *errorMessage = text;
        else
            qWarning("eval: %s", qPrintable(text));
    }
    if (result.isNumber())
        return QVariant(result.toNumber());   // the engine hands integers back as int
    if (result.isString())
        return QVariant(result.toString());
    if (result.isBool())
        return QVariant(result.toBool());
    if (result.isUndefined() || result.isNull())
        return QVariant();
    return result.toVariant();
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
