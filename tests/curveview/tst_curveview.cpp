/*
 * Tests the curveview program from outside, running the built binary as a child process and
 * checking its exit code, standard output and standard error. initTestCase builds one installation
 * in m_dir: the example SQL, the realistic curves, an upgrade by dbupdate -q, and two extra
 * patients. Most tests read that shared data.db, so none may leave it changed. Exports are
 * compared with Core's own ClotCurve decoding of the stored blob, plots with their file signature
 * and pixels. The hot-journal and WAL cases work on copies and use sha256 to prove that every file
 * is left as it was.
 */
#include <analysisresult.h>

#include "asnobody.h"
#include "dbupdaterun.h"
#include "testsupport.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtTest/QTest>

#include <algorithm>
#include <numeric>

#include <unistd.h>

using namespace testsupport;
using namespace dbupdaterun;

namespace {

// What one curveview run left. The exit code stays -1 when the run did not end normally within the
// wait. Standard output is kept as raw bytes so that list, CSV and JSON text compare byte for
// byte.
struct Run
{
    int exitCode = -1;
    QByteArray output;
    QString errors;
};

// Runs curveview in directory and waits up to a minute. On a timeout or crash the default Run
// comes back, with exit code -1 and empty output, and that fails every comparison expecting 0, 1
// or 2. Unlike dbupdaterun::finish, line endings are left as written.
Run curveview(const QString &directory, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(QStringLiteral(CURVEVIEW_PATH), arguments);
    Run run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The first series' colour in every plot.
const QColor firstSeries(0x1f, 0x77, 0xb4);

// True when every channel of pixel differs from colour by less than tolerance; alpha is ignored.
// For example qRgb(0x30, 0x80, 0xb0) is near firstSeries at 40: the differences are 17, 9 and 4.
bool near(QRgb pixel, const QColor &colour, int tolerance = 40)
{
    return qAbs(qRed(pixel) - colour.red()) < tolerance && qAbs(qGreen(pixel) - colour.green()) < tolerance
        && qAbs(qBlue(pixel) - colour.blue()) < tolerance;
}

} // namespace

// curveview on the example installation with its realistic curves: the
// export is the stored curve point for point, a plot is a real chart of the
// asked size, errors are one clear line, and data.db is never changed.
class tst_CurveView : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs these slots in declaration order, after initTestCase. Tests that lock the shared
    // data.db in place roll the lock back before they end.
    void initTestCase();
    void list();
    void exportEqualsStoredCurve_data();
    void exportEqualsStoredCurve();
    void plot_data();
    void plot();
    void errors_data();
    void errors();
    void damagedBlobIsDecodedAsFarAsItGoes();
    void neverChangesTheFile();
    void hotJournalShowsLastCommittedState();
    void hotJournalWithoutRoomForTheCopy();
    void walFileOfAnotherUser();

private:
    // The shared data.db that most tests read and neverChangesTheFile proves unchanged.
    QString data() const { return m_dir.filePath(QStringLiteral("data.db")); }
    void makeHotJournal(const QString &file) const;
    // The installation for the whole test case, removed with the object.
    QTemporaryDir m_dir;
};

void tst_CurveView::initTestCase()
{
    // Every later test depends on this directory, and a failure here skips them all.
    QVERIFY(m_dir.isValid());
    loadInstallation(m_dir.path());
    // Runs on the data.db that loadInstallation has just made from data-v0.sql.
    loadExample(data(), QStringLiteral("data-curves.sql"));
    QCOMPARE(run(m_dir.path(), {QStringLiteral("-q")}).exitCode, 0);   // as an upgraded installation
    // A patient whose curve blob was cut short, and one without curves.
    QVERIFY(execSql(data(), {
        QStringLiteral("insert into patient(id, sampleNo, date) values(20, '30', '2026-03-04')"),
        QStringLiteral("insert into curve(patientId, item, curve) select 20, 'PT', substr(curve, 1, 1000) "
                       "from curve where patientId = 12"),
        QStringLiteral("insert into patient(id, sampleNo, date) values(21, '31', '2026-03-04')")}));
}

// The list output is compared byte for byte, spacing included. A change to curveview's column
// widths must change these strings too.
void tst_CurveView::list()
{
    const Run all = curveview(m_dir.path(), {QStringLiteral("list"), QStringLiteral("--date"), QStringLiteral("2026-03-03")});
    QCOMPARE(all.exitCode, 0);
    QCOMPARE(all.output,
             QByteArray("patient 11  sample 21  2026-03-03\n"
                        "  APTT   raw 1 segment 800 points\n"
                        "  FIB    raw 1 segment 300 points\n"
                        "  PT     raw 1 segment 400 points\n"
                        "patient 12  sample 22  2026-03-03\n"
                        "  PT     raw 1 segment 400 points\n"
                        "patient 13  sample 23  2026-03-03\n"
                        "  APTT   raw 1 segment 1000 points\n"));
    // Sample 2 is one of the version-0 example's patients; its one FIB curve is listed as od with
    // no points.
    const Run one = curveview(m_dir.path(), {QStringLiteral("list"), QStringLiteral("--sample"), QStringLiteral("2")});
    QCOMPARE(one.output, QByteArray("patient 2  sample 2  2026-03-01\n  FIB    od  1 segment 0 points\n"));
}

// Each format is tried on a raw PT curve and an od APTT curve. The last row passes a file name
// instead, so the format must come from its extension alone.
void tst_CurveView::exportEqualsStoredCurve_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("od");
    QTest::addColumn<QString>("format");   // --format, or "FILE.ext": -o FILE.ext and no --format
    for (const char *format : {"csv", "json"}) {
        QTest::addRow("PT raw %s", format) << "PT" << false << format;
        QTest::addRow("APTT od %s", format) << "APTT" << true << format;
    }
    QTest::addRow("PT raw into FILE.json") << "PT" << false << "FILE.json";
}

void tst_CurveView::exportEqualsStoredCurve()
{
    QFETCH(QString, item);
    QFETCH(bool, od);
    QFETCH(QString, format);
    QStringList arguments{QStringLiteral("export"), QStringLiteral("--patient"), QStringLiteral("11"),
                          QStringLiteral("--item"), item};
    QTemporaryDir out;
    const QString file = out.filePath(format);
    // A format starting with FILE. is passed as -o and no --format; any other is passed as
    // --format, and the export goes to standard output.
    if (format.startsWith(QLatin1String("FILE.")))
        arguments << QStringLiteral("-o") << file;
    else
        arguments << QStringLiteral("--format") << format;
    if (od)
        arguments << QStringLiteral("--od");
    Run result = curveview(m_dir.path(), arguments);
    QCOMPARE(result.exitCode, 0);
    // The written file stands in for standard output. Its suffix becomes the format, so the
    // parsing below sees json for FILE.json.
    if (format.startsWith(QLatin1String("FILE."))) {
        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        result.output = written.readAll();
        format = QFileInfo(file).suffix();
    }

    // order by rowid desc limit 1 takes the newest row if the item was stored more than once; the
    // test expects curveview to export that one.
    ClotCurve stored = ClotCurve::fromBuffer(selectValue(data(), QStringLiteral(
        "select curve from curve where patientId = 11 and item = '%1' order by rowid desc limit 1").arg(item)).toByteArray());
    // --od asks for od points, so the reference is converted the same way through toType(OdPoint).
    if (od)
        stored = stored.toType(ClotCurve::OdPoint);
    // Guards the fixture itself, also after the od conversion: 400 points for PT and 800 for APTT,
    // as list shows for patient 11.
    QCOMPARE(stored.size(), item == QLatin1String("PT") ? 400 : 800);

    QList<QPair<double, double>> points;
    if (format == QLatin1String("csv")) {
        const QList<QByteArray> lines = result.output.trimmed().split('\n');
        QCOMPARE(lines.first(), QByteArray("item,segment,index,x,y"));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].split(',');
            QCOMPARE(fields.size(), 5);
            QCOMPARE(fields[0], item.toUtf8());
            QCOMPARE(fields[2].toInt(), int(i - 1));
            points << qMakePair(fields[3].toDouble(), fields[4].toDouble());
        }
    } else {
        // JSON carries patient and sampleNo at the top. Only the first curve's type and its first
        // segment's [x, y] pairs are read, since list shows one segment per item for patient 11.
        const QJsonObject root = QJsonDocument::fromJson(result.output).object();
        QCOMPARE(root.value(QStringLiteral("patient")).toInt(), 11);
        QCOMPARE(root.value(QStringLiteral("sampleNo")).toString(), QStringLiteral("21"));
        const QJsonObject curve = root.value(QStringLiteral("curves")).toArray().first().toObject();
        QCOMPARE(curve.value(QStringLiteral("type")).toString(), od ? QStringLiteral("od") : QStringLiteral("raw"));
        for (const QJsonValue &p : curve.value(QStringLiteral("segments")).toArray().first().toObject()
                                        .value(QStringLiteral("points")).toArray())
            points << qMakePair(p.toArray().at(0).toDouble(), p.toArray().at(1).toDouble());
    }
    // Counts are compared first, so the loop below cannot index past points.
    QCOMPARE(points.size(), stored.size());
    for (int i = 0; i < stored.size(); ++i) {
        // Exact: the same doubles, bit for bit.
        QCOMPARE(points[i].first, stored.x(i));
        QCOMPARE(points[i].second, stored.y(i));
    }
}

// The extension alone picks the format, in either case, as CHART.JPEG checks.
void tst_CurveView::plot_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("PNG") << "chart.png";
    QTest::newRow("SVG") << "chart.svg";
    QTest::newRow("JPEG") << "chart.jpg";
    QTest::newRow("JPEG, upper case") << "CHART.JPEG";
}

// A picture of the asked size whose plot area holds the first series (APTT,
// the whole time axis) along its path: high before the clotting time, low
// after it. Not a blank or an axis-only picture.
void tst_CurveView::plot()
{
    QFETCH(QString, file);
    QTemporaryDir out;
    const QString path = out.filePath(file);
    // No --item is given, so the plot draws all of patient 11's curves. --size fixes 640 by 400,
    // which the SVG viewBox and the raster size are both checked against.
    const Run result = curveview(m_dir.path(), {QStringLiteral("plot"), QStringLiteral("--patient"), QStringLiteral("11"),
                                                QStringLiteral("-o"), path, QStringLiteral("--size"), QStringLiteral("640x400")});
    QCOMPARE(result.exitCode, 0);
    // A plot of sound curves may not write even a warning.
    QCOMPARE(result.errors, QString());
    // SVG is text, so it is checked by its root element, its viewBox size, the series colour and
    // the legend entry, not by pixels.
    if (file.endsWith(QLatin1String(".svg"))) {
        QFile svg(path);
        QVERIFY(svg.open(QIODevice::ReadOnly));
        const QByteArray text = svg.readAll();
        QVERIFY(text.contains("<svg"));
        QVERIFY(text.contains("viewBox=\"0 0 640 400\""));
        QVERIFY(text.contains("#1f77b4"));    // the APTT series
        QVERIFY(text.contains(">APTT<"));     // its legend entry
        return;
    }
    // The format the name asks for, whatever the reader would guess.
    QFile picture(path);
    QVERIFY(picture.open(QIODevice::ReadOnly));
    const QByteArray magic = picture.read(4);
    // PNG must match all four bytes read and JPEG its first three. On failure the message shows
    // the bytes in hex.
    if (file.endsWith(QLatin1String(".png")))
        QCOMPARE(magic, QByteArray("\x89PNG"));
    else
        QVERIFY2(magic.startsWith("\xff\xd8\xff"), magic.toHex().constData());
    // Loaded to check that the pixel size is exactly the asked one.
    const QImage image(path);
    QCOMPARE(image.size(), QSize(640, 400));
    // JPEG blurs a thin line's colour.
    const int tolerance = file.endsWith(QLatin1String(".png")) ? 40 : 80;
    QList<int> columns;   // per column: the mean row of the series' pixels, or -1
    // Each column gets the integer mean row of its pixels near the series colour, searched in the
    // top four fifths (rows 0 to 319 at height 400). Series pixels at rows 100, 101 and 103 give
    // 304 / 3 = 101.
    for (int x = 0; x < image.width(); ++x) {
        int sum = 0, count = 0;
        for (int y = 0; y < image.height() * 4 / 5; ++y) {   // above the legend
            if (near(image.pixel(x, y), firstSeries, tolerance)) {
                sum += y;
                ++count;
            }
        }
        columns << (count ? sum / count : -1);
    }
    // drawn counts the columns holding any series pixel. More than half the width is required,
    // over 320 of 640.
    const int drawn = int(std::count_if(columns.cbegin(), columns.cend(), [](int y) { return y >= 0; }));
    QVERIFY2(drawn > image.width() / 2, qPrintable(QString::number(drawn)));
    // Early readings (left quarter of the drawn columns) high on the picture,
    // late ones (right quarter) lower: the fall at the clotting time.
    QList<int> rows;
    // rows keeps only the drawn columns' means, left to right, so the quarters below are of drawn
    // columns, not of the picture width.
    for (int y : std::as_const(columns))
        if (y >= 0)
            rows << y;
    // With drawn over 320, each quarter holds at least 80 values, so mean never divides by zero.
    const auto mean = [](const QList<int> &v) { return std::accumulate(v.cbegin(), v.cend(), 0.0) / double(v.size()); };
    const double early = mean(rows.mid(0, rows.size() / 4));
    const double late = mean(rows.mid(rows.size() * 3 / 4));
    // Image rows grow downward, so a falling curve makes late greater than early. The gap must
    // exceed an eighth of the height: 50 rows at 400.
    QVERIFY2(late - early > image.height() / 8, qPrintable(QStringLiteral("%1 %2").arg(early).arg(late)));
}

// Each row gives the setup, the arguments, the exit code and the start of standard error. These
// rows use code 1 for a problem with the file or its data and 2 for a wrong command line. A
// message without a trailing newline is checked only as far as it goes.
void tst_CurveView::errors_data()
{
    // the directory: "example", "empty", "garbage", "damaged" (a copy of the
    // example's data.db with its first page's tree overwritten), "locked"
    // (the example's data.db while another connection writes it)
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    // Patient 99 does not exist, and the message must list patient 11's items in sorted order.
    // Patient 21 was made without curves by initTestCase.
    QTest::newRow("unknown patient") << "example" << QStringList{QStringLiteral("export"), QStringLiteral("--patient"), QStringLiteral("99")}
                                     << 1 << "curveview: no patient with id 99 in ./data.db\n";
    QTest::newRow("unknown item") << "example" << QStringList{QStringLiteral("plot"), QStringLiteral("--patient"), QStringLiteral("11"), QStringLiteral("--item"), QStringLiteral("TT")}
                                  << 1 << "curveview: patient 11 has no curve for item TT (it has: APTT, FIB, PT)\n";
    QTest::newRow("patient without curves") << "example" << QStringList{QStringLiteral("export"), QStringLiteral("--patient"), QStringLiteral("21")}
                                            << 1 << "curveview: patient 21 has no clot curves\n";
    // The empty folder has no data.db; errors also checks that curveview creates none.
    QTest::newRow("missing data.db") << "empty" << QStringList{QStringLiteral("list")}
                                     << 1 << "curveview: ./data.db: no such file";
    QTest::newRow("not a database") << "garbage" << QStringList{QStringLiteral("list")}
                                    << 1 << "curveview: ./data.db: file is not a database: this is no SQLite database";
    QTest::newRow("damaged") << "damaged" << QStringList{QStringLiteral("list")}
                             << 1 << "curveview: ./data.db: database disk image is malformed: the file is damaged; "
                                     "restore it from a backup";
    // errors itself holds BEGIN EXCLUSIVE on the shared data.db for this row and releases it after
    // the run.
    QTest::newRow("locked by a writer") << "locked" << QStringList{QStringLiteral("list")}
                                        << 1 << "curveview: ./data.db: database is locked: another program (the "
                                                "workstation or dbupdate) is writing it; try again when it has finished\n";
    // Output names are judged by their extension whatever its case, as x.PNG shows. A --format
    // that disagrees with the extension is refused as well.
    QTest::newRow("plot to a GIF") << "example" << QStringList{QStringLiteral("plot"), QStringLiteral("--patient"), QStringLiteral("11"), QStringLiteral("-o"), QStringLiteral("x.gif")}
                                   << 2 << "curveview: plot writes PNG, SVG or JPEG files (.png, .svg, .jpg, .jpeg), not x.gif\n";
    QTest::newRow("export to a picture") << "example" << QStringList{QStringLiteral("export"), QStringLiteral("--patient"), QStringLiteral("11"), QStringLiteral("-o"), QStringLiteral("x.PNG")}
                                         << 2 << "curveview: export writes CSV or JSON text, not a picture (x.PNG); plot draws one\n";
    QTest::newRow("export format against extension") << "example" << QStringList{QStringLiteral("export"), QStringLiteral("--patient"), QStringLiteral("11"), QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("-o"), QStringLiteral("x.json")}
                                                     << 2 << "curveview: --format csv does not fit x.json\n";
    QTest::newRow("plot without extension") << "example" << QStringList{QStringLiteral("plot"), QStringLiteral("--patient"), QStringLiteral("11"), QStringLiteral("-o"), QStringLiteral("chart")}
                                            << 2 << "curveview: plot writes PNG, SVG or JPEG files";
    // An unknown command is followed by the usage text, of which only its start is checked.
    QTest::newRow("unknown command") << "example" << QStringList{QStringLiteral("show")}
                                     << 2 << "curveview: unknown command show\nUsage: curveview";
    QTest::newRow("bad size") << "example" << QStringList{QStringLiteral("plot"), QStringLiteral("--patient"), QStringLiteral("11"), QStringLiteral("--size"), QStringLiteral("big")}
                              << 2 << "curveview: --size needs WIDTHxHEIGHT";
    QTest::newRow("export without patient") << "example" << QStringList{QStringLiteral("export")}
                                            << 2 << "curveview: export needs --patient ID";
}

void tst_CurveView::errors()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    // A separate folder for the empty, garbage and damaged setups; the empty one is left holding
    // no file at all.
    QTemporaryDir other;
    QString directory = m_dir.path();
    const QString holder = QStringLiteral("writer");
    if (setup == QLatin1String("locked")) {
        // A commit in progress: the exclusive lock keeps every reader out.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), holder);
        db.setDatabaseName(data());
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("BEGIN EXCLUSIVE")));
    } else if (setup != QLatin1String("example")) {
        directory = other.path();
        // f is created on disk only by open, so the empty setup, which never opens it, leaves no
        // data.db.
        QFile f(other.filePath(QStringLiteral("data.db")));
        if (setup == QLatin1String("garbage")) {
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, 'x'));
        } else if (setup == QLatin1String("damaged")) {
            QVERIFY(QFile::copy(data(), f.fileName()));
            QVERIFY(f.open(QIODevice::ReadWrite));
            // Offset 100 is just past SQLite's 100-byte file header, where the first page's b-tree
            // header begins. The header still says SQLite, but the tree is unreadable.
            QVERIFY(f.seek(100));
            f.write(QByteArray(200, '\xff'));
        }
    }
    const Run result = curveview(directory, arguments);
    // Released before any QCOMPARE, which returns on failure and would otherwise leave the shared
    // data.db locked for the later tests.
    if (setup == QLatin1String("locked")) {
        QSqlQuery(QSqlDatabase::database(holder)).exec(QStringLiteral("ROLLBACK"));
        QSqlDatabase::removeDatabase(holder);
    }
    QCOMPARE(result.exitCode, exitCode);
    // startsWith, so a row may give only the start of its message.
    QVERIFY2(result.errors.startsWith(message), qPrintable(result.errors));
    // Only a database without the workstation's tables is called foreign.
    QVERIFY2(!result.errors.contains(QLatin1String("workstation?")), qPrintable(result.errors));
    // No error row may write anything to standard output.
    QCOMPARE(result.output, QByteArray());
    if (setup == QLatin1String("empty"))
        QCOMPARE(QDir(directory).entryList(QDir::Files), QStringList());   // nothing created
}

// Patient 20's PT blob is patient 12's, cut to 1000 bytes in initTestCase. curveview must warn and
// still exit 0. Its y values, the fifth CSV field, must match what ClotCurve::fromBuffer decodes
// from the cut bytes, over a hundred points.
void tst_CurveView::damagedBlobIsDecodedAsFarAsItGoes()
{
    const Run result = curveview(m_dir.path(), {QStringLiteral("export"), QStringLiteral("--patient"), QStringLiteral("20")});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.errors.contains(QLatin1String("warning: the curve PT of patient 20 (1000 bytes) is damaged")),
             qPrintable(result.errors));
    // What Core's decoder makes of the 1000 bytes, point for point.
    const ClotCurve decoded = ClotCurve::fromBuffer(
        selectValue(data(), QStringLiteral("select curve from curve where patientId = 20")).toByteArray());
    const QList<QByteArray> lines = result.output.trimmed().split('\n');
    // One header line plus one line per decoded point.
    QCOMPARE(lines.size(), 1 + decoded.size());
    QVERIFY(decoded.size() > 100);
    for (int i = 0; i < decoded.size(); ++i)
        QCOMPARE(lines[i + 1].split(',').at(4).toDouble(), decoded.y(i));
}

// data.db is only read: byte for byte the same after every command, also
// while the application holds its write lock.
void tst_CurveView::neverChangesTheFile()
{
    // The hash is taken before the lock and compared after it is rolled back and the connection
    // removed.
    const QByteArray before = sha256(data());
    QTemporaryDir out;
    const QString holder = QStringLiteral("application");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), holder);
        db.setDatabaseName(data());
        QVERIFY(db.open());
        QSqlQuery lock(db);
        // BEGIN IMMEDIATE takes a writer's reserved lock, which still lets readers in, unlike the
        // EXCLUSIVE lock of the locked row in errors.
        QVERIFY(lock.exec(QStringLiteral("BEGIN IMMEDIATE")));
        QCOMPARE(curveview(m_dir.path(), {QStringLiteral("list")}).exitCode, 0);
        QCOMPARE(curveview(m_dir.path(), {QStringLiteral("export"), QStringLiteral("--patient"), QStringLiteral("11"),
                                          QStringLiteral("--od"), QStringLiteral("-o"), out.filePath(QStringLiteral("x.csv"))}).exitCode, 0);
        QCOMPARE(curveview(m_dir.path(), {QStringLiteral("plot"), QStringLiteral("--patient"), QStringLiteral("13"),
                                          QStringLiteral("-o"), out.filePath(QStringLiteral("x.png"))}).exitCode, 0);
        QVERIFY(lock.exec(QStringLiteral("ROLLBACK")));
    }
    QSqlDatabase::removeDatabase(holder);
    QCOMPARE(sha256(data()), before);
    // No rollback journal remains beside data.db after the three commands and the rollback.
    QVERIFY(!QFileInfo::exists(data() + QStringLiteral("-journal")));
}

// A copy of the example's data.db at file, left by a program that stopped
// in the middle of a transaction: the sqlite3 shell is killed after it has
// written pages of the transaction to the file (a small cache spills them),
// with the journal to undo them beside it.
void tst_CurveView::makeHotJournal(const QString &file) const
{
    QVERIFY(QFile::copy(data(), file));
    QProcess shell;
    shell.start(QStringLiteral(SQLITE3_PATH), {file});
    // cache_size=2 keeps only two pages in memory, so rewriting every curve spills changed pages
    // into the file before any commit. .system runs kill -9 on the shell's parent, the sqlite3
    // process itself, so it dies with the transaction open.
    shell.write("PRAGMA cache_size=2;\nBEGIN;\nUPDATE curve SET curve = zeroblob(length(curve));\n"
                "DELETE FROM patient WHERE id = 11;\n.system kill -9 $PPID\n");
    shell.closeWriteChannel();
    QVERIFY(shell.waitForFinished(60000));
    // CrashExit shows the shell was killed rather than ending and committing.
    QCOMPARE(shell.exitStatus(), QProcess::CrashExit);
    // A non-empty journal beside a file whose content changed is what makes the journal hot.
    QVERIFY(QFileInfo(file + QStringLiteral("-journal")).size() > 0);
    QVERIFY(sha256(file) != sha256(data()));   // the unfinished pages are in the file
}

// A program that stopped in the middle of a transaction leaves pages of it
// in data.db and the journal to undo them beside it. curveview shows what
// was committed, leaves both files as they are and says why.
void tst_CurveView::hotJournalShowsLastCommittedState()
{
    QTemporaryDir other;
    const QString file = other.filePath(QStringLiteral("data.db"));
    const QString journal = file + QStringLiteral("-journal");
    // The reference is taken from the untouched installation: the list, its standard error, and
    // patient 11's export.
    const Run committedRun = curveview(m_dir.path(), {QStringLiteral("list")});
    const QByteArray committed = committedRun.output;
    const QByteArray exported = curveview(m_dir.path(), {QStringLiteral("export"), QStringLiteral("--patient"), QStringLiteral("11")}).output;
    QVERIFY(!committed.isEmpty());
    makeHotJournal(file);
    const QByteArray fileBefore = sha256(file), journalBefore = sha256(journal);

    // The hot copy must list exactly what was committed. Neither the deletion of patient 11 nor
    // the zeroed curves of the unfinished transaction may show.
    const Run list = curveview(other.path(), {QStringLiteral("list")});
    QCOMPARE(list.exitCode, 0);
    QCOMPARE(list.output, committed);
    // The warning comes first, followed by whatever the committed run wrote to standard error.
    QVERIFY2(list.errors == QStringLiteral(
        "curveview: warning: ./data.db holds an unfinished transaction (its journal ./data.db-journal is left from "
        "a program that stopped while writing); shown is the last committed state, read from a private copy, and "
        "the file is left as it is: the workstation or dbupdate will roll the transaction back the next time it "
        "opens the file. Keep the journal beside the file, and never copy the file without it\n") + committedRun.errors, qPrintable(list.errors));
    const Run exportRun = curveview(other.path(), {QStringLiteral("export"), QStringLiteral("--patient"), QStringLiteral("11")});
    QCOMPARE(exportRun.exitCode, 0);
    QCOMPARE(exportRun.output, exported);
    // Neither file nor journal is touched; the rollback is left to a program that writes.
    QCOMPARE(sha256(file), fileBefore);
    QCOMPARE(sha256(journal), journalBefore);

    // What the next writer finds is what curveview showed.
    QCOMPARE(sqlite3(file, "PRAGMA integrity_check;\n").trimmed(), QStringLiteral("ok"));
    QVERIFY(!QFileInfo::exists(journal));
    // curveview on the rolled-back file then shows the committed list with no extra warning.
    const Run after = curveview(other.path(), {QStringLiteral("list")});
    QCOMPARE(after.output, committed);
    QCOMPARE(after.errors, committedRun.errors);
}

// No room for the private copy (a full temporary folder): the message says
// so and what to do, and nothing is changed.
void tst_CurveView::hotJournalWithoutRoomForTheCopy()
{
    if (::getuid() != 0)
        QSKIP("needs root to mount a small tmpfs");
    QTemporaryDir other;
    const QString file = other.filePath(QStringLiteral("data.db"));
    makeHotJournal(file);
    // makeHotJournal's QVERIFY returns only from the helper, so a failure there is caught here,
    // before a tmpfs is mounted.
    if (QTest::currentTestFailed())
        return;
    const QByteArray fileBefore = sha256(file), journalBefore = sha256(file + QStringLiteral("-journal"));
    QTemporaryDir full;
    // A 64 KiB tmpfs, where the test expects the private copy to run out of space.
    QVERIFY(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                         QStringLiteral("size=64k"), QStringLiteral("tmpfs"), full.path()}) == 0);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // TMPDIR points curveview's temporary folder at the small mount.
    env.insert(QStringLiteral("TMPDIR"), full.path());
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(other.path());
    process.start(QStringLiteral(CURVEVIEW_PATH), {QStringLiteral("list")});
    process.waitForFinished(60000);
    // Listed before umount; after it, the path would show the empty folder beneath the mount.
    const QString leftInTmp = QDir(full.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(QLatin1Char(' '));
    // Unmounted before any check, so a failing QCOMPARE cannot leave the tmpfs mounted.
    QProcess::execute(QStringLiteral("umount"), {full.path()});
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(errors.startsWith(QLatin1String(
                 "curveview: ./data.db holds an unfinished transaction (./data.db-journal), which only a program "
                 "allowed to write the file can roll back, and a private copy to read could not be made (")),
             qPrintable(errors));
    // The system's error text must appear inside the parentheses of the message.
    QVERIFY2(errors.contains(QLatin1String("No space left on device")), qPrintable(errors));
    QVERIFY2(errors.endsWith(QStringLiteral("free room in the temporary folder %1 (or choose another with TMPDIR), "
                                            "or open the installation once with the workstation or dbupdate, then "
                                            "try again\n").arg(full.path())),
             qPrintable(errors));
    QCOMPARE(leftInTmp, QString());   // the partial copy is removed
    QCOMPARE(sha256(file), fileBefore);
    QCOMPARE(sha256(file + QStringLiteral("-journal")), journalBefore);
}

// A WAL-mode data.db whose newest commits are still in data.db-wal, read by
// a user who may not create the WAL index (data.db-shm) beside it: shown
// with those commits, from a private copy, and nothing is created.
void tst_CurveView::walFileOfAnotherUser()
{
    // curveview and libCore copied where nobody can run them.
    const AsNobody nobody(QStringLiteral(CURVEVIEW_PATH), {QStringLiteral(CORE_LIBRARY_PATH)});
    // Skipped when the copies cannot be made: on Windows, without root or setpriv, or with no
    // folder nobody can reach.
    if (!nobody.unavailable().isEmpty())
        QSKIP(qPrintable(nobody.unavailable()));
    // Inside nobody's folder, so every folder above the installation lets nobody through.
    QTemporaryDir other(nobody.folder() + QStringLiteral("/installation-XXXXXX"));
    // Others may list and enter the installation but not create files in it, so nobody cannot make
    // data.db-shm there.
    QVERIFY(QFile::setPermissions(other.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                    | QFile::ReadOther | QFile::ExeOther));
    const QString file = other.filePath(QStringLiteral("data.db"));
    QVERIFY(QFile::copy(data(), file));
    QProcess shell;
    shell.start(QStringLiteral(SQLITE3_PATH), {file});
    // wal_autocheckpoint=0 keeps both inserts in data.db-wal instead of copying them into data.db.
    // The kill stops the shell before it can checkpoint on close.
    shell.write("PRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\n"
                "INSERT INTO patient(id, sampleNo, date) VALUES(500, '77', '2026-05-05');\n"
                "INSERT INTO curve(patientId, item, curve) SELECT 500, item, curve FROM curve WHERE patientId = 12;\n"
                ".system kill -9 $PPID\n");
    shell.closeWriteChannel();
    QVERIFY(shell.waitForFinished(60000));
    QVERIFY(QFileInfo(file + QStringLiteral("-wal")).size() > 0);
    // Without the WAL index, reading the commits in place would need a new data.db-shm.
    QVERIFY(QFile::remove(file + QStringLiteral("-shm")));
    // Both files become readable by others but writable only by their owner.
    for (const QString &f : {file, file + QStringLiteral("-wal")})
        QVERIFY(QFile::setPermissions(f, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    const QByteArray fileBefore = sha256(file), walBefore = sha256(file + QStringLiteral("-wal"));

    QProcess process;
    // Sample 77 exists only in the WAL, so listing it shows that the newest commits were read.
    nobody.start(process, {QStringLiteral("-C"), other.path(), QStringLiteral("list"), QStringLiteral("--sample"),
                           QStringLiteral("77")});
    QVERIFY(process.waitForFinished(60000));
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray("patient 500  sample 77  2026-05-05\n"
                                                         "  PT     raw 1 segment 400 points\n"));
    // The warning names the WAL as what this user cannot read in place.
    QVERIFY2(errors.contains(QLatin1String("data.db-wal cannot be read in place by this user")), qPrintable(errors));
    QCOMPARE(sha256(file), fileBefore);
    QCOMPARE(sha256(file + QStringLiteral("-wal")), walBefore);
    // No WAL index was made beside the file, not even briefly left behind.
    QVERIFY(!QFileInfo::exists(file + QStringLiteral("-shm")));
}

// The test runs under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_CurveView)
#include "tst_curveview.moc"
