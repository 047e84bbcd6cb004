#include <profile.h>

#include "pinthread.h"
#include "testsupport.h"

#include <QtCore/QFileInfo>
#include <QtTest/QTest>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace testsupport;

// Four threads pinned to different CPUs use one store at random (lookups,
// stores with and without write-through, removals, typed gets and sets,
// reloads) while another connection changes rows of its own in the same
// file. Each thread checks what it must see of its own writes as it goes;
// at rest every thread must see the same values, typed getters must agree
// with value(), and memory must agree with the file. Runs under
// ThreadSanitizer in CI.
class tst_ProfileStress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void randomUseReconciles();

private:
    std::unique_ptr<WorkingDirectory> m_dir;
};

namespace {

constexpr int threadCount = 4;
constexpr int operations = 2000;
const QStringList sharedNames{QStringLiteral("shared/a"), QStringLiteral("shared/b")};
const QStringList outsideNames{QStringLiteral("outside/a"), QStringLiteral("outside/b"),
                               QStringLiteral("qc_method")};

QString ownName(int thread)
{
    return QStringLiteral("own/%1").arg(thread);
}

// The file's value of a name (invalid when there is no row).
QVariant fileValue(const QString &name)
{
    const auto rows = selectRows(QStringLiteral("profile.db"),
                                 QStringLiteral("select value from profile where name = '%1'").arg(name));
    return rows.isEmpty() ? QVariant() : rows.first().first();
}

} // namespace

void tst_ProfileStress::initTestCase()
{
    // Files in memory where there is a tmpfs: the test is about ordering,
    // not the disk's sync.
    if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
        qputenv("TMPDIR", "/dev/shm");
    m_dir = std::make_unique<WorkingDirectory>();
    QVERIFY(createStoreFiles({QStringLiteral("create table t(id)")},
                             {QStringLiteral("insert into profile values('shared/a', 'start')"),
                              QStringLiteral("insert into profile values('hospital', 'start')")}));
}

void tst_ProfileStress::randomUseReconciles()
{
    Profile profile(QStringLiteral("profile.db"));
    std::atomic<bool> stop{false};
    std::atomic<int> go{0};
    std::vector<QStringList> faults(threadCount + 1);

    // Another program's connection: changes rows the store never writes.
    std::thread outside([&] {
        pinThisThread(threadCount);
        const QString connection = QStringLiteral("outside");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(QStringLiteral("profile.db"));
            if (!db.open()) {
                faults[threadCount] << db.lastError().text();
            } else {
                std::mt19937 random(99);
                QSqlQuery query(db);
                ++go;
                for (int i = 0; !stop.load(); ++i) {
                    const QString &name = outsideNames[random() % outsideNames.size()];
                    if (random() % 3 == 0) {
                        query.prepare(QStringLiteral("delete from profile where name = ?"));
                        query.addBindValue(name);
                    } else {
                        query.prepare(QStringLiteral("insert or replace into profile values(?, ?)"));
                        query.addBindValue(name);
                        query.addBindValue(i);
                    }
                    if (!query.exec())
                        faults[threadCount] << query.lastError().text();
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        }
        QSqlDatabase::removeDatabase(connection);
    });
    while (go.load() == 0 && faults[threadCount].isEmpty())
        std::this_thread::yield();

    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            pinThisThread(t);
            std::mt19937 random(1000 + t);
            QStringList &fault = faults[t];
            const QString own = ownName(t);
            QVariant ownValue;   // what this thread last stored under its own name (invalid: removed)
            bool ownKnown = false;
            const auto check = [&](const QString &what, const QVariant &got, const QVariant &expected) {
                if (got != expected)
                    fault << QStringLiteral("%1: got %2, expected %3")
                                 .arg(what, got.toString(), expected.toString());
            };
            ++go;
            while (go.load() < threadCount + 1) {}
            for (int i = 0; i < operations; ++i) {
                const int serial = t * 1000000 + i;   // every stored value is unique
                switch (random() % 10) {
                case 0: {   // own name, written through
                    if (profile.setValue(own, serial, true)) {
                        ownValue = serial;
                        ownKnown = true;
                    } else {
                        fault << QStringLiteral("setValue failed: ") + profile.lastError();
                    }
                    break;
                }
                case 1:
                    if (profile.remove(own)) {
                        ownValue = QVariant();
                        ownKnown = true;
                    } else {
                        fault << QStringLiteral("remove failed: ") + profile.lastError();
                    }
                    break;
                case 2:
                    profile.setValue(sharedNames[random() % 2], serial, random() % 4 != 0);
                    break;
                case 3:
                    profile.remove(sharedNames[random() % 2]);
                    break;
                case 4:
                    profile.set_hospital(QStringLiteral("hospital %1").arg(serial), true);
                    break;
                case 5: {
                    const QString hospital = profile.hospital(QStringLiteral("none"));
                    if (!hospital.startsWith(QLatin1String("hospital ")) && hospital != QLatin1String("start"))
                        fault << QStringLiteral("hospital read %1").arg(hospital);
                    break;
                }
                case 6:
                    profile.reload();
                    break;
                case 7:
                    profile.set_max_qc_file(serial, random() % 2 == 0);
                    profile.max_qc_file(-1);
                    break;
                default:
                    // Another thread's own name: a lookup that may miss the
                    // cache while its owner stores or removes it.
                    profile.value(ownName(int(random() % threadCount)));
                    profile.value(outsideNames[random() % outsideNames.size()]);
                    profile.qc_method(-1);
                    profile.value(sharedNames[random() % 2]);
                    break;
                }
                // Read your own writes: nobody else stores or removes this
                // name, and no reload or lookup may bring an old value back.
                if (ownKnown)
                    check(QStringLiteral("own value"), profile.value(own), ownValue);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    stop = true;
    outside.join();
    for (const QStringList &fault : faults)
        QVERIFY2(fault.isEmpty(), qPrintable(fault.mid(0, 5).join(QLatin1Char('\n'))));

    // At rest. After one more reload (the other program's changes), every
    // thread sees the same values, typed getters agree with value(), and
    // every name that was written through agrees with the file.
    profile.reload();
    const QStringList names = QStringList{QStringLiteral("hospital"), QStringLiteral("max_qc_file")}
        + sharedNames + outsideNames + QStringList{ownName(0), ownName(1), ownName(2), ownName(3)};
    QVariantList mainView;
    for (const QString &name : names)
        mainView << profile.value(name);
    for (int t = 0; t < threadCount; ++t) {
        QStringList fault;
        std::thread([&, t] {
            pinThisThread(t);
            for (int i = 0; i < names.size(); ++i) {
                if (profile.value(names[i]) != mainView[i])
                    fault << names[i];
            }
            if (profile.hospital(QStringLiteral("none")) != profile.value(QStringLiteral("hospital")).toString())
                fault << QStringLiteral("typed hospital");
            if (profile.qc_method(-1) != profile.value(QStringLiteral("qc_method"), -1).toInt())
                fault << QStringLiteral("typed qc_method");
        }).join();
        QVERIFY2(fault.isEmpty(), qPrintable(fault.join(QLatin1Char(' '))));
    }
    QCOMPARE(profile.hospital(QStringLiteral("none")), profile.value(QStringLiteral("hospital")).toString());
    QCOMPARE(profile.max_qc_file(-1), profile.value(QStringLiteral("max_qc_file"), -1).toInt());
    for (const QString &name : QStringList{QStringLiteral("hospital")} + outsideNames
                                   + QStringList{ownName(0), ownName(1), ownName(2), ownName(3)}) {
        const QVariant inMemory = profile.value(name);
        const QVariant inFile = fileValue(name);
        QVERIFY2(inMemory.isValid() == inFile.isValid() && inMemory.toString() == inFile.toString(),
                 qPrintable(QStringLiteral("%1: memory %2, file %3").arg(name, inMemory.toString(),
                                                                          inFile.toString())));
    }
}

QTEST_GUILESS_MAIN(tst_ProfileStress)
#include "tst_profilestress.moc"
