#include <kaglobal.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QScopeGuard>
#include <QtSql/QSqlField>
#include <QtTest/QTest>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <unistd.h>

class tst_KaGlobal : public QObject
{
    Q_OBJECT

private slots:
    void fraction_data();
    void fraction();
    void fractionNullFlag();
    void dilutionList();
    void round_data();
    void round();
    void setGeneratedValue();
    void eval_data();
    void eval();
    void evalSharesNothing();
    void evalErrors_data();
    void evalErrors();
    void evalTimeLimit();
    void evalStopsOnTime_data();
    void evalStopsOnTime();
    void evalConvertsHostileValues();
    void boolLocker();
    void sleepMilliseconds();
    void sleepOverloads_data();
    void sleepOverloads();
};

void tst_KaGlobal::fraction_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");
    QTest::addColumn<bool>("found");

    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("1/10") << "1/10" << 0.1 << true;
    QTest::newRow("1:40") << "1:40" << 0.025 << true;
    QTest::newRow("3 / 4") << "3 / 4" << 0.75 << true;
    QTest::newRow("-1/2") << "-1/2" << -0.5 << true;
    QTest::newRow("1/-2") << "1/-2" << -0.5 << true;
    QTest::newRow("+2.5/5") << "+2.5/5" << 0.5 << true;
    QTest::newRow("1./2") << "1./2" << 0.5 << true;
    QTest::newRow("1/2/4") << "1/2/4" << 0.5 << true;
    QTest::newRow("x1/2y") << "x1/2y" << 0.5 << true;
    QTest::newRow("in a sentence") << "dilution 1/20 (manual)" << 0.05 << true;
    QTest::newRow("ideographic spaces") << QStringLiteral("1\u3000/\u30004") << 0.25 << true;
    QTest::newRow(".5/2") << ".5/2" << 2.5 << true;
    QTest::newRow("1/2.5e3") << "1/2.5e3" << 0.4 << true;
    QTest::newRow("10") << "10" << 0.0 << false;
    QTest::newRow("1-2") << "1-2" << 0.0 << false;
    QTest::newRow("empty") << "" << 0.0 << false;
    QTest::newRow("abc") << "abc" << 0.0 << false;
    QTest::newRow("1/0") << "1/0" << inf << true;
    QTest::newRow("-1/0") << "-1/0" << -inf << true;
    QTest::newRow("0/0") << "0/0" << std::nan("") << true;
    // Digits of every script are read by their value, never as a failed
    // conversion (0/0 or 1/0) reported as found.
    QTest::newRow("full-width") << QStringLiteral("\uff11/\uff12") << 0.5 << true;
    QTest::newRow("mixed widths") << QStringLiteral("1/\uff12") << 0.5 << true;
    QTest::newRow("full-width with point") << QStringLiteral("\uff12.\uff15:\uff15") << 0.5 << true;
    QTest::newRow("Arabic-Indic") << QStringLiteral("\u0661/\u0664") << 0.25 << true;
    QTest::newRow("Devanagari") << QStringLiteral("\u0967:\u0968\u0966") << 0.05 << true;
    QTest::newRow("mathematical digits (surrogate pairs)")
        << QStringLiteral("\U0001D7CF/\U0001D7D2") << 0.25 << true;
    QTest::newRow("too long for a double") << QString(QStringLiteral("1") + QString(400, QLatin1Char('0'))
                                                     + QStringLiteral("/1"))
                                           << 0.0 << false;
}

void tst_KaGlobal::fraction()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    QFETCH(bool, found);

    bool flag = !found;   // must be written on every call
    const double value = ::fraction(text, &flag);
    QCOMPARE(flag, found);
    if (std::isnan(expected))
        QVERIFY(std::isnan(value));
    else
        QCOMPARE(value, expected);
}

void tst_KaGlobal::fractionNullFlag()
{
    QCOMPARE(::fraction(QStringLiteral("1/4")), 0.25);
    QCOMPARE(::fraction(QStringLiteral("none"), nullptr), 0.0);
}

void tst_KaGlobal::dilutionList()
{
    QStringList first = ::dilutionList();
    QCOMPARE(first.size(), 19);
    QCOMPARE(first.first(), QStringLiteral("1/1"));
    QCOMPARE(first.at(14), QStringLiteral("1/320"));
    QCOMPARE(first.last(), QStringLiteral("4/5"));
    QCOMPARE(first.mid(15), (QStringList{QStringLiteral("2/5"), QStringLiteral("3/4"),
                                         QStringLiteral("3/5"), QStringLiteral("4/5")}));
    for (const QString &text : first) {
        bool found = false;
        QVERIFY(::fraction(text, &found) > 0 && found);
    }
    first[0] = QStringLiteral("changed");
    QCOMPARE(::dilutionList().first(), QStringLiteral("1/1"));
}

void tst_KaGlobal::round_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("digits");
    QTest::addColumn<char>("format");
    QTest::addColumn<double>("expected");

    QTest::newRow("2.675 f2") << 2.675 << 2 << 'f' << 2.67;
    QTest::newRow("1.005 f2") << 1.005 << 2 << 'f' << 1.0;
    QTest::newRow("0.125 f2") << 0.125 << 2 << 'f' << 0.12;
    QTest::newRow("2.5 f0") << 2.5 << 0 << 'f' << 2.0;
    QTest::newRow("3.5 f0") << 3.5 << 0 << 'f' << 4.0;
    QTest::newRow("-2.5 f0") << -2.5 << 0 << 'f' << -2.0;
    QTest::newRow("0.375 f2") << 0.375 << 2 << 'f' << 0.38;
    QTest::newRow("123.456 f2") << 123.456 << 2 << 'f' << 123.46;
    QTest::newRow("123.456 g4") << 123.456 << 4 << 'g' << 123.5;
    QTest::newRow("123.456 g2") << 123.456 << 2 << 'g' << 120.0;
    QTest::newRow("123.456 e1") << 123.456 << 1 << 'e' << 120.0;
    QTest::newRow("0.0123456 g3") << 0.0123456 << 3 << 'g' << 0.0123;
    QTest::newRow("E rounds like e") << 0.125 << 1 << 'E' << 0.12;
    QTest::newRow("G rounds like g") << 0.125 << 2 << 'G' << 0.12;
}

void tst_KaGlobal::round()
{
    QFETCH(double, value);
    QFETCH(int, digits);
    QFETCH(char, format);
    QFETCH(double, expected);
    QCOMPARE(::round(value, digits, format), expected);
}

void tst_KaGlobal::setGeneratedValue()
{
    QSqlRecord record;
    record.append(QSqlField(QStringLiteral("sampleNo"), QMetaType(QMetaType::QString)));
    record.append(QSqlField(QStringLiteral("date"), QMetaType(QMetaType::QString)));
    record.setGenerated(0, false);

    ::setGeneratedValue(record, QStringLiteral("SAMPLENO"), QStringLiteral("12"));
    QCOMPARE(record.value(0).toString(), QStringLiteral("12"));
    QVERIFY(record.isGenerated(0));

    const QSqlRecord before = record;
    ::setGeneratedValue(record, QStringLiteral("unknown"), 1);
    QCOMPARE(record, before);
}

void tst_KaGlobal::eval_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("integer sum is a double") << "1+2" << QVariant(3.0);
    QTest::newRow("fraction") << "1/4" << QVariant(0.25);
    QTest::newRow("joined strings") << "'ab' + \"cd\"" << QVariant(QStringLiteral("abcd"));
    QTest::newRow("comparison") << "2>1" << QVariant(true);
    QTest::newRow("empty text") << "" << QVariant();
    QTest::newRow("null") << "null" << QVariant();
    QTest::newRow("array") << "[1, 'a']" << QVariant(QVariantList{1, QStringLiteral("a")});
}

void tst_KaGlobal::eval()
{
    QFETCH(QString, script);
    QFETCH(QVariant, expected);
    const QVariant result = ::eval(script);
    QCOMPARE(result.isValid(), expected.isValid());
    if (expected.isValid()) {
        QCOMPARE(result.metaType(), expected.metaType());
        QCOMPARE(result, expected);
    }
}

void tst_KaGlobal::evalSharesNothing()
{
    QCOMPARE(::eval(QStringLiteral("x = 5")), QVariant(5.0));
    QTest::ignoreMessage(QtWarningMsg, "eval: ReferenceError: x is not defined (line 1)");
    const QVariant unseen = ::eval(QStringLiteral("x"));
    QVERIFY(unseen != QVariant(5.0));
    QVERIFY(unseen.isValid());   // the converted error value
}

void tst_KaGlobal::evalErrors_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QVariant>("expected");   // the value as before: the thrown value converted
    QTest::addColumn<QString>("error");

    QTest::newRow("unknown name, third line")
        << "\n\nfoo + 1" << QVariant(QVariantMap()) << "ReferenceError: foo is not defined (line 3)";
    // The wording of a syntax error is the engine's own.
    QTest::newRow("does not parse")
        << "1 +* 2" << QVariant(QVariantMap()) << "SyntaxError: parse error (line 1)";
    QTest::newRow("throws an error")
        << "var a = 1;\nthrow new Error('bad input')" << QVariant(QVariantMap()) << "Error: bad input (line 2)";
    QTest::newRow("throws a string") << "throw 'stop'" << QVariant(QStringLiteral("stop")) << "stop (line 1)";
    QTest::newRow("throws a number") << "throw 5" << QVariant(5.0) << "5 (line 1)";
    // No error: an object is an empty map too, but says nothing.
    QTest::newRow("empty object") << "({})" << QVariant(QVariantMap()) << QString();
}

void tst_KaGlobal::evalErrors()
{
    QFETCH(QString, script);
    QFETCH(QVariant, expected);
    QFETCH(QString, error);

    // The plain form: the same value, and the error as one warning line.
    if (!error.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("eval: ") + error));
    QCOMPARE(::eval(script), expected);

    // The overload hands the error to the caller and logs nothing.
    QString message = QStringLiteral("stale");
    QCOMPARE(::eval(script, &message), expected);
    QCOMPARE(message, error);
}

// A script that never ends is stopped at the limit and counts as a script
// error; one that ends in time is not touched.
void tst_KaGlobal::evalTimeLimit()
{
    QCOMPARE(::evalTimeLimit(), 5000);
    const auto restore = qScopeGuard([] { setEvalTimeLimit(5000); });
    setEvalTimeLimit(200);
    QCOMPARE(::evalTimeLimit(), 200);

    const QString stopped = QStringLiteral("the script was stopped after running longer than 200 ms");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("eval: ") + stopped));
    QCOMPARE(::eval(QStringLiteral("for(;;){}")), QVariant(QVariantMap()));

    QString message;
    QCOMPARE(::eval(QStringLiteral("function f() { while (true) {} }\nf()"), &message), QVariant(QVariantMap()));
    QCOMPARE(message, stopped);

    QCOMPARE(::eval(QStringLiteral("var s = 0; for (var i = 0; i < 1000; i++) s += i; s"), &message),
             QVariant(499500.0));
    QCOMPARE(message, QString());

}

// Whatever keeps a script busy, it ends within a fifth of the limit after
// it: between instructions, in the allocations of a string doubled again and
// again, and against the script's own catch and finally clauses. (The
// strings stay below 2 MB: one copy of a far longer string, which no check
// can interrupt, may take longer than the tenth of a second left on a busy
// machine.) The limit is long enough that a fifth of it covers a busy
// machine's scheduling.
void tst_KaGlobal::evalStopsOnTime_data()
{
    QTest::addColumn<QString>("script");

    QTest::newRow("endless loop") << "for(;;){}";
    QTest::newRow("string doubled in a loop")
        << "var s = 'x'; for (;;) { s += s; if (s.length > (1 << 20)) s = 'x'; }";
    QTest::newRow("string doubled, errors caught")
        << "var s = 'x'; for (;;) { try { s += s; } catch (e) {} if (s.length > (1 << 20)) s = 'x'; }";
    QTest::newRow("catch around the loop, in a loop") << "for (;;) { try { for(;;){} } catch (e) {} }";
    QTest::newRow("loop in finally") << "try { for(;;){} } finally { for(;;){} }";
}

void tst_KaGlobal::evalStopsOnTime()
{
    QFETCH(QString, script);
    const int limit = 1000;
    const auto restore = qScopeGuard([] { setEvalTimeLimit(5000); });
    setEvalTimeLimit(limit);

    QString message;
    QElapsedTimer timer;
    timer.start();
    const QVariant value = ::eval(script, &message);
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(message, QStringLiteral("the script was stopped after running longer than 1000 ms"));
    QCOMPARE(value, QVariant(QVariantMap()));
    QVERIFY2(elapsed >= limit && elapsed <= limit * 6 / 5, qPrintable(QString::number(elapsed)));
}

// Results that would make a naive conversion recurse without end, run out of
// stack or memory: each gives a value, at once.
void tst_KaGlobal::evalConvertsHostileValues()
{
    QString message;
    const QVariant cycle = ::eval(QStringLiteral("var o = {n: 1}; o.self = o; o"), &message);
    QCOMPARE(cycle, QVariant(QVariantMap{{QStringLiteral("n"), 1.0}, {QStringLiteral("self"), QVariant()}}));

    // Nested deeper than the conversion follows: it stops at 1000 levels.
    QVariant nested = ::eval(QStringLiteral("var a = [1]; for (var i = 0; i < 100000; i++) a = [a]; a"), &message);
    QCOMPARE(message, QString());
    int depth = 0;
    while (nested.metaType().id() == QMetaType::QVariantList) {
        nested = nested.toList().value(0);
        ++depth;
    }
    QCOMPARE(depth, 1000);
    QVERIFY(!nested.isValid());

    QElapsedTimer timer;
    timer.start();
    QVERIFY(!::eval(QStringLiteral("var a = []; a[1e9] = 1; a"), &message).isValid());
    QCOMPARE(message, QString());
    QVERIFY(timer.elapsed() < 1000);
}

void tst_KaGlobal::boolLocker()
{
    bool flag = false;
    {
        BoolLocker outer(flag, true);
        QVERIFY(flag);
        {
            BoolLocker inner(flag, false);
            QVERIFY(!flag);
        }
        QVERIFY(flag);
        flag = false;   // whatever the flag holds, the saved value comes back
    }
    QVERIFY(!flag);
}

void tst_KaGlobal::sleepMilliseconds()
{
    QElapsedTimer timer;
    timer.start();
    ::sleep(0);
    ::sleep(-5);
    QVERIFY(timer.elapsed() < 50);
    timer.restart();
    sleep(100);   // with <unistd.h> included: must be milliseconds, not seconds
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed >= 100 && elapsed < 900, qPrintable(QString::number(elapsed)));
}

void tst_KaGlobal::sleepOverloads_data()
{
    // Each call asks for 60 ms. Seconds (POSIX's sleep) would take a minute.
    QTest::addColumn<std::function<void()>>("call");
    QTest::addColumn<int>("expected");
    const qint64 elapsed = 60;   // as QElapsedTimer::elapsed() gives
    const std::size_t size = 60;
    const quint64 big = 60;
    const unsigned int count = 60;
    const short small = 60;
    QTest::newRow("sleep(qint64)") << std::function<void()>([=] { sleep(elapsed); }) << 60;
    QTest::newRow("sleep(long)") << std::function<void()>([] { sleep(60L); }) << 60;
    QTest::newRow("sleep(size_t)") << std::function<void()>([=] { sleep(size); }) << 60;
    QTest::newRow("sleep(quint64)") << std::function<void()>([=] { sleep(big); }) << 60;
    QTest::newRow("sleep(short)") << std::function<void()>([=] { sleep(small); }) << 60;
    QTest::newRow("sleep(60ms)") << std::function<void()>([] { sleep(std::chrono::milliseconds(60)); }) << 60;
    QTest::newRow("sleep(negative duration)") << std::function<void()>([] { sleep(std::chrono::seconds(-1)); }) << 0;
    QTest::newRow("ka::sleep(unsigned)") << std::function<void()>([=] { ka::sleep(count); }) << 60;
    QTest::newRow("ka::sleep(60u)") << std::function<void()>([] { ka::sleep(60u); }) << 60;
    QTest::newRow("ka::sleep(quint64)") << std::function<void()>([=] { ka::sleep(big); }) << 60;
    QTest::newRow("ka::sleep(qint64)") << std::function<void()>([=] { ka::sleep(elapsed); }) << 60;
    QTest::newRow("ka::sleep(-5)") << std::function<void()>([] { ka::sleep(-5); }) << 0;
    QTest::newRow("ka::sleep(0u)") << std::function<void()>([] { ka::sleep(0u); }) << 0;
    QTest::newRow("ka::sleep(60ms)") << std::function<void()>([] { ka::sleep(std::chrono::milliseconds(60)); }) << 60;
}

// The millisecond pause for every integer type a caller is likely to hold,
// with <unistd.h> included: never POSIX's sleep in seconds. (A bare unsigned
// int in the global namespace does not compile there: the test
// sleep_unsigned_is_refused.)
void tst_KaGlobal::sleepOverloads()
{
    QFETCH(std::function<void()>, call);
    QFETCH(int, expected);
    QElapsedTimer timer;
    timer.start();
    call();
    const qint64 took = timer.elapsed();
    QVERIFY2(took >= expected && took < expected + 800, qPrintable(QString::number(took)));
}

QTEST_GUILESS_MAIN(tst_KaGlobal)
#include "tst_kaglobal.moc"
