/*
 * Checks the message-box helpers (information, question, warning, critical), the handler that can
 * answer in their place, and WaitCursor. Two recorders watch the helpers: BoxCloser, an
 * application-wide event filter that notes how the first real QMessageBox looked and clicks one of
 * its buttons, and recordBox, a handler that writes what it was given into the global handled.
 * cleanup() removes any handler and resets handled after every test, so each test starts with the
 * real box and no recorded calls.
 */
#include <kaglobal.h>

#include "testsupport.h"

#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QPushButton>

#include <thread>

using BoxFunction = QMessageBox::StandardButton (*)(const QString &, QMessageBox::StandardButtons,
                                                    QMessageBox::StandardButton);
// Registers the helper signature as a metatype so a helper can be stored in a QTest data column
// and called from the row.
Q_DECLARE_METATYPE(BoxFunction)

namespace {

// What the box looked like while it was open.
struct SeenBox
{
    // Set on the first box only; any later box shown while the closer lives is neither recorded
    // nor clicked.
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QWidget *parent = nullptr;
    // Stays -1 when no override cursor was active while the box was shown.
    int cursorShape = -1;
};

// Presses a button of the next real message box as soon as it is shown
// (a queued click, run by the box's own event loop), and records how the
// box looked.
class BoxCloser : public QObject
{
public:
    explicit BoxCloser(QMessageBox::StandardButton button) : m_button(button)
    {
        // Filtering on the application sees the Show event of every object, including a box made
        // inside a helper; the destructor removes the filter, so a closer acts only within its
        // scope.
        qApp->installEventFilter(this);
    }
    ~BoxCloser() override { qApp->removeEventFilter(this); }
    SeenBox seen;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        // Returning false here and below lets every event, the recorded Show included, reach the
        // box as usual.
        if (!box || event->type() != QEvent::Show || seen.seen)
            return false;
        seen.seen = true;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        // defaultButton() gives the push button, standardButton() maps it back to its enum value,
        // and a box without one records NoButton.
        seen.defaultButton = box->defaultButton() ? box->standardButton(box->defaultButton())
                                                  : QMessageBox::NoButton;
        seen.parent = box->parentWidget();
        seen.cursorShape = QGuiApplication::overrideCursor() ? QGuiApplication::overrideCursor()->shape() : -1;
        // Queued, so the click runs from the event loop the box is waiting in, after the Show
        // event has been handled, and the box closes with m_button as its result.
        QMetaObject::invokeMethod(box->button(m_button), &QAbstractButton::click, Qt::QueuedConnection);
        return false;
    }

private:
    QMessageBox::StandardButton m_button;
};

// What the installed handler was given, and what it answers.
struct HandledBox
{
    // Number of times recordBox ran; tests expect 1 when a handler answered and 0 when none of
    // theirs was reached.
    int calls = 0;
    QMessageBox::Icon kind = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // Thread recordBox ran on, to check that the call is not moved to another thread.
    QThread *thread = nullptr;
    // True if a modal widget was active while the handler ran, which would mean a box widget had
    // been made after all.
    bool widgetShown = false;
    // What recordBox returns; each test sets it before calling a helper.
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
};
// Global because a handler is a plain function pointer with no context to carry it.
HandledBox handled;

QMessageBox::StandardButton recordBox(QMessageBox::Icon kind, const QString &title, const QString &text,
                                      QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton defaultButton)
{
    ++handled.calls;
    handled.kind = kind;
    handled.title = title;
    handled.text = text;
    handled.buttons = buttons;
    handled.defaultButton = defaultButton;
    handled.thread = QThread::currentThread();
    handled.widgetShown = QApplication::activeModalWidget() != nullptr;
    return handled.answer;
}

// A second handler for the chaining test; it leaves handled alone, so handled.calls stays 0 there.
QMessageBox::StandardButton answerOk(QMessageBox::Icon, const QString &, const QString &,
                                     QMessageBox::StandardButtons, QMessageBox::StandardButton)
{
    return QMessageBox::Ok;
}

} // namespace

class tst_MessageBox : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void boxes_data();
    void boxes();
    void handlerAnswersInsteadOfBox_data();
    void handlerAnswersInsteadOfBox();
    void handlerOnWorkerThread();
    void installReturnsPreviousHandler();
    void answeredOffGuiThread_data();
    void answeredOffGuiThread();
    void parentIsActiveModalWindow();
    void arrowCursorOverBox();
    void nestedWaitCursors();
};

void tst_MessageBox::cleanup()
{
    // nullptr brings the real box back for the next test.
    installMessageBoxHandler(nullptr);
    handled = HandledBox();
}

void tst_MessageBox::boxes_data()
{
    QTest::addColumn<BoxFunction>("function");
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("defaultButton");
    QTest::addColumn<int>("press");
    QTest::addColumn<QString>("appName");

    // The application name differs across rows ("Other") to show that the title follows it.
    QTest::newRow("information") << BoxFunction(&information) << int(QMessageBox::Information)
        << int(QMessageBox::Ok) << int(QMessageBox::NoButton) << int(QMessageBox::Ok) << "Workstation";
    QTest::newRow("question, default No") << BoxFunction(&question) << int(QMessageBox::Question)
        << int(QMessageBox::Yes | QMessageBox::No) << int(QMessageBox::No) << int(QMessageBox::Yes)
        << "Workstation";
    QTest::newRow("warning, Ok default") << BoxFunction(&warning) << int(QMessageBox::Warning)
        << int(QMessageBox::Ok | QMessageBox::Cancel) << int(QMessageBox::Ok)
        << int(QMessageBox::Cancel) << "Other";
    QTest::newRow("critical") << BoxFunction(&critical) << int(QMessageBox::Critical)
        << int(QMessageBox::Retry | QMessageBox::Abort) << int(QMessageBox::NoButton)
        << int(QMessageBox::Abort) << "Workstation";
}

// Without a handler the real box is shown.
void tst_MessageBox::boxes()
{
    QFETCH(BoxFunction, function);
    QFETCH(int, icon);
    QFETCH(int, buttons);
    QFETCH(int, defaultButton);
    QFETCH(int, press);
    QFETCH(QString, appName);

    QCoreApplication::setApplicationName(appName);
    // Made before the call so its filter is in place when the box shows; the queued click makes
    // the helper return press.
    BoxCloser closer{QMessageBox::StandardButton(press)};
    const auto result = function(QStringLiteral("message"), QMessageBox::StandardButtons(buttons),
                                 QMessageBox::StandardButton(defaultButton));
    QVERIFY(closer.seen.seen);
    QCOMPARE(int(result), press);
    QCOMPARE(closer.seen.title, appName);
    QCOMPARE(closer.seen.text, QStringLiteral("message"));
    QCOMPARE(int(closer.seen.icon), icon);
    // No modal widget is active in this test, so the box has no parent.
    QCOMPARE(closer.seen.parent, nullptr);
    // When no default was asked for, the shown box may still pick one of its own, so only a
    // requested default is compared.
    if (defaultButton != QMessageBox::NoButton)
        QCOMPARE(int(closer.seen.defaultButton), defaultButton);
}

void tst_MessageBox::handlerAnswersInsteadOfBox_data()
{
    // The same rows, so the handler receives exactly what the real box showed in boxes().
    boxes_data();
}

// The handler is given what the box would show and answers for it; no
// widget is made.
void tst_MessageBox::handlerAnswersInsteadOfBox()
{
    QFETCH(BoxFunction, function);
    QFETCH(int, icon);
    QFETCH(int, buttons);
    QFETCH(int, defaultButton);
    QFETCH(int, press);
    QFETCH(QString, appName);

    QCoreApplication::setApplicationName(appName);
    // Also a guard: should a real box appear, it is recorded and closed instead of leaving the
    // test waiting.
    BoxCloser closer{QMessageBox::StandardButton(press)};   // presses a real box, if one came
    handled.answer = QMessageBox::StandardButton(press);
    // cleanup() left no handler, so installing reports nullptr as the one before.
    QVERIFY(installMessageBoxHandler(&recordBox) == nullptr);
    const auto result = function(QStringLiteral("message"), QMessageBox::StandardButtons(buttons),
                                 QMessageBox::StandardButton(defaultButton));
    QVERIFY(!closer.seen.seen);
    QCOMPARE(handled.calls, 1);
    QVERIFY(!handled.widgetShown);
    QCOMPARE(int(result), press);
    QCOMPARE(int(handled.kind), icon);
    QCOMPARE(handled.title, appName);
    QCOMPARE(handled.text, QStringLiteral("message"));
    QCOMPARE(int(handled.buttons), buttons);
    QCOMPARE(int(handled.defaultButton), defaultButton);
    // The handler runs on the thread that asked for the box.
    QCOMPARE(handled.thread, QThread::currentThread());
}

// A box asked for on a worker thread goes to the handler on that thread.
void tst_MessageBox::handlerOnWorkerThread()
{
    installMessageBoxHandler(&recordBox);
    handled.answer = QMessageBox::Yes;
    QMessageBox::StandardButton result = QMessageBox::NoButton;
    QThread *worker = nullptr;
    // A plain std::thread; QThread::currentThread() inside it gives that thread's own QThread
    // object, compared after join().
    std::thread([&] {
        worker = QThread::currentThread();
        // Called with text only; the helper's default buttons are Yes|No, as checked below.
        result = question(QStringLiteral("from a worker"));
    }).join();
    QCOMPARE(result, QMessageBox::Yes);
    QCOMPARE(handled.calls, 1);
    QCOMPARE(handled.thread, worker);
    QVERIFY(handled.thread != QThread::currentThread());
    QCOMPARE(int(handled.buttons), int(QMessageBox::Yes | QMessageBox::No));
}

// Installing returns the handler before it; nullptr brings the real box back.
void tst_MessageBox::installReturnsPreviousHandler()
{
    QVERIFY(installMessageBoxHandler(&recordBox) == nullptr);
    QVERIFY(installMessageBoxHandler(&answerOk) == &recordBox);
    QCOMPARE(warning(QStringLiteral("answered")), QMessageBox::Ok);
    QVERIFY(installMessageBoxHandler(nullptr) == &answerOk);
    // recordBox was replaced before any box was asked for, so it never ran.
    QCOMPARE(handled.calls, 0);

    // With the handler removed, the real box shows again and is closed with Cancel.
    BoxCloser closer{QMessageBox::Cancel};
    QCOMPARE(warning(QStringLiteral("shown"), QMessageBox::Ok | QMessageBox::Cancel), QMessageBox::Cancel);
    QVERIFY(closer.seen.seen);
}

void tst_MessageBox::answeredOffGuiThread_data()
{
    QTest::addColumn<BoxFunction>("function");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("defaultButton");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("logged");

    // The expected log line is the text, then the answer in parentheses; the row with a lone Ok
    // logs the text alone.
    const QString answered = QStringLiteral("text\n(answered %1: no message box can be shown here)");
    // Each row pins the answer for its button set: Yes/No with default Yes gives No, Retry/Abort
    // gives Abort, Ok/Help with default Help gives Help.
    QTest::newRow("question Yes/No, default Yes") << BoxFunction(&question)
        << int(QMessageBox::Yes | QMessageBox::No) << int(QMessageBox::Yes) << int(QMessageBox::No)
        << answered.arg(QLatin1String("No"));
    QTest::newRow("question Yes/No/Cancel") << BoxFunction(&question)
        << int(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel) << int(QMessageBox::NoButton)
        << int(QMessageBox::Cancel) << answered.arg(QLatin1String("Cancel"));
    QTest::newRow("warning Ok") << BoxFunction(&warning) << int(QMessageBox::Ok)
        << int(QMessageBox::NoButton) << int(QMessageBox::Ok) << QStringLiteral("text");
    QTest::newRow("critical Retry/Abort") << BoxFunction(&critical)
        << int(QMessageBox::Retry | QMessageBox::Abort) << int(QMessageBox::Retry)
        << int(QMessageBox::Abort) << answered.arg(QLatin1String("Abort"));
    QTest::newRow("information Ok/Help, default Help") << BoxFunction(&information)
        << int(QMessageBox::Ok | QMessageBox::Help) << int(QMessageBox::Help)
        << int(QMessageBox::Help) << answered.arg(QLatin1String("Help"));
}

// Without a handler, a box asked for on a worker thread cannot be shown: it
// is logged and answered with the cautious choice, never with NoButton.
void tst_MessageBox::answeredOffGuiThread()
{
    QFETCH(BoxFunction, function);
    QFETCH(int, buttons);
    QFETCH(int, defaultButton);
    QFETCH(int, answer);
    QFETCH(QString, logged);

    // Collects the warnings logged while it lives; exactly one line, logged, is expected.
    testsupport::WarningCapture capture;
    QMessageBox::StandardButton result = QMessageBox::NoButton;
    // No handler is installed here, so the helper takes its worker-thread path without a box.
    std::thread([&] {
        result = function(QStringLiteral("text"), QMessageBox::StandardButtons(buttons),
                          QMessageBox::StandardButton(defaultButton));
    }).join();
    QCOMPARE(int(result), answer);
    QCOMPARE(capture.warnings(), QStringList{logged});
}

void tst_MessageBox::parentIsActiveModalWindow()
{
    QWidget window;
    QDialog dialog(&window);
    dialog.setModal(true);
    window.show();
    dialog.show();
    // Showing and activation happen asynchronously, so this waits until the dialog is the active
    // modal widget before asking for a box.
    QTRY_COMPARE(QApplication::activeModalWidget(), &dialog);

    BoxCloser closer{QMessageBox::Ok};
    warning(QStringLiteral("over the dialog"), QMessageBox::Ok, QMessageBox::NoButton);
    QVERIFY(closer.seen.seen);
    // The box is parented to the active modal widget rather than to the top-level window.
    QCOMPARE(closer.seen.parent, &dialog);
}

void tst_MessageBox::arrowCursorOverBox()
{
    // Precondition: no override cursor, so the one seen inside comes from WaitCursor.
    QVERIFY(!QGuiApplication::overrideCursor());
    {
        WaitCursor busy;
        BoxCloser closer{QMessageBox::Ok};
        information(QStringLiteral("busy"), QMessageBox::Ok, QMessageBox::NoButton);
        // While the box is shown the override cursor is an arrow, and after it closes the wait
        // cursor is back.
        QCOMPARE(closer.seen.cursorShape, int(Qt::ArrowCursor));
        QVERIFY(QGuiApplication::overrideCursor());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    // Leaving the scope pops the wait cursor, leaving no override at all.
    QVERIFY(!QGuiApplication::overrideCursor());
}

void tst_MessageBox::nestedWaitCursors()
{
    {
        WaitCursor outer;
        {
            // A nested WaitCursor with a shape covers the outer one and restores it when it goes.
            WaitCursor inner(Qt::CrossCursor);
            QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::CrossCursor);
        }
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    QVERIFY(!QGuiApplication::overrideCursor());
}

// QTEST_MAIN makes a QApplication, which the widget tests above need.
QTEST_MAIN(tst_MessageBox)
#include "tst_messagebox.moc"
