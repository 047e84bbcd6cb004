/*
 * Checks how AnalysisResult turns a value, an error code and flag bits into display text, marks
 * and error texts, and how a result keeps its meaning when stored as a SQLite real and read back.
 * initTestCase must run first: it creates the store files and builds the Profile singleton that
 * every slot shares. marksFromSettings changes that singleton's marks in memory, and QtTest runs
 * slots in declaration order, so storedAndReadBack sees the changed not-clotted text. Each *_data
 * table feeds the slot of the same name, which fetches the columns and compares one call's output.
 */
#include <analysisresult.h>
#include <profile.h>

#include "testsupport.h"

#include <QtTest/QTest>

#include <cmath>
#include <limits>

using namespace testsupport;

// Result texts with the marks of Profile::instance(), every setting absent,
// in a working directory of this process's own.
class tst_ResultText : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void toString_data();
    void toString();
    void prefixAndSuffix();
    void errorText_data();
    void errorText();
    void marksFromSettings();
    void storedAndReadBack_data();
    void storedAndReadBack();

private:
    WorkingDirectory m_dir;
};

void tst_ResultText::initTestCase()
{
    // The curve table is created before Profile::instance() is first called, so the singleton
    // starts against store files that exist. A failure in initTestCase skips every later slot.
    QVERIFY(createStoreFiles({QStringLiteral("create table curve(patientId integer, item text, curve blob)")}));
    // Builds the singleton now, so every slot shares one instance that starts with all settings
    // absent.
    Profile::instance();
}

// Sentinel compared in toString() before setError is called: a row carrying it keeps the error
// code that the value alone gave.
enum { NoChange = -1 };

void tst_ResultText::toString_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("error");   // set after the value, unless NoChange
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("format");
    QTest::addColumn<char>("numberFormat");
    QTest::addColumn<int>("precision");
    QTest::addColumn<QString>("expected");

    // Every flag that has a mark. The "all marks" row shows them as the prefix "M!>" and the
    // suffix "↑".
    const int all = ka::ManualInputFlag | ka::DilutionResultFlag | ka::UpperReportLimitFlag
                    | ka::UpperMarkLimitFlag;
    const int with = AnalysisResult::WithMarks;
    const int only = AnalysisResult::NumberOnly;
    // WithMarks with precision 1 rounds 12.3456 to 12.3. NumberOnly with precision 2 gives 12.35.
    QTest::newRow("plain, marks") << 12.3456 << int(NoChange) << 0 << with << 'f' << 1 << "12.3";
    QTest::newRow("plain, number") << 12.3456 << int(NoChange) << 0 << only << 'f' << 2 << "12.35";
    QTest::newRow("all marks") << 12.3456 << int(NoChange) << all << with << 'f' << 1 << "M!> 12.3 ↑";
    QTest::newRow("all marks, number only") << 12.3456 << int(NoChange) << all << only << 'f' << 1 << "12.3";
    // Format 5 is neither WithMarks nor NumberOnly, and toString drops the marks as it does for
    // NumberOnly.
    QTest::newRow("unknown format is number only") << 12.3456 << int(NoChange) << all << 5 << 'f' << 1 << "12.3";
    QTest::newRow("suffix only") << 12.3456 << int(NoChange) << int(ka::LowerMarkLimitFlag) << with << 'f' << 1 << "12.3 ↓";
    // ManualTestFlag on its own adds neither a prefix nor a suffix.
    QTest::newRow("manual test has no mark") << 1.5 << int(NoChange) << int(ka::ManualTestFlag) << with << 'f' << 1 << "1.5";
    // 0.125 and 2.5 are exact in binary, so these ties round to the even digit: 0.12 and 2.
    QTest::newRow("tie to even, 0.125") << 0.125 << int(NoChange) << 0 << only << 'f' << 2 << "0.12";
    QTest::newRow("tie to even, 2.5") << 2.5 << int(NoChange) << 0 << only << 'f' << 0 << "2";
    // 2.675 is stored slightly below the tie, so it rounds down to 2.67 and not up to 2.68.
    QTest::newRow("below the tie, 2.675") << 2.675 << int(NoChange) << 0 << only << 'f' << 2 << "2.67";
    QTest::newRow("e") << 12.3456 << int(NoChange) << 0 << only << 'e' << 2 << "1.23e+01";
    QTest::newRow("E") << 12.3456 << int(NoChange) << 0 << only << 'E' << 2 << "1.23E+01";
    // 'g' turns to exponent form because 1.23e-05 has an exponent below -4. With precision 4,
    // 123.456 stays in fixed form as 123.5.
    QTest::newRow("g") << 0.0000123 << int(NoChange) << 0 << only << 'g' << 3 << "1.23e-05";
    QTest::newRow("G") << 0.0000123 << int(NoChange) << 0 << only << 'G' << 3 << "1.23E-05";
    QTest::newRow("g short") << 123.456 << int(NoChange) << 0 << only << 'g' << 4 << "123.5";
    QTest::newRow("negative") << -2.5 << int(NoChange) << 0 << only << 'f' << 0 << "-2";
    // 999.9 is read as a sample that did not clot. The not-clotted text replaces the number and
    // all marks, in both formats.
    QTest::newRow("not clotted") << 999.9 << int(NoChange) << all << with << 'f' << 1 << "不凝";
    QTest::newRow("not clotted, number only") << 999.9 << int(NoChange) << 0 << only << 'f' << 1 << "不凝";
    // InvalidValue set after a plain value gives "---.-" with no marks. With 999.9 the not-clotted
    // text wins over the same code.
    QTest::newRow("invalid value") << 3.0 << int(AnalysisResult::InvalidValue) << all << with << 'f' << 1 << "---.-";
    QTest::newRow("invalid value of 999.9") << 999.9 << int(AnalysisResult::InvalidValue) << 0 << with << 'f' << 1 << "不凝";
    // A value of 0.0 is a null result and gives an empty string, even with every mark flag set.
    QTest::newRow("null") << 0.0 << int(NoChange) << all << with << 'f' << 1 << "";
    // Setting NoError after 999.9 removes the not-clotted reading, so the number itself is
    // printed.
    QTest::newRow("999.9 set back to no error") << 999.9 << int(AnalysisResult::NoError) << 0 << with << 'f' << 1 << "999.9";
    QTest::newRow("not clotted code") << 3.0 << int(AnalysisResult::NotClotted) << 0 << with << 'f' << 1 << "不凝";
    // Numbers no calculation that worked gives: valid, but shown as a result
    // that cannot be calculated, never as "nan", "inf" or 300 digits.
    const double inf = std::numeric_limits<double>::infinity();
    // The cut-off is 1e15 in magnitude. 999999999999999.0 still prints with one decimal, while
    // -1e15 and 1e300 give "---.-" in every numberFormat.
    QTest::newRow("NaN") << std::nan("") << int(NoChange) << all << with << 'f' << 2 << "---.-";
    QTest::newRow("infinity") << inf << int(NoChange) << 0 << only << 'f' << 2 << "---.-";
    QTest::newRow("minus infinity") << -inf << int(NoChange) << 0 << only << 'g' << 6 << "---.-";
    QTest::newRow("1e300") << 1e300 << int(NoChange) << 0 << only << 'f' << 2 << "---.-";
    QTest::newRow("1e300, e") << 1e300 << int(NoChange) << 0 << only << 'e' << 2 << "---.-";
    QTest::newRow("-1e15") << -1e15 << int(NoChange) << 0 << only << 'f' << 0 << "---.-";
    QTest::newRow("just below 1e15") << 999999999999999.0 << int(NoChange) << 0 << only << 'f' << 1
                                     << "999999999999999.0";
}

void tst_ResultText::toString()
{
    QFETCH(double, value);
    QFETCH(int, error);
    QFETCH(int, flags);
    QFETCH(int, format);
    QFETCH(char, numberFormat);
    QFETCH(int, precision);
    QFETCH(QString, expected);

    // The value is set first, then the error, then the flags. A later setError overrides what the
    // value implied, as the 999.9 row with NoError shows.
    AnalysisResult r(value);
    if (error != NoChange)
        r.setError(AnalysisResult::ErrorCode(error));
    r.setFlags(flags);
    QCOMPARE(r.toString(AnalysisResult::Format(format), numberFormat, precision), expected);
    // Only rows whose error was left alone, and whose value is neither null nor not-clotted, are
    // checked. NaN, infinity and 1e300 are among them, so those stay valid despite their "---.-"
    // text.
    if (error == NoChange && value != 0.0 && value != AnalysisResult::notClottedValue)
        QVERIFY(r.isValid());   // the text never changes the classification
}

void tst_ResultText::prefixAndSuffix()
{
    AnalysisResult r(12.3456);
    r.setFlags(ka::ManualInputFlag | ka::DilutionResultFlag | ka::UpperReportLimitFlag
               | ka::UpperMarkLimitFlag);
    QCOMPARE(r.prefix(), QStringLiteral("M!>"));
    QCOMPARE(r.suffix(), QStringLiteral("↑"));
    // With both report limits and both mark limits set, only "<" and "↓" come out: in each
    // position the lower flag wins over the upper one.
    r.setFlags(ka::LowerReportLimitFlag | ka::UpperReportLimitFlag | ka::LowerMarkLimitFlag
               | ka::UpperMarkLimitFlag);
    QCOMPARE(r.prefix(), QStringLiteral("<"));
    QCOMPARE(r.suffix(), QStringLiteral("↓"));
    r.setError(AnalysisResult::InvalidValue);   // marks ignore the error code
    QCOMPARE(r.prefix(), QStringLiteral("<"));
}

void tst_ResultText::errorText_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("expected");
    QTest::newRow("NoError") << int(AnalysisResult::NoError) << "";
    QTest::newRow("InvalidValue") << int(AnalysisResult::InvalidValue) << "无效的值";
    QTest::newRow("UnknownError") << int(AnalysisResult::UnknownError) << "未知错误";
    QTest::newRow("NullResult") << int(AnalysisResult::NullResult) << "结果为空";
    QTest::newRow("NoStandardCurve") << int(AnalysisResult::NoStandardCurve) << "无标准曲线";
    QTest::newRow("InvalidStandardCurve") << int(AnalysisResult::InvalidStandardCurve) << "标准曲线无效";
    QTest::newRow("StandardCurveSettingError") << int(AnalysisResult::StandardCurveSettingError) << "标准曲线设置错误";
    QTest::newRow("InvalidCalcMethod") << int(AnalysisResult::InvalidCalcMethod) << "无效的计算方法";
    QTest::newRow("MissingCalcParameter") << int(AnalysisResult::MissingCalcParameter) << "计算所需的参数不存在";
    // NotClotted and a code outside the enum both give an empty text, like NoError. The 42 is cast
    // to ErrorCode without a range check.
    QTest::newRow("NotClotted") << int(AnalysisResult::NotClotted) << "";
    QTest::newRow("out of range") << 42 << "";
}

void tst_ResultText::errorText()
{
    QFETCH(int, error);
    QFETCH(QString, expected);
    QCOMPARE(AnalysisResult(AnalysisResult::ErrorCode(error)).errorText(), expected);
    // A default-constructed result reports the same text as NullResult.
    QCOMPARE(AnalysisResult().errorText(), QStringLiteral("结果为空"));

    AnalysisResult text{AnalysisResult::ErrorCode(error)};
    // For every row, even NoError, a custom text replaces the built-in one, and toString() then
    // gives "---.-".
    text.setErrorText(QStringLiteral("abc"));
    QCOMPARE(text.errorText(), QStringLiteral("abc"));
    QCOMPARE(text.toString(), QStringLiteral("---.-"));
}

void tst_ResultText::marksFromSettings()
{
    Profile &p = Profile::instance();
    // The false argument keeps the change out of profile.db, as the count check below shows.
    // Because Profile is a singleton, the new marks stay for the slots that run after this one.
    p.set_result_not_clotted(QStringLiteral("NC"), false);
    p.set_manual_input_flag(QString(), false);   // an empty mark adds nothing
    p.set_upper_mark_limit_flag(QStringLiteral("H"), false);
    AnalysisResult r(4.0);
    r.setFlags(ka::ManualInputFlag | ka::UpperMarkLimitFlag);
    // ManualInputFlag adds nothing because its mark is now empty. The upper mark suffix is now
    // "H", after one space.
    QCOMPARE(r.toString(AnalysisResult::WithMarks, 'f', 1), QStringLiteral("4.0 H"));
    // The default toString() of a not-clotted value now gives the configured text in place of the
    // built-in one.
    QCOMPARE(AnalysisResult(999.9).toString(), QStringLiteral("NC"));
    // The memory-only changes reached the settings cache, not the file.
    QCOMPARE(p.value(QStringLiteral("result_not_clotted")).toString(), QStringLiteral("NC"));
    // An empty profile table in the file proves that nothing was written there.
    QCOMPARE(selectValue(QStringLiteral("profile.db"),
                         QStringLiteral("select count(*) from profile")).toInt(), 0);
}

void tst_ResultText::storedAndReadBack_data()
{
    QTest::addColumn<int>("made");   // the error code set on a result of 12.5, or made from
    QTest::addColumn<bool>("fromCode");   // AnalysisResult(code) instead
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<double>("expectedValue");

    const int nc = AnalysisResult::NotClotted;
    // The loop assumes the codes are consecutive integers from NoError to NotClotted. NoError
    // keeps 12.5, NotClotted reads back as 999.9, and every other code reads back as NullResult
    // with 0.0.
    for (int code = AnalysisResult::NoError; code <= AnalysisResult::NotClotted; ++code) {
        const int expected = code == AnalysisResult::NoError ? int(AnalysisResult::NoError)
            : code == nc                                     ? nc
                                                             : int(AnalysisResult::NullResult);
        const double value = code == AnalysisResult::NoError ? 12.5 : code == nc ? 999.9 : 0.0;
        QTest::addRow("12.5, then code %d", code) << code << false << expected << value;
    }
    // A result built from a code must behave like one whose code was set later: NotClotted comes
    // back as 999.9, and InvalidValue comes back null.
    QTest::addRow("made from code %d (not clotted)", nc) << nc << true << nc << 999.9;
    QTest::addRow("made from code %d (invalid value)", int(AnalysisResult::InvalidValue))
        << int(AnalysisResult::InvalidValue) << true << int(AnalysisResult::NullResult) << 0.0;
}

// A result keeps its meaning through its stored form: toVariant() into a
// column of a real file, read back by a new connection, setValue() of the
// number. A sample that did not clot never comes back with a clotting time
// or as a blank result; every other error code comes back blank (null).
void tst_ResultText::storedAndReadBack()
{
    QFETCH(int, made);
    QFETCH(bool, fromCode);
    QFETCH(int, expectedError);
    QFETCH(double, expectedValue);

    AnalysisResult result = fromCode ? AnalysisResult(AnalysisResult::ErrorCode(made)) : AnalysisResult(12.5);
    if (!fromCode)
        result.setError(AnalysisResult::ErrorCode(made));
    // The text is taken before storing, so it can be compared with the text of the result read
    // back.
    const QString before = result.toString();

    const QString file = QStringLiteral("results.db");
    // The table is recreated for each data row, so id 1 is always free to insert.
    QVERIFY(execSql(file, {QStringLiteral("drop table if exists result"),
                           QStringLiteral("create table result(id integer primary key, value real)")}));
    {
        // The named connection lives in its own block because the QSqlDatabase and QSqlQuery must
        // be destroyed before removeDatabase; otherwise Qt warns that the connection is still in
        // use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("results"));
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QSqlQuery insert(db);
        QVERIFY(insert.prepare(QStringLiteral("insert into result(id, value) values(1, ?)")));
        // Whatever toVariant() returns is bound directly, so the column holds the stored form
        // itself.
        insert.addBindValue(result.toVariant());
        QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("results"));

    AnalysisResult back;
    back.setValue(selectValue(file, QStringLiteral("select value from result where id = 1")).toDouble());
    QCOMPARE(int(back.error()), expectedError);
    QCOMPARE(back.value(), expectedValue);
    // A null result comes back without its original code, so only the other cases must give the
    // same text on both sides.
    if (expectedError != AnalysisResult::NullResult)
        QCOMPARE(back.toString(), before);   // the same text on both sides
}

QTEST_GUILESS_MAIN(tst_ResultText)
#include "tst_resulttext.moc"
