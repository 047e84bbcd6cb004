#include <profile.h>

#include "testsupport.h"

#include <QtCore/QProcess>
#include <QtTest/QTest>

using namespace testsupport;

// Start-up while another program holds data.db or qc.db: the warning says
// the file is in use, not that it is a wrong file (which would send the
// user to replace a good file). One process per case: Profile::instance().
class tst_StartupHeld : public QObject
{
    Q_OBJECT

private slots:
    void heldFileIsInUseNotWrong_data();
    void heldFileIsInUseNotWrong();
};

void tst_StartupHeld::heldFileIsInUseNotWrong_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("data.db") << QStringLiteral("data.db");
    QTest::newRow("qc.db") << QStringLiteral("qc.db");
}

void tst_StartupHeld::heldFileIsInUseNotWrong()
{
    QFETCH(QString, file);
    if (qEnvironmentVariableIsSet("TST_STARTUPHELD_CHILD")) {
        Profile::instance();
        return;
    }
    WorkingDirectory dir;
    QVERIFY(createStoreFiles());

    QProcess shell;
    shell.start(QStringLiteral(SQLITE3_PATH), {file});
    QVERIFY(shell.waitForStarted());
    shell.write("begin exclusive;\nselect 'held';\n");
    QVERIFY(shell.waitForReadyRead(5000));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TST_STARTUPHELD_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("heldFileIsInUseNotWrong:") + file});
    QVERIFY(child.waitForFinished(60000));
    shell.write("commit;\n.quit\n");
    QVERIFY(shell.waitForFinished(5000));

    const QString output = QString::fromUtf8(child.readAllStandardOutput() + child.readAllStandardError());
    QVERIFY2(output.contains(QStringLiteral("数据库文件 %1 正被其他程序使用").arg(file)), qPrintable(output));
    QVERIFY2(!output.contains(QStringLiteral("错误的数据库文件")), qPrintable(output));
}

QTEST_GUILESS_MAIN(tst_StartupHeld)
#include "tst_startupheld.moc"
