/// \file kaglobal.h
/// Core's free helpers: ratios, dilutions and rounding (fraction(),
/// dilutionList(), round()), sample numbers and records (nextSampleNo(),
/// samplePrefix(), setGeneratedValue()), script expressions (eval(),
/// setEvalTimeLimit()), a pause (sleep()), the message boxes (information(),
/// question(), warning(), critical()), the scoped classes BoolLocker and
/// WaitCursor, and the enumeration ka::SampleType.
///
/// The helpers are free functions in the global namespace, where their short
/// names can meet others: POSIX's sleep() in seconds from <unistd.h> (see
/// sleep()), C's round() from <math.h>. The same functions are also in the
/// namespace ka (ka::sleep(), ka::round(), ...), where no such name is met;
/// new code may prefer those.

#ifndef CORE_KAGLOBAL_H
#define CORE_KAGLOBAL_H

#include "core_export.h"

#include <QtCore/QDate>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtSql/QSqlRecord>
#include <QtWidgets/QMessageBox>

#include <algorithm>
#include <chrono>
#include <limits>
#include <type_traits>

/// Core's enumerations, and the helpers of kaglobal.h under names that
/// cannot meet the C library's.
namespace ka {

/// The kind of a sample. Only statim and QC samples have a sample number
/// prefix; every other value is an ordinary sample.
enum SampleType : int {
    OrdinarySample = 0,   ///< a routine sample, no prefix
    StatimSample = 1,     ///< an emergency sample
    QcSample = 2          ///< a quality-control sample
};

} // namespace ka

/// The value of the first ratio found anywhere in text: two decimal numbers
/// (optional sign, digits, optional '.' and digits; no exponent) separated by
/// ':' or '/', white space allowed around the separator ("1/10" gives 0.1,
/// "1 : 40" gives 0.025). *found (when given) tells whether a ratio was found;
/// without one the result is 0.0. Digits of every script count by their
/// value: full-width "１/２" and Arabic-Indic digits give 0.5 as "1/2" does. A
/// number too long for a double is no ratio: not found, 0.0. A zero
/// denominator gives the IEEE quotient (infinity, or NaN for "0/0") and counts
/// as found. Safe to call from several threads.
CORE_EXPORT double fraction(const QString &text, bool *found = nullptr);

/// The 19 dilution texts from "1/1" to "4/5", in their fixed order; a new list
/// on every call.
CORE_EXPORT QStringList dilutionList();

/// value written with the format ('e', 'E', 'f', 'g', 'G') and digits as
/// printf does, correctly rounded (exact ties to the even digit), and read
/// back: round(2.675, 2, 'f') is 2.67 (2.675 is stored just below the tie),
/// round(0.125, 2, 'f') is 0.12.
CORE_EXPORT double round(double value, int digits, char format = 'f');

/// One more than the highest numeric sample number of the day in the patient
/// table of data.db ('12b' counts as 12, 'S5' as 0), and at least 1: 1 for a
/// day without samples. Only reads; nothing is reserved.
///
/// Numbers no int can follow (2147483647 and larger, such as a mistyped
/// '99999999999') can never be proposed, so they are left out of the maximum:
/// the day goes on from its highest number below them. Each such number is
/// logged once per process as a warning line starting ".\\kaglobal(152):",
/// with the file, the day and the number, so that it can be corrected.
///
/// 0 when the number could not be found: data.db could not be read (in use
/// by another program past the 5 s busy time-out, damaged, no patient
/// table, not open). Numbering starts at 1, so 0 is never a number this
/// function proposes: a caller that takes it as a sample number anyway gets
/// one that no numbered sample carries, never one that may already be in use.
/// Each failure is logged as one warning line with a fixed prefix
/// (".\\kaglobal(145):" preparing, ".\\kaglobal(148):" running the
/// statement), the file and the day, and the cause.
CORE_EXPORT int nextSampleNo(const QDate &date);
/// The same; *ok (when given) is set to false on a failure, when 0 is
/// returned, and to true otherwise.
CORE_EXPORT int nextSampleNo(const QDate &date, bool *ok);

/// The sample number prefix of a kind of sample: the statim_sample_prefix
/// setting (default "S") for statim samples, qc_sample_prefix (default "QC")
/// for QC samples, nothing otherwise.
CORE_EXPORT QString samplePrefix(ka::SampleType type);

/// Sets a field of the record (name matched without regard to case) and marks
/// it generated, so statements built from the record include it. A name the
/// record lacks changes nothing.
CORE_EXPORT void setGeneratedValue(QSqlRecord &record, const QString &name, const QVariant &value);

/// Evaluates a script (ECMAScript 5.1) in a fresh engine: nothing one call
/// defines is seen by the next. A number gives a double, a string a QString,
/// a boolean a bool, undefined and null an invalid QVariant, a Date a
/// QDateTime, an array a QVariantList and any other object a QVariantMap of
/// its own enumerable properties (so an error object gives an empty
/// QVariantMap, as ({}) does); elements and properties are converted the same
/// way. Numbers become text as ECMAScript defines it (String(0.1 + 0.2) is
/// "0.30000000000000004"). A script that throws, does not parse or names an
/// unknown variable gives the thrown value, converted as above, and writes one
/// warning line with the error's kind, message and line:
/// "eval: ReferenceError: x is not defined (line 1)"; a thrown string or
/// number stands for the error ("eval: stop (line 1)").
///
/// Safe to call from any thread at once, and needs no QCoreApplication.
///
/// A script that runs longer than evalTimeLimit() (an endless loop in a
/// formula, a string doubled in a loop) is stopped from inside the engine,
/// also when it catches errors, and counts as a script error: the result is
/// the error value's form (an empty QVariantMap) and the warning line reads
/// "eval: the script was stopped after running longer than 5000 ms" (with the
/// limit in force).
CORE_EXPORT QVariant eval(const QString &script);
/// The same, but a script error is handed to the caller instead of the log:
/// *errorMessage is the text of that warning line (without "eval: "), or
/// empty when the script ran without error.
CORE_EXPORT QVariant eval(const QString &script, QString *errorMessage);

/// Sets how long, in milliseconds, a script given to eval() may run before
/// it is stopped; 0 or less lets scripts run without a limit. One setting
/// for the whole process, read at the start of each eval(); safe to call
/// from any thread.
CORE_EXPORT void setEvalTimeLimit(int milliseconds);
/// The time limit of eval() in milliseconds: 5000 unless the application set
/// another with setEvalTimeLimit().
CORE_EXPORT int evalTimeLimit();

/// Suspends the calling thread for the given number of milliseconds; returns
/// at once for 0 or less. Nothing else runs on the thread meanwhile, not even
/// its event loop.
///
/// The name is also POSIX's: `unsigned sleep(unsigned seconds)` from
/// <unistd.h>, which many headers bring in. In the global namespace the call
/// picks its function by the argument's type:
/// - sleep(100) (an int), sleep(timer.elapsed()) (a qint64), a long, a
///   std::size_t or a std::chrono duration (sleep(250ms), sleep(2s)): a pause
///   in milliseconds, through the overloads below.
/// - sleep(100u) or sleep(unsignedVariable), an unsigned int: where
///   <unistd.h> is seen, POSIX's sleep matches as well as
///   sleep(const unsigned int &) and the call does not compile ("call of
///   overloaded 'sleep(unsigned int)' is ambiguous"); without <unistd.h> it
///   is a pause in milliseconds. It is never silently seconds.
///
/// ka::sleep() takes every integer type and durations, and never meets
/// POSIX's function: prefer it in new code.
CORE_EXPORT void sleep(int milliseconds);
/// A pause for a duration: sleep(std::chrono::milliseconds(250)),
/// sleep(std::chrono::seconds(2)) (2000 ms). Returns at once for zero or
/// less.
inline void sleep(std::chrono::milliseconds duration)
{
    for (auto left = duration.count(); left > 0;) {
        const int step = int(std::min<decltype(left)>(left, std::numeric_limits<int>::max()));
        sleep(step);
        left -= step;
    }
}
/// A pause of the given number of milliseconds, a long; returns at once for 0 or less.
inline void sleep(long milliseconds)
{
    sleep(std::chrono::milliseconds(milliseconds));
}
/// A pause of the given number of milliseconds, a long long such as
/// QElapsedTimer::elapsed() gives; returns at once for 0 or less.
inline void sleep(long long milliseconds)
{
    sleep(std::chrono::milliseconds(milliseconds));
}
/// A pause of the given number of milliseconds, an unsigned int. Where POSIX's
/// sleep(unsigned) in seconds is declared as well, a call with an unsigned
/// int is ambiguous and does not compile: write sleep(int(n)) or ka::sleep(n).
inline void sleep(const unsigned int &milliseconds) // sleep(unsigned) is POSIX's, in SECONDS: call ka::sleep(n) or sleep(int(n)) for milliseconds
{
    sleep(std::chrono::milliseconds(milliseconds));
}
/// A pause of the given number of milliseconds, an unsigned long long (a
/// quint64).
inline void sleep(unsigned long long milliseconds)
{
    sleep(std::chrono::milliseconds(
        std::min<unsigned long long>(milliseconds, std::numeric_limits<std::chrono::milliseconds::rep>::max())));
}
/// A pause of the given number of milliseconds, an unsigned long (a
/// std::size_t on Linux; 32 bits on Windows).
inline void sleep(unsigned long milliseconds)
{
    sleep(static_cast<unsigned long long>(milliseconds));
}

/// Gives a flag a value for as long as the object lives, then puts back the
/// value the flag had at construction. Not a thread lock.
class BoolLocker
{
public:
    /// Sets flag to value and remembers its previous value.
    explicit BoolLocker(bool &flag, bool value = true)
        : m_flag(&flag), m_saved(flag)
    {
        flag = value;
    }
    ~BoolLocker() { *m_flag = m_saved; }

    BoolLocker(const BoolLocker &) = delete;
    BoolLocker &operator=(const BoolLocker &) = delete;

private:
    bool *m_flag;
    bool m_saved;
};

/// An information box, the first of the message boxes information(),
/// question(), warning() and critical(). Each shows a modal box titled with
/// the application's name, over the active modal dialog or the active window,
/// with the arrow cursor even while a busy cursor is shown, and returns the
/// button that closed it.
/// The default button is set only when it is not QMessageBox::NoButton.
///
/// With a handler installed by installMessageBoxHandler(), no box is shown:
/// the handler is called in its place, on the calling thread, and its answer
/// is returned.
///
/// Otherwise, without a QApplication (a console program, a test, a tool) or
/// off the application's thread, no widget is made either: the text is
/// written as one warning line and the box is answered without asking. The
/// answer is the box's only button; with several, the cautious choice that
/// Escape makes in the real box: Cancel, else Abort, else Close, else No
/// (else NoToAll); failing those, the default button, else the first
/// button. question() with Yes and No therefore answers No. When there was
/// a choice, the warning line ends with a line naming the answer:
/// "(answered No: no message box can be shown here)".
CORE_EXPORT QMessageBox::StandardButton information(
    const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
/// A question box (Yes and No unless buttons says otherwise), as information()
/// describes; the caller looks at the button returned.
CORE_EXPORT QMessageBox::StandardButton question(
    const QString &text,
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
/// A warning box, as information() describes. Core's own start-up problems
/// are shown with it.
CORE_EXPORT QMessageBox::StandardButton warning(
    const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
/// A box for a failure the user must know about (critical icon), as
/// information() describes.
CORE_EXPORT QMessageBox::StandardButton critical(
    const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

/// A function that answers Core's message boxes in place of the real box,
/// installed with installMessageBoxHandler(). It is given the box's kind
/// (QMessageBox::Information, Question, Warning or Critical, by the function
/// called), its title (the application's name), its text, its buttons and
/// its default button (QMessageBox::NoButton for none), and returns the
/// button the box is to return, normally one of buttons.
///
/// It is called on the thread that asked for the box, which may be any
/// thread (the settings store shows its start-up messages on the thread
/// that first uses it), so it must be thread-safe. It must not call the
/// message-box functions itself.
using MessageBoxHandler = QMessageBox::StandardButton (*)(QMessageBox::Icon kind, const QString &title,
                                                          const QString &text,
                                                          QMessageBox::StandardButtons buttons,
                                                          QMessageBox::StandardButton defaultButton);

/// Installs handler to answer every message box of Core from now on, in
/// place of the real box, in the way qInstallMessageHandler() installs a
/// handler of Qt's log: for test programs, service tools and unattended
/// stations, where a modal box would wait for a user who is not there.
/// nullptr restores the default, the real box. Returns the handler
/// installed before (nullptr for the default), so that a caller can put it
/// back. Safe to call from any thread; a box already being answered is
/// answered by the handler it started with.
CORE_EXPORT MessageBoxHandler installMessageBoxHandler(MessageBoxHandler handler);

/// Shows the given cursor shape for as long as the object lives (a push on the
/// application's override-cursor stack, popped on destruction). Does nothing
/// without a QGuiApplication.
class CORE_EXPORT WaitCursor
{
public:
    /// Pushes the cursor shape.
    explicit WaitCursor(Qt::CursorShape shape = Qt::WaitCursor);
    /// Pops it.
    ~WaitCursor();
    /// Keeps this object's own cursor (assigning changes nothing).
    WaitCursor &operator=(const WaitCursor &) { return *this; }

    /// A copy would pop the cursor twice.
    WaitCursor(const WaitCursor &) = delete;
};

namespace ka {

/// \name The helpers in the namespace ka
/// The free functions of this header under the same names and with the same
/// behaviour, where no name of the C library meets them: ka::sleep(100u) is
/// 100 ms, ka::round(x, 2) never means C's round().
/// @{

/// fraction() in the namespace ka.
inline double fraction(const QString &text, bool *found = nullptr)
{
    return ::fraction(text, found);
}
/// dilutionList() in the namespace ka.
inline QStringList dilutionList()
{
    return ::dilutionList();
}
/// round() in the namespace ka.
inline double round(double value, int digits, char format = 'f')
{
    return ::round(value, digits, format);
}
/// nextSampleNo() in the namespace ka.
inline int nextSampleNo(const QDate &date, bool *ok = nullptr)
{
    return ::nextSampleNo(date, ok);
}
/// samplePrefix() in the namespace ka.
inline QString samplePrefix(SampleType type)
{
    return ::samplePrefix(type);
}
/// setGeneratedValue() in the namespace ka.
inline void setGeneratedValue(QSqlRecord &record, const QString &name, const QVariant &value)
{
    ::setGeneratedValue(record, name, value);
}
/// eval() in the namespace ka; with errorMessage, a script error goes to the
/// caller instead of the log.
inline QVariant eval(const QString &script, QString *errorMessage = nullptr)
{
    return errorMessage ? ::eval(script, errorMessage) : ::eval(script);
}
/// setEvalTimeLimit() in the namespace ka.
inline void setEvalTimeLimit(int milliseconds)
{
    ::setEvalTimeLimit(milliseconds);
}
/// evalTimeLimit() in the namespace ka.
inline int evalTimeLimit()
{
    return ::evalTimeLimit();
}
/// sleep() in the namespace ka: a pause of the given number of milliseconds
/// for every integer type (ka::sleep(100u) is 100 ms too); returns at once
/// for 0 or less.
template <typename Integer,
          std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>, int> = 0>
inline void sleep(Integer milliseconds)
{
    if constexpr (std::is_signed_v<Integer>)
        ::sleep(std::chrono::milliseconds(milliseconds));
    else
        ::sleep(std::chrono::milliseconds(
            std::min<unsigned long long>(milliseconds, std::numeric_limits<std::chrono::milliseconds::rep>::max())));
}
/// sleep() in the namespace ka for a duration: ka::sleep(std::chrono::seconds(2)).
inline void sleep(std::chrono::milliseconds duration)
{
    ::sleep(duration);
}
/// information() in the namespace ka.
inline QMessageBox::StandardButton information(const QString &text,
                                               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                               QMessageBox::StandardButton defaultButton = QMessageBox::NoButton)
{
    return ::information(text, buttons, defaultButton);
}
/// question() in the namespace ka.
inline QMessageBox::StandardButton question(const QString &text,
                                            QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                            QMessageBox::StandardButton defaultButton = QMessageBox::NoButton)
{
    return ::question(text, buttons, defaultButton);
}
/// warning() in the namespace ka.
inline QMessageBox::StandardButton warning(const QString &text,
                                           QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                           QMessageBox::StandardButton defaultButton = QMessageBox::NoButton)
{
    return ::warning(text, buttons, defaultButton);
}
/// critical() in the namespace ka.
inline QMessageBox::StandardButton critical(const QString &text,
                                            QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                            QMessageBox::StandardButton defaultButton = QMessageBox::NoButton)
{
    return ::critical(text, buttons, defaultButton);
}

/// @}

} // namespace ka

#endif // CORE_KAGLOBAL_H
