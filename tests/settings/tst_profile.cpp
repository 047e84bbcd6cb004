#include <profile.h>

#include "testsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <cstdio>
#include <future>
#include <memory>
#include <thread>

using namespace testsupport;

// Profile objects built directly on fixture files in a fresh working
// directory per test (data.db and qc.db are always opened from there).
class tst_Profile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void valuesKeepTheirSqlType();
    void lookupIsServedFromMemory();
    void absenceIsCachedUntilRemoved();
    void value2_data();
    void value2();
    void storeWithoutWriteThroughStaysInMemory();
    void storeOfInvalidValueDeletesRow();
    void namesWithQuotesAreBound();
    void startupMessages_data();
    void startupMessages();

    void typedGetterKeepsFirstDefault();
    void typedSetterWithoutWriteThrough();
    void typedSetterWritesThrough();
    void typedGetterFollowsTheStore_data();
    void typedGetterFollowsTheStore();
    void typedConversions();
    void colourRoundTripsAsHexText();

    void writeFailureIsReported_data();
    void writeFailureIsReported();
    void fileDeletedOrReplacedIsNamed_data();
    void fileDeletedOrReplacedIsNamed();
    void reloadTakesUpAReplacedFile_data();
    void reloadTakesUpAReplacedFile();
    void applicationTransactionCannotUndoAStore_data();
    void applicationTransactionCannotUndoAStore();
    void startupWhileFileIsInUse();
    void storesOnDifferentFilesAreIndependent();
    void lastErrorBelongsToStoreAndThread();
    void changesAreSignalled();
    void reloadSeesAnotherProgramsChanges();
    void namesOutsideAscii_data();
    void namesOutsideAscii();

private:
    std::unique_ptr<Profile> openProfile(const QString &fileName = QStringLiteral("profile.db"));
    std::unique_ptr<WorkingDirectory> m_dir;
    std::unique_ptr<Profile> m_profile;
};

void tst_Profile::init()
{
    m_dir = std::make_unique<WorkingDirectory>();
    QVERIFY(createStoreFiles({QStringLiteral("create table patient(id integer)")}, {
        QStringLiteral("insert into profile values('count', 240)"),
        QStringLiteral("insert into profile values('ratio', '1/10')"),
        QStringLiteral("insert into profile values('real', 0.1)"),
        QStringLiteral("insert into profile values('hospital', 'City Hospital')"),
        QStringLiteral("insert into profile values('color_of_dispensing', 'nocolour')"),
        QStringLiteral("insert into profile values('color_of_waiting', '#00ff00')"),
        QStringLiteral("insert into profile values('max_qc_file', 'abc')"),
        QStringLiteral("insert into profile values('qc_method', 3)"),
    }));
    m_profile = openProfile();
}

void tst_Profile::cleanup()
{
    m_profile.reset();
    for (const char *name : {"profile", "data", "qc"})
        QSqlDatabase::removeDatabase(QLatin1String(name));
    m_dir.reset();
}

std::unique_ptr<Profile> tst_Profile::openProfile(const QString &fileName)
{
    // A second Profile re-registers the connection names; drop the old ones
    // first so Qt does not warn about replacing them.
    for (const char *name : {"profile", "data", "qc"})
        QSqlDatabase::removeDatabase(QLatin1String(name));
    return std::make_unique<Profile>(fileName);
}

void tst_Profile::valuesKeepTheirSqlType()
{
    Profile &p = *m_profile;
    QCOMPARE(p.value(QStringLiteral("count")).typeId(), QMetaType::LongLong);
    QCOMPARE(p.value(QStringLiteral("count")).toInt(), 240);
    QCOMPARE(p.value(QStringLiteral("ratio")).typeId(), QMetaType::QString);
    QCOMPARE(p.value(QStringLiteral("ratio")).toString(), QStringLiteral("1/10"));
    QCOMPARE(p.value(QStringLiteral("real")).typeId(), QMetaType::Double);
    QCOMPARE(p.value(QStringLiteral("real")).toDouble(), 0.1);

    p.setValue(QStringLiteral("w/int"), 240);
    p.setValue(QStringLiteral("w/text"), QStringLiteral("1/10"));
    p.setValue(QStringLiteral("w/real"), 0.1);
    const auto rows = selectRows(QStringLiteral("profile.db"),
        QStringLiteral("select name, typeof(value), value from profile where name like 'w/%' order by name"));
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[0], (QVariantList{QStringLiteral("w/int"), QStringLiteral("integer"), 240}));
    QCOMPARE(rows[1], (QVariantList{QStringLiteral("w/real"), QStringLiteral("real"), 0.1}));
    QCOMPARE(rows[2], (QVariantList{QStringLiteral("w/text"), QStringLiteral("text"), QStringLiteral("1/10")}));
}

void tst_Profile::lookupIsServedFromMemory()
{
    QVERIFY(execSql(QStringLiteral("profile.db"),
                    {QStringLiteral("update profile set value = 'changed' where name = 'ratio'")}));
    QCOMPARE(m_profile->value(QStringLiteral("ratio")).toString(), QStringLiteral("1/10"));
}

void tst_Profile::absenceIsCachedUntilRemoved()
{
    Profile &p = *m_profile;
    const QString name = QStringLiteral("late");
    QCOMPARE(p.value(name, 1).toInt(), 1);
    QVERIFY(p.keys().contains(name));

    QVERIFY(execSql(QStringLiteral("profile.db"),
                    {QStringLiteral("insert into profile values('late', 7)")}));
    QCOMPARE(p.value(name, 1).toInt(), 1);
    QCOMPARE(p.value(name, 2).toInt(), 2);   // known-absent gives whatever default
    QVERIFY(!p.value(name).isValid());       // an invalid default stays invalid

    p.remove(name);
    QVERIFY(!p.keys().contains(name));
    // remove() always deletes the row, so the lookup now finds nothing again.
    QCOMPARE(p.value(name, 3).toInt(), 3);

    // A row added behind the store's back is found by a name it never knew.
    QVERIFY(execSql(QStringLiteral("profile.db"),
                    {QStringLiteral("insert into profile values('later', 8)")}));
    p.remove(QStringLiteral("never-looked-up"));
    QCOMPARE(p.value(QStringLiteral("later"), 1).toInt(), 8);
}

void tst_Profile::value2_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<bool>("fallbackLookedUp");
    QTest::newRow("first present") << "ratio" << "other" << QVariant(QStringLiteral("1/10")) << false;
    QTest::newRow("first absent") << "nothing" << "count" << QVariant(240) << true;
    QTest::newRow("both absent") << "nothing" << "none" << QVariant(QStringLiteral("dflt")) << true;
}

void tst_Profile::value2()
{
    QFETCH(QString, first);
    QFETCH(QString, fallback);
    QFETCH(QVariant, expected);
    QFETCH(bool, fallbackLookedUp);
    const QVariant result = m_profile->value2(first, fallback, QStringLiteral("dflt"));
    QCOMPARE(result.toString(), expected.toString());
    QCOMPARE(m_profile->keys().contains(fallback), fallbackLookedUp);
    // An invalid (known-absent) first value also falls back.
    m_profile->setValue(first, QVariant(), false);
    QCOMPARE(m_profile->value2(first, QStringLiteral("count")).toInt(), 240);
}

void tst_Profile::storeWithoutWriteThroughStaysInMemory()
{
    m_profile->setValue(QStringLiteral("hospital"), QStringLiteral("Memory"), false);
    QCOMPARE(m_profile->value(QStringLiteral("hospital")).toString(), QStringLiteral("Memory"));
    auto other = openProfile();
    QCOMPARE(other->value(QStringLiteral("hospital")).toString(), QStringLiteral("City Hospital"));
}

void tst_Profile::storeOfInvalidValueDeletesRow()
{
    m_profile->setValue(QStringLiteral("count"), QVariant(), true);
    QCOMPARE(m_profile->value(QStringLiteral("count"), 5).toInt(), 5);
    QVERIFY(m_profile->keys().contains(QStringLiteral("count")));
    QCOMPARE(selectValue(QStringLiteral("profile.db"),
                         QStringLiteral("select count(*) from profile where name = 'count'")).toInt(), 0);
}

void tst_Profile::namesWithQuotesAreBound()
{
    QVERIFY(execSql(QStringLiteral("profile.db"),
                    {QStringLiteral("insert into profile values('it''s', 'stored')")}));
    Profile &p = *m_profile;
    // Loaded at start-up, so look up a quoted name that start-up did not see.
    p.remove(QStringLiteral("it's"));
    QVERIFY(!p.value(QStringLiteral("it's")).isValid());   // remove deleted the row

    p.setValue(QStringLiteral("o'brien"), 1);
    p.remove(QStringLiteral("o'brien"));
    QVERIFY(execSql(QStringLiteral("profile.db"),
                    {QStringLiteral("insert into profile values('x'' or ''1''=''1', 'row')")}));
    QCOMPARE(p.value(QStringLiteral("x' or '1'='1")).toString(), QStringLiteral("row"));
    QCOMPARE(selectValue(QStringLiteral("profile.db"),
                         QStringLiteral("select count(*) from profile where name like 'o''b%'")).toInt(), 0);
    QCOMPARE(selectValue(QStringLiteral("profile.db"),
                         QStringLiteral("select count(*) from profile")).toInt(), 9);
}

void tst_Profile::startupMessages_data()
{
    QTest::addColumn<QString>("profileFile");
    QTest::addColumn<QStringList>("removed");   // files taken away
    QTest::addColumn<QStringList>("emptied");   // files cut to no bytes: no tables
    QTest::addColumn<QStringList>("damaged");   // files overwritten with text
    QTest::addColumn<QStringList>("expected");  // regular expressions, in order

    const QStringList none;
    const QString restore = QStringLiteral("。请用 dbupdate --restore 从备份恢复该文件。$");
    QTest::newRow("all fine") << "profile.db" << none << none << none << QStringList();
    QTest::newRow("profile missing")
        << "missing.db" << none << none << none
        << QStringList{QStringLiteral("^在文件夹 .+ 中找不到 missing\\.db。请用 dbupdate --restore 从备份恢复，"
                                      "或在安装所在的文件夹中启动程序。$")};
    QTest::newRow("profile in a folder that is missing")
        << "no/such/dir/profile.db" << none << none << none
        << QStringList{QStringLiteral("^在文件夹 .+ 中找不到 no/such/dir/profile\\.db。")};
    QTest::newRow("profile cannot be opened")
        << "folder.db" << none << none << none
        << QStringList{QStringLiteral("^无法加载配置文件 folder\\.db\nthe file cannot be opened: unable to open database file$"),
                       QStringLiteral("^错误的配置文件 folder\\.db$")};
    QTest::newRow("profile damaged")
        << "profile.db" << none << none << QStringList{QStringLiteral("profile.db")}
        << QStringList{QStringLiteral("^配置文件 profile\\.db 已损坏（file is not a database）") + restore};
    QTest::newRow("data and qc without tables")
        << "profile.db" << none << QStringList{QStringLiteral("data.db"), QStringLiteral("qc.db")} << none
        << QStringList{QStringLiteral("^错误的数据库文件 data\\.db$"),
                       QStringLiteral("^错误的数据库文件 qc\\.db$")};
    QTest::newRow("data and qc missing")
        << "profile.db" << QStringList{QStringLiteral("data.db"), QStringLiteral("qc.db")} << none << none
        << QStringList{QStringLiteral("^在文件夹 .+ 中找不到 data\\.db、qc\\.db。请用 dbupdate --restore")};
    QTest::newRow("data damaged, qc missing")
        << "profile.db" << QStringList{QStringLiteral("qc.db")} << none << QStringList{QStringLiteral("data.db")}
        << QStringList{QStringLiteral("^数据库文件 data\\.db 已损坏（file is not a database）") + restore,
                       QStringLiteral("^在文件夹 .+ 中找不到 qc\\.db。")};
    QTest::newRow("no file there")
        << "profile.db" << QStringList{QStringLiteral("profile.db"), QStringLiteral("data.db"), QStringLiteral("qc.db")}
        << none << none
        << QStringList{QStringLiteral("^文件夹 .+ 中没有工作站的安装（找不到 profile\\.db、data\\.db、qc\\.db）。"
                                      "新安装：请在该文件夹中运行 dbupdate --init；已有的安装：请在其所在的文件夹中启动程序。$")};
    QTest::newRow("profile without profile table passes")
        << "qc.db" << none << none << none << QStringList();
}

// Start-up says what is wrong with each file, and creates none: a missing
// file stays missing, whatever the store is asked afterwards.
void tst_Profile::startupMessages()
{
    QFETCH(QString, profileFile);
    QFETCH(QStringList, removed);
    QFETCH(QStringList, emptied);
    QFETCH(QStringList, damaged);
    QFETCH(QStringList, expected);

    m_profile.reset();
    QVERIFY(QDir().mkdir(QStringLiteral("folder.db")));
    for (const QString &file : removed)
        QVERIFY(QFile::remove(file));
    for (const QString &file : emptied)
        QVERIFY(QFile(file).open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const QString &file : damaged) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(f.write(QByteArray("not a database, but some text long enough to be read as a header ").repeated(20)) > 0);
    }
    const bool profileExisted = QFileInfo::exists(profileFile);
    QStringList warnings;
    {
        WarningCapture capture;
        m_profile = openProfile(profileFile);
        warnings = capture.warnings();
    }
    QCOMPARE(warnings.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(QRegularExpression(expected[i]).match(warnings[i]).hasMatch(),
                 qPrintable(warnings[i]));
    // Whatever happened, the store works from memory, and logs nothing.
    WarningCapture capture;
    m_profile->setValue(QStringLiteral("k"), 1);
    if (!profileExisted)
        QVERIFY2(m_profile->lastError().contains(QLatin1String("the file is missing; make a new installation with "
                                                               "dbupdate --init")),
                 qPrintable(m_profile->lastError()));
    QCOMPARE(m_profile->value(QStringLiteral("k")).toInt(), 1);
    QCOMPARE(m_profile->value(QStringLiteral("unknown"), 2).toInt(), 2);
    m_profile->remove(QStringLiteral("k"));
    QCOMPARE(capture.warnings(), QStringList());
    for (const QString &file : removed)
        QVERIFY2(!QFile::exists(file), qPrintable(file));
    QCOMPARE(QFileInfo::exists(profileFile), profileExisted);
}

void tst_Profile::typedGetterKeepsFirstDefault()
{
    QCOMPARE(m_profile->statim_sample_prefix(QStringLiteral("S")), QStringLiteral("S"));
    QCOMPARE(m_profile->statim_sample_prefix(QStringLiteral("X")), QStringLiteral("S"));
    QVERIFY(!m_profile->value(QStringLiteral("statim_sample_prefix")).isValid());
}

void tst_Profile::typedSetterWithoutWriteThrough()
{
    m_profile->set_qc_sample_prefix(QStringLiteral("Q"), false);
    QCOMPARE(m_profile->qc_sample_prefix(QStringLiteral("QC")), QStringLiteral("Q"));
    auto other = openProfile();
    QCOMPARE(other->qc_sample_prefix(QStringLiteral("QC")), QStringLiteral("QC"));
}

void tst_Profile::typedSetterWritesThrough()
{
    m_profile->set_hospital(QStringLiteral("North"), true);
    QCOMPARE(m_profile->value(QStringLiteral("hospital")).toString(), QStringLiteral("North"));
    QCOMPARE(selectValue(QStringLiteral("profile.db"),
                         QStringLiteral("select value from profile where name = 'hospital'")).toString(),
             QStringLiteral("North"));
    m_profile->set_is_touch_screen(true, true);
    auto other = openProfile();
    QCOMPARE(other->is_touch_screen(false), true);
    QCOMPARE(other->hospital(QString()), QStringLiteral("North"));
}

void tst_Profile::typedGetterFollowsTheStore_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("stored");   // given to setValue; invalid: remove()
    QTest::addColumn<QVariant>("expected");   // what the typed getter returns then

    QTest::newRow("text") << "hospital" << QVariant(QStringLiteral("Elsewhere"))
                          << QVariant(QStringLiteral("Elsewhere"));
    QTest::newRow("removed: the first default answers") << "hospital" << QVariant()
                                                        << QVariant(QStringLiteral("First"));
    QTest::newRow("mark as text") << "manual_input_flag" << QVariant(QStringLiteral("H"))
                                  << QVariant(QStringLiteral("H"));
    QTest::newRow("number as text") << "max_qc_file" << QVariant(QStringLiteral("12")) << QVariant(12);
    QTest::newRow("colour as text") << "color_of_waiting" << QVariant(QStringLiteral("#0000ff"))
                                    << QVariant(QColor(Qt::blue));
    QTest::newRow("boolean as number") << "is_touch_screen" << QVariant(1) << QVariant(true);
}

// A typed getter is a view of the value value() returns: setValue() and
// remove() reach it, after it was read once too.
void tst_Profile::typedGetterFollowsTheStore()
{
    QFETCH(QString, name);
    QFETCH(QVariant, stored);
    QFETCH(QVariant, expected);
    Profile &p = *m_profile;
    const auto typed = [&p, &name]() -> QVariant {
        if (name == QLatin1String("hospital"))
            return p.hospital(QStringLiteral("First"));
        if (name == QLatin1String("manual_input_flag"))
            return p.manual_input_flag(QStringLiteral("M"));
        if (name == QLatin1String("max_qc_file"))
            return p.max_qc_file(-1);
        if (name == QLatin1String("color_of_waiting"))
            return p.color_of_waiting(Qt::red);
        return p.is_touch_screen(false);
    };
    typed();   // the first read fixes nothing but the default
    QVERIFY(stored.isValid() ? p.setValue(name, stored) : p.remove(name));
    QCOMPARE(typed(), expected);
    if (stored.isValid())
        QCOMPARE(p.value(name), stored);
}

void tst_Profile::typedConversions()
{
    // Text naming no colour is an invalid colour, not the default.
    QVERIFY(!m_profile->color_of_dispensing(Qt::red).isValid());
    QCOMPARE(m_profile->color_of_waiting(Qt::red), QColor(Qt::green));
    QCOMPARE(m_profile->max_qc_file(9), 0);
    QCOMPARE(m_profile->qc_method(9), 3);
    QCOMPARE(m_profile->color_of_null_result(Qt::blue), QColor(Qt::blue));
}

void tst_Profile::colourRoundTripsAsHexText()
{
    const QColor colour(0x12, 0xab, 0xef);
    m_profile->set_color_of_analysing(colour, true);
    const auto row = selectRows(QStringLiteral("profile.db"),
        QStringLiteral("select typeof(value), value from profile where name = 'color_of_analysing'"));
    QCOMPARE(row.size(), 1);
    QCOMPARE(row[0], (QVariantList{QStringLiteral("text"), QStringLiteral("#12abef")}));
    auto other = openProfile();
    QCOMPARE(other->color_of_analysing(Qt::black), colour);
}

void tst_Profile::writeFailureIsReported_data()
{
    QTest::addColumn<bool>("lockFile");
    QTest::addColumn<bool>("lockInShell");
    QTest::addColumn<QString>("cause");

    // Each held row waits the 5 s busy time-out.
    QTest::newRow("held by this program's own transaction")
        << true << false << "the file is locked: database is locked): " + QString(testsupport::ownLockWords());
    QTest::newRow("in use by another program")
        << true << true << "the file is locked: database is locked): the file is in use by another program";
    QTest::newRow("no profile table") << false << false << "no profile table";
}

// A write the file refuses changes nothing: memory keeps the old value, no
// signal, false, and lastError() says what happened and what to do.
void tst_Profile::writeFailureIsReported()
{
    QFETCH(bool, lockFile);
    QFETCH(bool, lockInShell);
    QFETCH(QString, cause);

    const QString blocker = QStringLiteral("blocker");
    QProcess shell;
    if (lockInShell) {
        shell.start(QStringLiteral(SQLITE3_PATH), {QStringLiteral("profile.db")});
        QVERIFY(shell.waitForStarted());
        shell.write("begin exclusive;\nselect 'held';\n");
        QVERIFY(shell.waitForReadyRead(5000));
    }
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), blocker);
        other.setDatabaseName(QStringLiteral("profile.db"));
        QVERIFY(other.open());
        QSqlQuery query(other);
        if (lockInShell) {
            // held by the shell
        } else if (lockFile) {
            QVERIFY(query.exec(QStringLiteral("begin exclusive")));
        } else {
            QVERIFY(query.exec(QStringLiteral("alter table profile rename to settings")));
        }

        WarningCapture capture;
        QSignalSpy changed(m_profile.get(), &Profile::valueChanged);
        QVERIFY(!m_profile->setValue(QStringLiteral("hospital"), QStringLiteral("Town Hospital")));
        QCOMPARE(m_profile->value(QStringLiteral("hospital")), QVariant(QStringLiteral("City Hospital")));
        QCOMPARE(m_profile->hospital(QString()), QStringLiteral("City Hospital"));
        const QString error = m_profile->lastError();
        QVERIFY2(error.startsWith(QLatin1String("profile.db: the change of the setting \"hospital\" was not saved"))
                     && error.contains(cause) && error.contains(QLatin1String("keeps its previous value"))
                     && !error.contains(QLatin1String("memory")),
                 qPrintable(error));
        if (!lockFile) {
            // A removal the file refuses does not forget the value either.
            QVERIFY(!m_profile->remove(QStringLiteral("count")));
            QVERIFY(m_profile->lastError().contains(QLatin1String("\"count\"")));
            QCOMPARE(m_profile->value(QStringLiteral("count")), QVariant(240));
            QVERIFY(m_profile->keys().contains(QStringLiteral("count")));
        }
        QCOMPARE(changed.count(), 0);
        QCOMPARE(capture.warnings(), QStringList());   // the store's statements log nothing

        // Once the file can take it again, the write succeeds and the error is gone.
        if (lockInShell) {
            shell.write("rollback;\n.quit\n");
            QVERIFY(shell.waitForFinished(5000));
        } else {
            QVERIFY(query.exec(lockFile ? QStringLiteral("rollback")
                                        : QStringLiteral("alter table settings rename to profile")));
        }
        QVERIFY(m_profile->setValue(QStringLiteral("hospital"), QStringLiteral("Town Hospital")));
        QCOMPARE(m_profile->lastError(), QString());
        QVERIFY(m_profile->remove(QStringLiteral("count")));
        QCOMPARE(changed.count(), 2);
    }
    QSqlDatabase::removeDatabase(blocker);
    QCOMPARE(selectRows(QStringLiteral("profile.db"),
                        QStringLiteral("select value from profile where name in ('hospital', 'count')")),
             (QList<QVariantList>{{QStringLiteral("Town Hospital")}}));
}

void tst_Profile::fileDeletedOrReplacedIsNamed_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("deleted") << false;
    QTest::newRow("replaced by a copy") << true;
}

// profile.db deleted, or replaced by another file, while the store has it
// open: the write is refused and the message names that, not a permission.
void tst_Profile::fileDeletedOrReplacedIsNamed()
{
    QFETCH(bool, replace);
    QVERIFY(m_profile->setValue(QStringLiteral("hospital"), QStringLiteral("Town Hospital")));
    if (replace) {
        QVERIFY(QFile::copy(QStringLiteral("profile.db"), QStringLiteral("profile.db.new")));
        QCOMPARE(std::rename("profile.db.new", "profile.db"), 0);
    } else {
        QVERIFY(QFile::rename(QStringLiteral("profile.db"), QStringLiteral("profile.db.gone")));
    }
    QVERIFY(!m_profile->setValue(QStringLiteral("hospital"), QStringLiteral("Village Hospital")));
    const QString error = m_profile->lastError();
    QVERIFY2(error.contains(QLatin1String("(the open file is no longer the one at its name: "))
                 && error.contains(QLatin1String("the file was deleted or replaced while the program ran"))
                 && !error.contains(QLatin1String("read-only"))
                 && !error.contains(QLatin1String("may not be written")),
             qPrintable(error));
    QCOMPARE(m_profile->value(QStringLiteral("hospital")), QVariant(QStringLiteral("Town Hospital")));
}

void tst_Profile::reloadTakesUpAReplacedFile_data()
{
    QTest::addColumn<bool>("deleteFirst");
    QTest::newRow("replaced by a copy") << false;
    QTest::newRow("deleted, then restored from a copy") << true;
}

// Once another file is at the name (profile.db restored from a backup while
// the program ran), reload() reads it: memory takes its values, and writes,
// on this thread and on others, go to it.
void tst_Profile::reloadTakesUpAReplacedFile()
{
    QFETCH(bool, deleteFirst);
    Profile &p = *m_profile;

    // A thread whose store connection is open on the old file.
    std::promise<void> firstWritten;
    std::promise<void> reloaded;
    bool savedOnThread = false;
    QString threadError;
    std::thread worker([&] {
        p.setValue(QStringLiteral("count"), 6);
        firstWritten.set_value();
        reloaded.get_future().wait();
        savedOnThread = p.setValue(QStringLiteral("count"), 7);
        threadError = p.lastError();
    });
    bool workerReleased = false;
    const auto joinWorker = qScopeGuard([&] {
        if (!workerReleased)
            reloaded.set_value();
        if (worker.joinable())
            worker.join();
    });
    firstWritten.get_future().wait();
    p.reload();   // takes up the thread's write: from here on, only the file's replacement is news

    QVERIFY(p.setValue(QStringLiteral("hospital"), QStringLiteral("Town Hospital")));
    QVERIFY(QFile::copy(QStringLiteral("profile.db"), QStringLiteral("profile.db.copy")));
    QVERIFY(execSql(QStringLiteral("profile.db.copy"),
                    {QStringLiteral("update profile set value = 'Copy Hospital' where name = 'hospital'")}));
    if (deleteFirst) {
        QVERIFY(QFile::remove(QStringLiteral("profile.db")));
        QVERIFY(!p.setValue(QStringLiteral("hospital"), QStringLiteral("Village Hospital")));
        QVERIFY(!p.reload());   // no file to read
    }
    QCOMPARE(std::rename("profile.db.copy", "profile.db"), 0);

    QSignalSpy changed(&p, &Profile::valueChanged);
    QVERIFY(p.reload());
    QCOMPARE(p.value(QStringLiteral("hospital")), QVariant(QStringLiteral("Copy Hospital")));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().first().toString(), QStringLiteral("hospital"));
    QVERIFY2(p.setValue(QStringLiteral("hospital"), QStringLiteral("Village Hospital")), qPrintable(p.lastError()));
    QCOMPARE(p.lastError(), QString());

    workerReleased = true;
    reloaded.set_value();
    worker.join();
    QVERIFY2(savedOnThread, qPrintable(threadError));
    QCOMPARE(selectRows(QStringLiteral("profile.db"),
                        QStringLiteral("select value from profile where name in ('hospital', 'count') order by name")),
             (QList<QVariantList>{{7}, {QStringLiteral("Village Hospital")}}));
}

// The store writes on a connection of its own: a transaction the
// application opens on database() and rolls back cannot undo a store that
// was reported as saved. When the application's transaction holds the file,
// the store's write waits the busy time-out and reports false.
void tst_Profile::applicationTransactionCannotUndoAStore_data()
{
    QTest::addColumn<bool>("applicationWrites");
    QTest::newRow("transaction open") << false;
    QTest::newRow("transaction has written (waits the 5 s busy time-out)") << true;
}

void tst_Profile::applicationTransactionCannotUndoAStore()
{
    QFETCH(bool, applicationWrites);
    Profile &p = *m_profile;
    QSqlDatabase application = p.database();
    QVERIFY(application.transaction());
    if (applicationWrites)
        QVERIFY(QSqlQuery(application).exec(QStringLiteral("insert into profile values('y', 2)")));
    const bool saved = p.setValue(QStringLiteral("x"), 1);
    QCOMPARE(saved, !applicationWrites);
    if (!saved)
        QVERIFY2(p.lastError().contains(testsupport::ownLockWords()),
                 qPrintable(p.lastError()));
    QVERIFY(application.rollback());

    QCOMPARE(p.value(QStringLiteral("x")), saved ? QVariant(1) : QVariant());
    QCOMPARE(selectValue(QStringLiteral("profile.db"), QStringLiteral("select value from profile where name = 'x'")),
             saved ? QVariant(1) : QVariant());
    QVERIFY(!p.reload());   // nothing to take up: memory is the file
    QCOMPARE(p.value(QStringLiteral("x")), saved ? QVariant(1) : QVariant());
}

// Start-up while another program holds profile.db: one wait within the busy
// time-out, then one message that names the file and says it is in use;
// writes then fail with "in use", and once the file is free again lookups
// and reload() find its rows.
void tst_Profile::startupWhileFileIsInUse()
{
    m_profile.reset();
    {
        testsupport::HeldFile held(QStringLiteral("profile.db"));
        QVERIFY(held.isHeld());

        QStringList warnings;
        QElapsedTimer started;
        started.start();
        {
            WarningCapture capture;
            m_profile = openProfile();
            warnings = capture.warnings();
        }
        // One busy wait (5 s), not one per statement.
        QVERIFY2(started.elapsed() < 9000, qPrintable(QString::number(started.elapsed())));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(QStringLiteral("配置文件 profile.db 正被其他程序使用")),
                 qPrintable(warnings.first()));

        // Held by a connection of this very process: the lab is told so.
        QVERIFY(!m_profile->setValue(QStringLiteral("k"), 1));
        QVERIFY2(m_profile->lastError().contains(testsupport::ownLockWords()),
                 qPrintable(m_profile->lastError()));
        // reload() cannot read the file either, and waits only once for it.
        started.restart();
        QVERIFY(!m_profile->reload());
        QVERIFY2(started.elapsed() < 9000, qPrintable(QString::number(started.elapsed())));
        QVERIFY(held.release());
    }
    QCOMPARE(m_profile->value(QStringLiteral("count")), QVariant(240));
    QVERIFY(!m_profile->value(QStringLiteral("k")).isValid());
    QVERIFY(m_profile->reload());
    QCOMPARE(m_profile->hospital(QString()), QStringLiteral("City Hospital"));
    QVERIFY(m_profile->setValue(QStringLiteral("k"), 1));
}

// A second store on another file works beside the first: each keeps its own
// connections, and one store's writes never reach the other's file.
void tst_Profile::storesOnDifferentFilesAreIndependent()
{
    QVERIFY(execSql(QStringLiteral("other.db"),
                    {QStringLiteral("create table profile(name text primary key, value)")}));
    Profile &first = *m_profile;
    const QString firstName = first.database().connectionName();
    {
        Profile other(QStringLiteral("other.db"));
        QVERIFY(other.database().connectionName() != firstName);
        QVERIFY(other.dataDatabase().connectionName() != first.dataDatabase().connectionName());
        QCOMPARE(other.database().databaseName(), QStringLiteral("file:other.db?mode=rw"));
        QVERIFY(other.setValue(QStringLiteral("k"), QStringLiteral("other")));
        QVERIFY(first.setValue(QStringLiteral("k"), QStringLiteral("first")));
        QCOMPARE(other.value(QStringLiteral("k")), QVariant(QStringLiteral("other")));
    }
    QVERIFY(first.setValue(QStringLiteral("k2"), 2));
    QCOMPARE(first.database().connectionName(), firstName);
    QCOMPARE(QUrl(first.database().databaseName()).toLocalFile(), QStringLiteral("profile.db"));
    QCOMPARE(selectRows(QStringLiteral("profile.db"),
                        QStringLiteral("select value from profile where name in ('k', 'k2') order by name")),
             (QList<QVariantList>{{QStringLiteral("first")}, {2}}));
    QCOMPARE(selectRows(QStringLiteral("other.db"), QStringLiteral("select name, value from profile")),
             (QList<QVariantList>{{QStringLiteral("k"), QStringLiteral("other")}}));
}

// lastError() belongs to one store and one thread: a store made later (at
// the same address, as it happens) or another thread does not see it.
void tst_Profile::lastErrorBelongsToStoreAndThread()
{
    m_profile.reset();
    {
        auto failing = openProfile(QStringLiteral("qc.db"));   // no profile table: memory only
        QVERIFY(!failing->setValue(QStringLiteral("k"), 1));
        QVERIFY(failing->lastError().contains(QLatin1String("kept in memory only")));
        QString otherThread = QStringLiteral("unset");
        std::thread([&] { otherThread = failing->lastError(); }).join();
        QCOMPARE(otherThread, QString());
    }
    // Stores made after it (one of them, as it happens, where it was).
    for (int i = 0; i < 5; ++i) {
        m_profile.reset();
        m_profile = openProfile();
        QCOMPARE(m_profile->lastError(), QString());
    }
}

void tst_Profile::changesAreSignalled()
{
    Profile &p = *m_profile;
    QSignalSpy changed(&p, &Profile::valueChanged);
    QVERIFY(p.setValue(QStringLiteral("count"), 240));          // the value it has: no signal
    QVERIFY(p.setValue(QStringLiteral("count"), 241, false));   // memory only still changes it
    QVERIFY(p.setValue(QStringLiteral("new"), QStringLiteral("x")));
    QVERIFY(p.remove(QStringLiteral("ratio")));
    QVERIFY(p.remove(QStringLiteral("never-set")));              // nothing to change: no signal
    p.set_hospital(QStringLiteral("Town Hospital"));
    QStringList names;
    for (const QList<QVariant> &arguments : std::as_const(changed))
        names << arguments.first().toString();
    QCOMPARE(names, (QStringList{QStringLiteral("count"), QStringLiteral("new"), QStringLiteral("ratio"),
                                 QStringLiteral("hospital")}));
}

void tst_Profile::reloadSeesAnotherProgramsChanges()
{
    Profile &p = *m_profile;
    QSignalSpy changed(&p, &Profile::valueChanged);
    QVERIFY(!p.reload());   // nothing changed since start-up
    QCOMPARE(p.value(QStringLiteral("absent"), 1), QVariant(1));                 // known absent now
    QCOMPARE(p.hospital(QStringLiteral("Default")), QStringLiteral("City Hospital"));
    QCOMPARE(p.statim_sample_prefix(QStringLiteral("S")), QStringLiteral("S"));   // fixed by its default
    QVERIFY(p.setValue(QStringLiteral("memory"), 7, false));
    QCOMPARE(p.qc_sample_prefix(QStringLiteral("QC")), QStringLiteral("QC"));
    // Values whose stored form differs from the one in memory: the file
    // gives back text for a colour and an integer for a boolean.
    p.set_color_of_null_result(QColor(0x12, 0x34, 0x56));
    p.set_is_touch_screen(true);
    changed.clear();

    const auto otherProgram = [](const QByteArray &sql) {
        QProcess shell;
        shell.start(QStringLiteral(SQLITE3_PATH), {QStringLiteral("profile.db")});
        shell.write(sql);
        shell.closeWriteChannel();
        QVERIFY(shell.waitForFinished());
        QCOMPARE(shell.exitCode(), 0);
    };
    otherProgram("update profile set value = 'Town Hospital' where name = 'hospital';\n"
                 "insert into profile values('absent', 5);\n"
                 "insert into profile values('statim_sample_prefix', 'E');\n"
                 "delete from profile where name = 'ratio';\n"
                 "update profile set value = 241 where name = 'count';\n"
                 "update profile set value = 0.1 where name = 'real';\n"   // same value
                 "insert into profile values('memory', 8);\n");
    QVERIFY(p.reload());
    QStringList names;
    for (const QList<QVariant> &arguments : std::as_const(changed))
        names << arguments.first().toString();
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("absent"), QStringLiteral("count"), QStringLiteral("hospital"),
                                 QStringLiteral("ratio"), QStringLiteral("statim_sample_prefix")}));
    QCOMPARE(p.value(QStringLiteral("absent"), 1), QVariant(5));
    QCOMPARE(p.value(QStringLiteral("count")), QVariant(241));
    QCOMPARE(p.value(QStringLiteral("ratio"), QStringLiteral("gone")), QVariant(QStringLiteral("gone")));
    QCOMPARE(p.value(QStringLiteral("memory")), QVariant(7));   // set without write-through: kept
    QCOMPARE(p.hospital(QStringLiteral("Default")), QStringLiteral("Town Hospital"));
    QCOMPARE(p.statim_sample_prefix(QStringLiteral("S")), QStringLiteral("E"));

    // Nothing changed since: no re-read, no signal. This store's own writes
    // do not count as changes by another connection.
    changed.clear();
    QVERIFY(p.setValue(QStringLiteral("count"), 300));
    changed.clear();
    QVERIFY(!p.reload());
    QCOMPARE(changed.count(), 0);

    // A typed setting deleted in the file is read again with the next default.
    otherProgram("delete from profile where name = 'hospital';\n");
    QVERIFY(p.reload());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(p.hospital(QStringLiteral("Default")), QStringLiteral("Default"));

    // An insert after earlier reloads is seen too, by value() and the typed
    // getter that answered with its default so far.
    changed.clear();
    otherProgram("insert into profile values('qc_sample_prefix', 'Q2');\n");
    QVERIFY(p.reload());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toString(), QStringLiteral("qc_sample_prefix"));
    QCOMPARE(p.qc_sample_prefix(QStringLiteral("QC")), QStringLiteral("Q2"));
    QCOMPARE(p.value(QStringLiteral("qc_sample_prefix")), QVariant(QStringLiteral("Q2")));
    QCOMPARE(p.color_of_null_result(Qt::black), QColor(0x12, 0x34, 0x56));
    QCOMPARE(p.is_touch_screen(false), true);
}

void tst_Profile::namesOutsideAscii_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("file");
    QTest::newRow("Chinese folder") << QStringLiteral("工作站 数据") << QStringLiteral("profile.db");
    QTest::newRow("accented folder and file, URI characters")
        << QStringLiteral("Ünïcödé Ordner") << QStringLiteral("prófil #1 ?&%20.db");
}

// A working directory and a profile file whose names are not ASCII (or hold
// characters a file URI encodes): the store opens its files there, not
// under a mangled name, writes through and reads back what it wrote.
void tst_Profile::namesOutsideAscii()
{
    QFETCH(QString, folder);
    QFETCH(QString, file);
    m_profile.reset();
    const QString path = m_dir->filePath(folder);
    QVERIFY(QDir().mkpath(path));
    QVERIFY(QDir::setCurrent(path));
    QVERIFY(createStoreFiles());
    if (file != QLatin1String("profile.db"))
        QVERIFY(QFile::rename(QStringLiteral("profile.db"), file));
    m_profile = openProfile(file);
    const QString text = QStringLiteral("检验科 Ünïcödé");
    QVERIFY2(m_profile->setValue(QStringLiteral("hospital"), text), qPrintable(m_profile->lastError()));
    QCOMPARE(selectValue(QDir(path).filePath(file), QStringLiteral("select value from profile where name = 'hospital'")),
             QVariant(text));
    // A store opened afresh reads it from there.
    m_profile = openProfile(file);
    QCOMPARE(m_profile->value(QStringLiteral("hospital")), QVariant(text));
    // Nothing made beside the folder (which holds init()'s files), nor in it
    // under another name.
    QStringList beside{QStringLiteral("data.db"), QStringLiteral("profile.db"), QStringLiteral("qc.db"), folder};
    beside.sort();
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name), beside);
    QStringList inside{QStringLiteral("data.db"), QStringLiteral("qc.db"), file};
    inside.sort();
    QCOMPARE(QDir(path).entryList(QDir::Files, QDir::Name), inside);
}

QTEST_GUILESS_MAIN(tst_Profile)
#include "tst_profile.moc"
