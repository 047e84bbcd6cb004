#include "kaglobal.h"

#include <QtCore/QCoreApplication>
#include <QtQml/QJSEngine>
#include <QtQml/QJSValue>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::atomic<int> scriptTimeLimit{5000};   // milliseconds; 0 or less: none

// Stops the engine's script once the time limit has passed. The engine runs
// the script on the calling thread, so only another thread can interrupt it:
// this one waits for the limit or for stop(), whichever comes first.
class Watchdog
{
public:
    Watchdog(QJSEngine &engine, int milliseconds)
    {
        if (milliseconds <= 0)
            return;
        m_thread = std::thread([this, &engine, milliseconds] {
            std::unique_lock lock(m_mutex);
            if (!m_finished.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                     [this] { return m_done; })) {
                engine.setInterrupted(true);
                m_fired = true;
            }
        });
    }
    ~Watchdog() { stop(); }

    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // Ends the wait; true when the limit had passed and the engine was
    // interrupted.
    bool stop()
    {
        if (m_thread.joinable()) {
            {
                std::lock_guard lock(m_mutex);
                m_done = true;
            }
            m_finished.notify_one();
            m_thread.join();
        }
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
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
    Watchdog watchdog(engine, limit);
    const QJSValue result = engine.evaluate(script, QString(), 1, &stackTrace);
    // An interrupted script ends with an error value and no stack trace; a
    // limit that passed just after the script finished changes nothing.
    const bool stopped = watchdog.stop() && result.isError() && stackTrace.isEmpty();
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
