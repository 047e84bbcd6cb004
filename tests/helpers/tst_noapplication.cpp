#include <kaglobal.h>

#include <QtTest/QTest>

// A console process without any application object: the helpers that need
// one report instead of crashing, and eval() needs none.
class tst_NoApplication : public QObject
{
    Q_OBJECT

private slots:
    void messageBoxesLogTheirText();
    void evalNeedsNoApplication();
};

// Each box is logged and answered without asking: with its only button, or
// with the cautious choice (No rather than Yes, whatever the default).
void tst_NoApplication::messageBoxesLogTheirText()
{
    QVERIFY(!QCoreApplication::instance());
    QTest::ignoreMessage(QtWarningMsg, "first line\nsecond line");
    QCOMPARE(warning(QStringLiteral("first line\nsecond line")), QMessageBox::Ok);
    QTest::ignoreMessage(QtWarningMsg, "question?\n(answered No: no message box can be shown here)");
    QCOMPARE(question(QStringLiteral("question?"), QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes),
             QMessageBox::No);
    WaitCursor cursor;   // nothing to push, nothing to pop
}

void tst_NoApplication::evalNeedsNoApplication()
{
    QCOMPARE(eval(QStringLiteral("1+2")), QVariant(3.0));
    QString message;
    QCOMPARE(eval(QStringLiteral("throw 'stop'"), &message), QVariant(QStringLiteral("stop")));
    QCOMPARE(message, QStringLiteral("stop (line 1)"));
}

QTEST_APPLESS_MAIN(tst_NoApplication)
#include "tst_noapplication.moc"
