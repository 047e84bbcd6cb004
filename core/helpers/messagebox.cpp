/*
 * Message boxes for the application. Each of information, question, warning and critical goes
 * through showMessageBox. That function hands the box to an installed handler if there is one.
 * Otherwise it shows a modal QMessageBox when running on a QApplication's thread, or else logs the
 * text and picks an answer without asking. WaitCursor sets an override cursor for its lifetime,
 * and the box uses it to show an arrow while it waits.
 */
#include "kaglobal.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaEnum>
#include <QtCore/QThread>
#include <QtGui/QCursor>
#include <QtWidgets/QApplication>

#include <atomic>

namespace {

// Null means no handler; it is swapped by installMessageBoxHandler and read with acquire order, so
// any thread may install one.
std::atomic<MessageBoxHandler> messageBoxHandler{nullptr};

QGuiApplication *guiApplication()
{
    // Null when there is no application or only a plain QCoreApplication, so cursor calls are
    // skipped there.
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance());
}

// A box needs a QApplication and its thread.
bool canShowWidgets()
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    return app && QThread::currentThread() == app->thread();
}

// The buttons of a set, in the order of their values.
QList<QMessageBox::StandardButton> buttonList(QMessageBox::StandardButtons buttons)
{
    QList<QMessageBox::StandardButton> list;
    // Tests one bit at a time in rising value order, so flags outside FirstButton..LastButton are
    // dropped.
    for (int bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1) {
        if (buttons.testFlag(QMessageBox::StandardButton(bit)))
            list << QMessageBox::StandardButton(bit);
    }
    return list;
}

// The answer of a box that cannot be shown: its only button, or else the
// cautious choice that Escape makes in the real box (Cancel, Abort, Close,
// No), so that nothing is done that nobody agreed to; failing those the
// default button, or else the first button.
QMessageBox::StandardButton unattendedAnswer(const QList<QMessageBox::StandardButton> &buttons,
                                             QMessageBox::StandardButton defaultButton)
{
    if (buttons.isEmpty())
        return QMessageBox::NoButton;
    // A single button is returned as is, even a cautious one; for example, only Ok gives Ok.
    if (buttons.size() > 1) {
        for (const auto cautious : {QMessageBox::Cancel, QMessageBox::Abort, QMessageBox::Close,
                                    QMessageBox::No, QMessageBox::NoToAll}) {
            // Checked in this order, so Yes|No with default Yes answers No, and Retry|Cancel
            // answers Cancel.
            if (buttons.contains(cautious))
                return cautious;
        }
        if (buttons.contains(defaultButton))
            return defaultButton;
    }
    return buttons.first();
}

// A box without a user interface to show it in: its text goes to the log,
// with the answer when there was a choice.
QMessageBox::StandardButton logUnshownBox(const QString &text, QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton defaultButton)
{
    const QList<QMessageBox::StandardButton> list = buttonList(buttons);
    const QMessageBox::StandardButton answer = unattendedAnswer(list, defaultButton);
    if (list.size() > 1) {
        const QMetaObject &meta = QMessageBox::staticMetaObject;
        // The answer's enum name, for example "No", is looked up through Qt's meta-object for the
        // log line.
        const char *name = meta.enumerator(meta.indexOfEnumerator("StandardButtons")).valueToKey(answer);
        qWarning().noquote() << text + QStringLiteral("\n(answered %1: no message box can be shown here)")
                                           .arg(QLatin1String(name));
    } else {
        qWarning().noquote() << text;
    }
    return answer;
}

QMessageBox::StandardButton showMessageBox(QMessageBox::Icon icon, const QString &text,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton)
{
    const QString title = QCoreApplication::applicationName();
    // An installed handler wins even where a real box could be shown, and it also receives the
    // application name as title.
    if (const MessageBoxHandler handler = messageBoxHandler.load(std::memory_order_acquire))
        return handler(icon, title, text, buttons, defaultButton);
    if (!canShowWidgets())
        return logUnshownBox(text, buttons, defaultButton);

    // Pushes an arrow over any busy cursor set elsewhere; leaving the function pops it after exec
    // returns.
    const WaitCursor arrow(Qt::ArrowCursor);

    QWidget *parent = QApplication::activeModalWidget();
    if (!parent)
        parent = QApplication::activeWindow();
    // Parents the box to the top-level window, preferring an open modal dialog, so it stays above
    // the window the user is working in.
    if (parent && parent->window())
        parent = parent->window();

    QMessageBox box(icon, title, text, buttons, parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    // With NoButton, QMessageBox picks its own default.
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

MessageBoxHandler installMessageBoxHandler(MessageBoxHandler handler)
{
    // Returns the previous handler so that a caller can put it back; passing nullptr restores the
    // normal behaviour.
    return messageBoxHandler.exchange(handler, std::memory_order_acq_rel);
}

QMessageBox::StandardButton information(const QString &text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Information, text, buttons, defaultButton);
}

QMessageBox::StandardButton question(const QString &text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Question, text, buttons, defaultButton);
}

QMessageBox::StandardButton warning(const QString &text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Warning, text, buttons, defaultButton);
}

QMessageBox::StandardButton critical(const QString &text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Critical, text, buttons, defaultButton);
}

WaitCursor::WaitCursor(Qt::CursorShape shape)
{
    // Both the constructor and destructor check for a GUI application, so each restore matches a
    // set made under the same application.
    if (guiApplication())
        QGuiApplication::setOverrideCursor(QCursor(shape));
}

WaitCursor::~WaitCursor()
{
    if (guiApplication())
        QGuiApplication::restoreOverrideCursor();
}
