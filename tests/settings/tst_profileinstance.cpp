#include <analysisresult.h>
#include <kaglobal.h>
#include <profile.h>

#include "testsupport.h"

#include <QtCore/QProcess>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

using namespace testsupport;

namespace {

struct Box
{
    QMessageBox::Icon kind;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    bool widgetShown;
};
QList<Box> boxes;

QMessageBox::StandardButton recordBox(QMessageBox::Icon kind, const QString &title, const QString &text,
                                      QMessageBox::StandardButtons buttons, QMessageBox::StandardButton)
{
    boxes << Box{kind, title, text, buttons, QApplication::activeModalWidget() != nullptr};
    return QMessageBox::Ok;
}

QStringList folderEntries(const QString &path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

// The process's single store, started by an application in an empty working
// directory of its own, with a message-box handler installed: no box is
// shown, the handler sees one message that names the three files and leads
// to dbupdate --init, and no file is created, so that dbupdate --init then
// makes the installation there.
class tst_ProfileInstance : public QObject
{
    Q_OBJECT

private slots:
    void startsInEmptyDirectory();

private:
    WorkingDirectory m_dir;
};

void tst_ProfileInstance::startsInEmptyDirectory()
{
    QCoreApplication::setApplicationName(QStringLiteral("Workstation"));
    installMessageBoxHandler(&recordBox);
    Profile &first = Profile::instance();
    QCOMPARE(&Profile::instance(), &first);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].kind, QMessageBox::Warning);
    QCOMPARE(boxes[0].title, QStringLiteral("Workstation"));
    QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!boxes[0].widgetShown);
    QCOMPARE(boxes[0].text,
             QStringLiteral("文件夹 %1 中没有工作站的安装（找不到 profile.db、data.db、qc.db）。新安装：请在该文件夹中"
                            "运行 dbupdate --init；已有的安装：请在其所在的文件夹中启动程序。")
                 .arg(QDir::toNativeSeparators(QDir::currentPath())));

    // The store works from memory, and whatever it is asked, creates nothing.
    Profile &p = Profile::instance();
    QCOMPARE(p.database().connectionName(), QStringLiteral("profile"));
    QCOMPARE(QUrl(p.dataDatabase().databaseName()).toLocalFile(), QStringLiteral("data.db"));
    QCOMPARE(QUrl(p.qcDatabase().databaseName()).toLocalFile(), QStringLiteral("qc.db"));
    QVERIFY(!p.database().isOpen());
    QCOMPARE(p.value(QStringLiteral("a"), 1).toInt(), 1);
    QVERIFY(!p.setValue(QStringLiteral("a"), 2));
    QCOMPARE(p.value(QStringLiteral("a"), 1).toInt(), 2);
    ClotCurve curve;
    curve.append(0.0, 0.1, {1.0, 2.0});
    QVERIFY(!curve.save(1, QStringLiteral("PT")));
    bool ok = true;
    QCOMPARE(nextSampleNo(QDate(2026, 3, 1), &ok), 0);
    QVERIFY(!ok);
    QVERIFY(!QSqlDatabase::contains(QLatin1String(QSqlDatabase::defaultConnection)));
    QCOMPARE(folderEntries(m_dir.path()), QStringList());

    // What the message says to do works there.
    QProcess dbupdate;
    dbupdate.setWorkingDirectory(m_dir.path());
    dbupdate.start(QStringLiteral(DBUPDATE_PATH), {QStringLiteral("--init"), QStringLiteral("--quiet")});
    QVERIFY(dbupdate.waitForFinished(60000));
    QVERIFY2(dbupdate.exitCode() == 0, dbupdate.readAllStandardError().constData());
    boxes.clear();
    Profile other;
    QCOMPARE(boxes.size(), 0);
    QVERIFY(other.setValue(QStringLiteral("a"), 3));
}

QTEST_MAIN(tst_ProfileInstance)
#include "tst_profileinstance.moc"
