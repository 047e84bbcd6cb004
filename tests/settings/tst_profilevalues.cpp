/*
 * Checks that the Profile settings store gives back what it was given, refuses what it cannot
 * keep, and reads rows it did not write. Before each test row, init makes a fresh working
 * directory with store files; cleanup drops it. survivesRestart writes a value in this process and
 * checks the SQLite storage class with selectValue. It then starts this same test binary as a
 * child, with an environment variable set and only that data row selected. The child reads the
 * file through Profile::instance(), and the parent judges it by exit code and QtTest's totals
 * line. refused, existingRowsReadAsBefore and reloadReadsTheStoredForm each stay in one process,
 * with one or two stores on the same file.
 */
#include <profile.h>

#include "testsupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QProcess>
#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtCore/QTimeZone>
#include <QtCore/QUrl>
#include <QtGui/QColor>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

using namespace testsupport;

// What goes into the settings store comes out: values of every type an
// application stores, read back after a restart (a child process on the same
// file) as they went in; values the store cannot keep, or a typed setting
// cannot hold, refused with a reason; rows written by earlier versions read
// as they always did.
class tst_ProfileValues : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every data row, so each row starts from store files no earlier row has touched.
    void init();
    void cleanup();

    void survivesRestart_data();
    void survivesRestart();
    void refused_data();
    void refused();
    void existingRowsReadAsBefore_data();
    void existingRowsReadAsBefore();
    void reloadReadsTheStoredForm();

private:
    // Stays null in the child process, because init returns early there; the child works in the
    // directory the parent hands it as its working directory.
    std::unique_ptr<WorkingDirectory> m_dir;
};

namespace {

// True only in the process that survivesRestart starts, which sets this variable in the child's
// environment.
bool isChild()
{
    return qEnvironmentVariableIsSet("TST_PROFILEVALUES_CHILD");
}

// Equal values of one type; doubles bit for bit, so that NaN equals NaN and
// -0.0 differs from 0.0.
bool sameValue(const QVariant &a, const QVariant &b)
{
    // A type mismatch fails even when the values convert to each other. That is how a row proves
    // that an int comes back as a qlonglong.
    if (a.typeId() != b.typeId())
        return false;
    // Plain == would make -0.0 equal 0.0 and NaN unequal to itself. Comparing the raw bits gives
    // the opposite for both, so the sign of zero and a stored NaN are checked exactly.
    if (a.typeId() == QMetaType::Double) {
        const double x = a.toDouble();
        const double y = b.toDouble();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (a.typeId() == QMetaType::QDateTime) {
        const QDateTime x = a.toDateTime();
        const QDateTime y = b.toDateTime();
        // QDateTime's == compares only the instant, so 08:30 UTC and 16:30 at +08:00 would match.
        // Comparing the spec and the offset too makes a change of form fail.
        return x == y && x.timeSpec() == y.timeSpec() && x.offsetFromUtc() == y.offsetFromUtc();
    }
    return a == b;
}

QString shown(const QVariant &value)
{
    QString text;
    // Streaming through QDebug shows both the type and the value, so failure messages tell, for
    // example, an int 240 from a qlonglong 240.
    QDebug(&text) << value;
    return text;
}

} // namespace

void tst_ProfileValues::init()
{
    if (isChild())
        return;   // the child works in the directory its parent made
    // A new directory for every row, so a store file from one row never carries into the next.
    m_dir = std::make_unique<WorkingDirectory>();
    QVERIFY(createStoreFiles());
}

void tst_ProfileValues::cleanup()
{
    m_dir.reset();
}

void tst_ProfileValues::survivesRestart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("value");   // given to setValue() or the typed setter
    QTest::addColumn<QVariant>("back");    // what a restart reads: type and value
    QTest::addColumn<QString>("sqlType");  // typeof(value) in profile.db

    const double inf = std::numeric_limits<double>::infinity();
    QVariantMap nested{{QStringLiteral("size"), QSize(3, 4)},
                       {QStringLiteral("list"), QStringList{QStringLiteral("x")}}};
    const QVariantMap map{{QStringLiteral("count"), 3},
                          {QStringLiteral("name"), QStringLiteral("市第一医院")},
                          {QStringLiteral("colour"), QColor(1, 2, 3)},
                          {QStringLiteral("nested"), nested}};
    const QVariantList list{1, QStringLiteral("two"), 3.5, true, QVariant()};
    // The length is given because the data starts with a null byte, where a plain char*
    // constructor would stop. The tag text follows binary bytes, inside a value of a type SQLite
    // stores as it is.
    const QByteArray bytes("\x00\x01\xff@Variant", 11);
    // The embedded null needs the explicit length. These raw bytes begin with the tag text and
    // must still come back as the same bytes, not as a decoded value.
    const QByteArray lookalike("@Variant\0not a value", 20);
    const QDateTime local(QDate(2026, 12, 13), QTime(8, 30, 15, 123));
    const QDateTime utc(QDate(2026, 12, 13), QTime(8, 30, 15, 123), Qt::UTC);
    const QDateTime offset(QDate(2026, 12, 13), QTime(8, 30), Qt::OffsetFromUTC, 8 * 3600);
    const QColor hsv = QColor::fromHsvF(0.3f, 0.123f, 0.456f);
    const QColor translucent(10, 20, 30, 40);

    // For these rows the value read after the restart is the value given, with the same type.
    const auto same = [](const char *row, const char *name, const QVariant &value, const char *sqlType) {
        QTest::newRow(row) << QString::fromLatin1(name) << value << value << QString::fromLatin1(sqlType);
    };
    // Types SQLite records itself: stored as they are.
    same("text", "text", QStringLiteral("1/10"), "text");
    // Built from a Latin-1 literal, so it is empty but not null; compare the null-text row, which
    // reads back in this same empty form.
    same("empty text", "empty", QString(QLatin1String("")), "text");
    same("wide text", "wide", QStringLiteral("市第一医院"), "text");
    same("long long", "big", qlonglong(std::numeric_limits<qlonglong>::max()), "integer");
    same("double", "real", 0.1, "real");
    same("minus zero", "-zero", -0.0, "real");
    same("infinity", "inf", inf, "real");
    same("minus infinity", "-inf", -inf, "real");
    same("largest double", "max", std::numeric_limits<double>::max(), "real");
    same("denormal", "denormal", std::numeric_limits<double>::denorm_min(), "real");
    same("bytes", "bytes", bytes, "blob");
    // An int is stored as an SQLite integer, and reading it gives qlonglong. sameValue's type
    // check makes this difference part of the test.
    QTest::newRow("int reads as long long") << "int" << QVariant(240) << QVariant(qlonglong(240)) << "integer";
    QTest::newRow("null text is empty text") << "nulltext" << QVariant(QString())
                                             << QVariant(QString(QLatin1String(""))) << "text";
    // Everything else: the tagged form, which keeps the type.
    same("bool true", "true", true, "blob");
    same("bool false", "false", false, "blob");
    same("NaN", "nan", std::nan(""), "blob");
    // The largest qulonglong is above the qlonglong range an SQLite integer holds, so it needs the
    // tagged form to come back unchanged.
    same("unsigned beyond long long", "ubig", qulonglong(std::numeric_limits<qulonglong>::max()), "blob");
    same("string list", "list", QStringList{QStringLiteral("a"), QStringLiteral("b,c"), QString()}, "blob");
    same("empty string list", "nolist", QStringList(), "blob");
    same("size", "size", QSize(640, 480), "blob");
    same("size f", "sizef", QSizeF(0.5, 1e-3), "blob");
    same("point", "point", QPoint(-3, 4), "blob");
    same("point f", "pointf", QPointF(0.1, -0.2), "blob");
    same("rect", "rect", QRect(1, 2, 3, 4), "blob");
    same("rect f", "rectf", QRectF(0.5, 1.5, 2.5, 3.5), "blob");
    same("map", "map", map, "blob");
    same("hash", "hash", QVariantHash{{QStringLiteral("a"), 1}}, "blob");
    same("list of variants", "variants", list, "blob");
    same("date", "date", QDate(2026, 2, 28), "blob");
    same("time", "time", QTime(23, 59, 59, 999), "blob");
    same("local date and time", "local", local, "blob");
    same("UTC date and time", "utc", utc, "blob");
    same("date and time at +08:00", "offset", offset, "blob");
    same("url", "url", QUrl(QStringLiteral("http://lis.example/a b")), "blob");
    same("colour", "colour", QColor(0x12, 0xab, 0xef), "blob");
    same("translucent colour", "translucent", translucent, "blob");
    same("HSV colour", "hsv", hsv, "blob");
    same("invalid colour", "nocolour", QColor(), "blob");
    same("bytes that look tagged", "lookalike", lookalike, "blob");
    // Typed settings keep the forms of the lab's files: texts, numbers,
    // colour names when they give the colour back exactly.
    QTest::newRow("typed colour") << "color_of_waiting" << QVariant(QColor(0x12, 0xab, 0xef))
                                  << QVariant(QStringLiteral("#12abef")) << "text";
    // QColor's #aarrggbb name: alpha 40, red 10, green 20 and blue 30 are 0x28, 0x0a, 0x14 and
    // 0x1e, which gives "#280a141e".
    QTest::newRow("typed translucent colour") << "color_of_dispensing" << QVariant(translucent)
                                              << QVariant(QStringLiteral("#280a141e")) << "text";
    // An HSV colour would not come back exactly from a name, so the typed setter falls back to the
    // tagged form and the value keeps its spec.
    QTest::newRow("typed HSV colour") << "color_of_analysing" << QVariant(hsv) << QVariant(hsv) << "blob";
    // The typed setter writes the bool as the integer 1, which value() then returns as a
    // qlonglong.
    QTest::newRow("typed bool") << "is_touch_screen" << QVariant(true) << QVariant(qlonglong(1)) << "integer";
    QTest::newRow("typed int") << "max_qc_file" << QVariant(12) << QVariant(qlonglong(12)) << "integer";
    // qc_method has no typed setter branch below, so the text goes through setValue unchanged. In
    // the child, the typed getter must still turn "3" into the int 3.
    QTest::newRow("typed int as text") << "qc_method" << QVariant(QStringLiteral("3"))
                                       << QVariant(QStringLiteral("3")) << "text";
}

// Stored in this process, read back in a child process that opens the same
// file afresh (Profile::instance() there): value() gives the value as it
// went in, of its type where the stored form records it, and a typed getter
// gives the typed value.
void tst_ProfileValues::survivesRestart()
{
    QFETCH(QString, name);
    QFETCH(QVariant, value);
    QFETCH(QVariant, back);
    QFETCH(QString, sqlType);

    // Returns an invalid QVariant for names with no typed getter, which tells the child to skip
    // the typed check.
    const auto typedRead = [&name](Profile &p) -> QVariant {
        if (name == QLatin1String("color_of_waiting"))
            return p.color_of_waiting(Qt::black);
        if (name == QLatin1String("color_of_dispensing"))
            return p.color_of_dispensing(Qt::black);
        if (name == QLatin1String("color_of_analysing"))
            return p.color_of_analysing(Qt::black);
        if (name == QLatin1String("is_touch_screen"))
            return p.is_touch_screen(false);
        if (name == QLatin1String("max_qc_file"))
            return p.max_qc_file(-1);
        if (name == QLatin1String("qc_method"))
            return p.qc_method(-1);
        return QVariant();
    };

    if (isChild()) {
        Profile &p = Profile::instance();
        const QVariant read = p.value(name);
        QVERIFY2(sameValue(read, back), qPrintable(shown(read) + QStringLiteral(" != ") + shown(back)));
        const QVariant typed = typedRead(p);
        if (typed.isValid()) {
            QVariant expected = value;
            // Turns the given value into the getter's type before comparing: for qc_method the
            // text "3" becomes the int 3, and a QColor stays a QColor.
            QVERIFY(expected.convert(typed.metaType()));
            QVERIFY2(sameValue(typed, expected),
                     qPrintable(shown(typed) + QStringLiteral(" != ") + shown(expected)));
        }
        // The child stops here, so it neither writes the file nor starts another child.
        return;
    }

    {
        // Scoped so the store is destroyed before the file is queried and the child opens it.
        Profile p(QStringLiteral("profile.db"));
        // The typed setters' results are not taken, so for them only lastError() below shows a
        // failure.
        bool stored = true;
        if (name == QLatin1String("color_of_waiting"))
            p.set_color_of_waiting(value.value<QColor>());
        else if (name == QLatin1String("color_of_dispensing"))
            p.set_color_of_dispensing(value.value<QColor>());
        else if (name == QLatin1String("color_of_analysing"))
            p.set_color_of_analysing(value.value<QColor>());
        else if (name == QLatin1String("is_touch_screen"))
            p.set_is_touch_screen(value.toBool());
        else if (name == QLatin1String("max_qc_file"))
            p.set_max_qc_file(value.toInt());
        else
            stored = p.setValue(name, value);
        QVERIFY2(stored, qPrintable(p.lastError()));
        QCOMPARE(p.lastError(), QString());
        // Memory holds what the file gives back after a restart (for typed
        // setters) or the value as given.
        const QVariant inMemory = p.value(name);
        // In this table the underscore marks the typed settings. For those, memory must already
        // hold the form the file gives back, for example "#12abef" rather than the QColor.
        QVERIFY2(name.contains(QLatin1Char('_')) ? sameValue(inMemory, back) : sameValue(inMemory, value),
                 qPrintable(shown(inMemory)));
    }
    // typeof gives SQLite's storage class, which shows whether the value went in as itself or in
    // the tagged form.
    QCOMPARE(selectValue(QStringLiteral("profile.db"),
                         QStringLiteral("select typeof(value) from profile where name = '%1'").arg(name))
                 .toString(),
             sqlType);

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TST_PROFILEVALUES_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // The child starts in the parent's directory. That is why init in the child creates nothing
    // and relies on the files already there.
    child.setWorkingDirectory(m_dir->path());
    // The "function:tag" argument makes QtTest run only this one data row in the child.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("survivesRestart:") + QString::fromLatin1(QTest::currentDataTag())});
    QVERIFY(child.waitForFinished(60000));
    const QString output = QString::fromUtf8(child.readAllStandardOutput() + child.readAllStandardError());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
    // QtTest also counts initTestCase and cleanupTestCase as passes, so 3 passed means the
    // selected row ran and passed. If no row ran, this total does not appear.
    QVERIFY2(output.contains(QLatin1String("Totals: 3 passed, 0 failed")), qPrintable(output));
}

void tst_ProfileValues::refused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("value");
    // Rows with true and false for the same bad text show that the value is checked whether or not
    // the store writes through.
    QTest::addColumn<bool>("writeThrough");
    QTest::addColumn<QString>("why");   // what lastError() says besides the name

    // A QObject pointer has no stream operators, so neither it nor a list that holds one can be
    // kept.
    QObject *object = this;
    QTest::newRow("int setting, trailing letters") << "max_qc_file" << QVariant(QStringLiteral("12abc"))
                                                   << true << "\"12abc\" (QString) is no whole number";
    QTest::newRow("int setting, not written through") << "max_qc_file" << QVariant(QStringLiteral("12abc"))
                                                      << false << "is no whole number";
    QTest::newRow("int setting, fraction") << "qc_method" << QVariant(2.5) << true
                                           << "(double) is no whole number";
    // One shifted left by 40 is 1099511627776, above the int maximum of 2147483647, so it is
    // refused even though it is a whole number.
    QTest::newRow("int setting, beyond int") << "qc_method" << QVariant(qlonglong(1) << 40) << true
                                             << "(qlonglong) is no whole number an int can hold";
    QTest::newRow("int setting, list") << "max_qc_file" << QVariant(QStringList{QStringLiteral("1")}) << true
                                       << "(QStringList) is no whole number";
    QTest::newRow("bool setting, text") << "is_touch_screen" << QVariant(QStringLiteral("yes")) << true
                                        << "\"yes\" (QString) is neither true nor false";
    // Only values that clearly mean true or false pass, and 2 is neither 0 nor 1.
    QTest::newRow("bool setting, 2") << "is_touch_screen" << QVariant(2) << true
                                     << "(int) is neither true nor false";
    QTest::newRow("colour setting, no colour") << "color_of_waiting" << QVariant(QStringLiteral("nocolour"))
                                               << true << "\"nocolour\" (QString) names no colour";
    QTest::newRow("colour setting, size") << "color_of_waiting" << QVariant(QSize(1, 1)) << true
                                          << "(QSize) names no colour";
    QTest::newRow("text setting, list") << "hospital" << QVariant(QStringList{QStringLiteral("A")}) << true
                                        << "(QStringList) is no text";
    QTest::newRow("a type without stream operators") << "object" << QVariant::fromValue(object) << true
                                                     << "the type QObject* cannot be stored";
    // One element that cannot be stored makes the whole list fail, and the error names the list's
    // type.
    QTest::newRow("inside a list") << "objects" << QVariant(QVariantList{1, QVariant::fromValue(object)})
                                   << true << "the type QVariantList cannot be stored";
}

// Refused: false, nothing changes (memory, file, signals), and lastError()
// names the file, the setting, the value's type and why.
void tst_ProfileValues::refused()
{
    QFETCH(QString, name);
    QFETCH(QVariant, value);
    QFETCH(bool, writeThrough);
    QFETCH(QString, why);

    // Seeds the row with 'before' so that an unchanged value can be seen both in memory and in the
    // file.
    QVERIFY(execSql(QStringLiteral("profile.db"),
                    {QStringLiteral("insert into profile values('%1', 'before')").arg(name)}));
    Profile p(QStringLiteral("profile.db"));
    QSignalSpy changed(&p, &Profile::valueChanged);
    // The refusal must be reported only through the return value and lastError(), with no warning
    // printed.
    WarningCapture capture;
    QVERIFY(!p.setValue(name, value, writeThrough));
    const QString error = p.lastError();
    QVERIFY2(error.startsWith(QStringLiteral("profile.db: the setting \"%1\" was not changed: ").arg(name))
                 && error.contains(why) && error.endsWith(QLatin1String("The setting keeps its previous value.")),
             qPrintable(error));
    QCOMPARE(p.value(name), QVariant(QStringLiteral("before")));
    QCOMPARE(selectValue(QStringLiteral("profile.db"),
                         QStringLiteral("select value from profile where name = '%1'").arg(name)),
             QVariant(QStringLiteral("before")));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(capture.warnings(), QStringList());
}

void tst_ProfileValues::existingRowsReadAsBefore_data()
{
    QTest::addColumn<QString>("sqlValue");   // as a lab's file holds it
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("integer") << "240" << QVariant(qlonglong(240));
    QTest::newRow("real") << "0.1" << QVariant(0.1);
    QTest::newRow("text") << "'1/10'" << QVariant(QStringLiteral("1/10"));
    QTest::newRow("colour name") << "'#c0c0c0'" << QVariant(QStringLiteral("#c0c0c0"));
    QTest::newRow("boolean text") << "'true'" << QVariant(QStringLiteral("true"));
    QTest::newRow("text like the tagged form") << "'@Variant'" << QVariant(QStringLiteral("@Variant"));
    QTest::newRow("blob") << "x'00ff10'" << QVariant(QByteArray("\x00\xff\x10", 3));
    QTest::newRow("blob with the tag but no value") << "x'4056617269616e7400ffff'"
                                                    << QVariant(QByteArray("@Variant\0\xff\xff", 11));
}

// Rows that earlier versions (and other programs) wrote read back as the
// SQLite driver returns them, at start-up and when looked up later.
void tst_ProfileValues::existingRowsReadAsBefore()
{
    QFETCH(QString, sqlValue);
    QFETCH(QVariant, expected);

    // Inserted before the store opens, so start-up reads this row.
    QVERIFY(execSql(QStringLiteral("profile.db"),
                    {QStringLiteral("insert into profile values('old', %1)").arg(sqlValue)}));
    Profile p(QStringLiteral("profile.db"));
    QVERIFY(sameValue(p.value(QStringLiteral("old")), expected));
    // Inserted after start-up, so this lookup misses memory and must read the file.
    QVERIFY(execSql(QStringLiteral("profile.db"),
                    {QStringLiteral("insert into profile values('later', %1)").arg(sqlValue)}));
    QVERIFY(sameValue(p.value(QStringLiteral("later")), expected));
}

// Another store's write reaches this one through reload() as the value it
// was, and a reload that finds the value this store already holds (in
// whatever type it was given) signals no change.
void tst_ProfileValues::reloadReadsTheStoredForm()
{
    Profile reader(QStringLiteral("profile.db"));
    // Two stores on one file: what one writes reaches the other only through reload().
    Profile writer(QStringLiteral("profile.db"));
    QSignalSpy changed(&reader, &Profile::valueChanged);
    const QVariant list = QStringList{QStringLiteral("a"), QStringLiteral("b")};
    QVERIFY(writer.setValue(QStringLiteral("list"), list));
    QVERIFY(writer.setValue(QStringLiteral("count"), 7));
    QVERIFY(reader.reload());
    QVERIFY(sameValue(reader.value(QStringLiteral("list")), list));
    // The int 7 was stored as an SQLite integer, so reading it back gives qlonglong 7.
    QCOMPARE(reader.value(QStringLiteral("count")), QVariant(qlonglong(7)));
    // Both names were new to the reader, so the reload signals one change for each.
    QCOMPARE(changed.count(), 2);

    // The writer reads the file again after the reader's write: of its own
    // values (an int given, a list) none counts as changed.
    QSignalSpy writerChanged(&writer, &Profile::valueChanged);
    QVERIFY(reader.setValue(QStringLiteral("other"), true));
    QVERIFY(writer.reload());
    // Only "other" counts. The writer gave count as the int 7 and reads back qlonglong 7, and it
    // reads the list back equal, so neither of those is a change.
    QCOMPARE(writerChanged.count(), 1);
    QCOMPARE(writerChanged.at(0).at(0).toString(), QStringLiteral("other"));
    // true was stored in the tagged form, so the writer reads a bool back, not an integer.
    QCOMPARE(writer.value(QStringLiteral("other")), QVariant(true));
    QVERIFY(sameValue(writer.value(QStringLiteral("list")), list));
}

QTEST_MAIN(tst_ProfileValues)
#include "tst_profilevalues.moc"
