#include <kaglobal.h>

#include <QtCore/QDateTime>
#include <QtQml/QJSEngine>
#include <QtTest/QTest>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

// The expressions a lab's formulas are made of, run through eval() and
// through the QJSEngine that eval() ran on before, as a record of where the
// two differ and why eval() gives what it gives. Both columns are checked,
// so a change of either engine shows here.
class tst_ScriptEngines : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sameMeaning_data();
    void sameMeaning();
};

namespace {

const int timeLimit = 200;

// What one script gives: the value in a readable form, and the error text.
struct Outcome
{
    QString value;
    QString error;
};

// A QVariant as text that shows its type: 3 as a double reads "3.0"
// (double), an int "3 (int)"; strings are quoted.
QString describe(const QVariant &value)
{
    if (!value.isValid())
        return QStringLiteral("invalid");
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double: {
        const double d = value.toDouble();
        if (std::isnan(d))
            return QStringLiteral("NaN");
        if (std::isinf(d))
            return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
        if (d == 0 && std::signbit(d))
            return QStringLiteral("-0.0");
        const QString text = QString::number(d, 'g', 17);
        return text.contains(QLatin1Char('.')) || text.contains(QLatin1Char('e')) ? text : text + QStringLiteral(".0");
    }
    case QMetaType::Int:
        return QStringLiteral("%1 (int)").arg(value.toInt());
    case QMetaType::QString:
        return QLatin1Char('\'') + value.toString() + QLatin1Char('\'');
    case QMetaType::QVariantList: {
        QStringList items;
        for (const QVariant &item : value.toList())
            items.append(describe(item));
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case QMetaType::QVariantMap: {
        QStringList items;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            items.append(it.key() + QStringLiteral(": ") + describe(it.value()));
        return QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case QMetaType::QDateTime: {
        const QDateTime time = value.toDateTime();
        return time.isValid() ? QStringLiteral("date ") + time.toUTC().toString(Qt::ISODateWithMs)
                              : QStringLiteral("invalid date");
    }
    default:
        return QString::fromLatin1(value.typeName());
    }
}

Outcome viaEval(const QString &script)
{
    QString error;
    const QVariant value = eval(script, &error);
    return {describe(value), error};
}

// The former eval(): a fresh QJSEngine per call, interrupted from another
// thread at the limit.
Outcome viaQJSEngine(const QString &script, int limit)
{
    QJSEngine engine;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool interrupted = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, std::chrono::milliseconds(limit), [&] { return done; })) {
            engine.setInterrupted(true);
            interrupted = true;
        }
    });
    QStringList stackTrace;
    const QJSValue result = engine.evaluate(script, QString(), 1, &stackTrace);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();

    Outcome outcome;
    if (interrupted && result.isError() && stackTrace.isEmpty()) {
        outcome.error = QStringLiteral("the script was stopped after running longer than %1 ms").arg(limit);
    } else if (!stackTrace.isEmpty()) {
        int line = result.isError() ? result.property(QStringLiteral("lineNumber")).toInt() : 0;
        if (line <= 0)
            line = stackTrace.first().section(QLatin1Char(':'), 1, 1).toInt();
        outcome.error = QStringLiteral("%1 (line %2)").arg(result.toString()).arg(line);
    }
    QVariant value;
    if (result.isNumber())
        value = QVariant(result.toNumber());
    else if (result.isString())
        value = QVariant(result.toString());
    else if (result.isBool())
        value = QVariant(result.toBool());
    else if (!result.isUndefined() && !result.isNull())
        value = result.toVariant();
    outcome.value = describe(value);
    return outcome;
}

// A script both engines run alike.
void row(const char *name, const char *script, const char *value, const char *error)
{
    QTest::newRow(name) << QString::fromUtf8(script) << QString::fromUtf8(value) << QString::fromUtf8(error)
                        << QString::fromUtf8(value) << QString::fromUtf8(error);
}

// A script the former engine ran differently (judged above each).
void differs(const char *name, const char *script, const char *value, const char *error, const char *formerValue,
             const char *formerError)
{
    QTest::newRow(name) << QString::fromUtf8(script) << QString::fromUtf8(value) << QString::fromUtf8(error)
                        << QString::fromUtf8(formerValue) << QString::fromUtf8(formerError);
}

} // namespace

void tst_ScriptEngines::initTestCase()
{
    setEvalTimeLimit(timeLimit);
}

void tst_ScriptEngines::cleanupTestCase()
{
    setEvalTimeLimit(5000);
}

void tst_ScriptEngines::sameMeaning_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("value");         // eval()'s result, described
    QTest::addColumn<QString>("error");         // eval()'s error message
    QTest::addColumn<QString>("formerValue");   // the same from QJSEngine
    QTest::addColumn<QString>("formerError");

    row("precedence", "1 + 2 * 3 - 4 / 8",
        "6.5", "");
    row("parentheses", "(1 + 2) * 3",
        "9.0", "");
    row("integer division", "7 / 2",
        "3.5", "");
    row("remainder", "-7 % 3",
        "-1.0", "");
    row("decimal sum", "0.1 + 0.2",
        "0.30000000000000004", "");
    row("unary minus zero", "-0",
        "-0.0", "");
    row("Math.round half", "Math.round(2.5)",
        "3.0", "");
    row("Math.round negative half", "Math.round(-2.5)",
        "-2.0", "");
    row("Math.sqrt", "Math.sqrt(2)",
        "1.4142135623730951", "");
    row("Math.pow", "Math.pow(10, -2)",
        "0.01", "");
    row("Math.log10 via log", "Math.log(1000) / Math.LN10",
        "2.9999999999999996", "");
    row("Math.max empty", "Math.max()",
        "-Infinity", "");
    row("Math.min of values", "Math.min(3, 1, 2)",
        "1.0", "");
    row("Math.abs floor ceil", "Math.abs(-1.5) + Math.floor(1.5) + Math.ceil(1.5)",
        "4.5", "");
    row("comparison", "2 > 1",
        "true", "");
    row("equality with coercion", "'1' == 1",
        "true", "");
    row("strict equality", "'1' === 1",
        "false", "");
    row("ternary", "5 > 3 ? 'high' : 'low'",
        "'high'", "");
    row("logical or", "0 || 'default'",
        "'default'", "");
    row("string concatenation", "'INR ' + 2.5",
        "'INR 2.5'", "");
    row("number to string", "String(1/3)",
        "'0.3333333333333333'", "");
    row("large number to string", "String(1e21)",
        "'1e+21'", "");
    row("small number to string", "String(0.000001)",
        "'0.000001'", "");
    row("smaller number to string", "String(1e-7)",
        "'1e-7'", "");
    row("integer to string", "String(123456789012)",
        "'123456789012'", "");
    row("concatenated decimal", "'' + (0.1 + 0.2)",
        "'0.30000000000000004'", "");
    row("string times string", "'3' * '4'",
        "12.0", "");
    row("parseFloat with unit", "parseFloat('12.5 s')",
        "12.5", "");
    row("parseFloat of text", "parseFloat('abc')",
        "NaN", "");
    row("parseInt leading zero", "parseInt('08')",
        "8.0", "");
    row("Number of empty text", "Number('')",
        "0.0", "");
    row("toFixed", "(1.005).toFixed(2)",
        "'1.00'", "");
    row("toFixed half", "(2.5).toFixed(0)",
        "'3'", "");
    row("toFixed large", "(1e21).toFixed(2)",
        "'1e+21'", "");
    row("toPrecision", "(123.456).toPrecision(4)",
        "'123.5'", "");
    row("toExponential", "(123456).toExponential(2)",
        "'1.23e+5'", "");
    row("very large", "1.7976931348623157e308",
        "1.7976931348623157e+308", "");
    row("overflow", "1e308 * 10",
        "Infinity", "");
    row("very small", "5e-324",
        "4.9406564584124654e-324", "");
    row("underflow", "5e-324 / 2",
        "0.0", "");
    row("NaN", "0 / 0",
        "NaN", "");
    row("NaN in text", "'' + NaN",
        "'NaN'", "");
    row("Infinity", "1 / 0",
        "Infinity", "");
    row("minus Infinity", "-1 / 0",
        "-Infinity", "");
    row("isNaN", "isNaN('x')",
        "true", "");
    row("undefined name", "x + 1",
        "{}", "ReferenceError: x is not defined (line 1)");
    row("undefined name in a function", "function f() { return y; }\nf()",
        "{}", "ReferenceError: y is not defined (line 1)");
    row("typeof undefined name", "typeof x",
        "'undefined'", "");
    // The wording of an error's message is the engine's own; its kind and line
    // are the same.
    differs("unknown method", "'abc'.foo()",
        "{}", "TypeError: undefined not callable (property 'foo' of 'abc') (line 1)",
        "{}", "TypeError: Property 'foo' of object abc is not a function (line 1)");
    differs("property of null", "var o = null;\no.v",
        "{}", "TypeError: cannot read property 'v' of null (line 2)",
        "{}", "TypeError: Cannot read property 'v' of null (line 2)");
    // So is the wording of a syntax error.
    differs("syntax error", "1 +* 2",
        "{}", "SyntaxError: parse error (line 1)",
        "{}", "SyntaxError: Unexpected token `*' (line 1)");
    differs("unterminated string", "'abc",
        "{}", "SyntaxError: unterminated string (line 1)",
        "{}", "SyntaxError: Expected token `;' (line 1)");
    differs("missing bracket", "[1, 2",
        "{}", "SyntaxError: invalid array literal (line 1)",
        "{}", "SyntaxError: Expected token `,' (line 1)");
    row("throw error", "throw new Error('bad input')",
        "{}", "Error: bad input (line 1)");
    row("throw range error", "throw new RangeError('out of range')",
        "{}", "RangeError: out of range (line 1)");
    row("throw string", "throw 'stop'",
        "'stop'", "stop (line 1)");
    row("throw number", "throw 42",
        "42.0", "42 (line 1)");
    // A number is a double wherever it stands, as in ECMAScript (the former
    // engine gave whole numbers inside arrays and objects as int).
    differs("throw object", "throw {code: 3}",
        "{code: 3.0}", "[object Object] (line 1)",
        "{code: 3 (int)}", "[object Object] (line 1)");
    differs("rethrown error", "try { null.x } catch (e) { throw e }",
        "{}", "TypeError: cannot read property 'x' of null (line 1)",
        "{}", "TypeError: Cannot read property 'x' of null (line 1)");
    row("caught error", "try { null.x } catch (e) { 'caught' }",
        "'caught'", "");
    // null inside an array is an invalid QVariant, as at the top (the former
    // engine gave a std::nullptr_t QVariant).
    differs("array", "[1, 2.5, 'a', true, null]",
        "[1.0, 2.5, 'a', true, invalid]", "",
        "[1 (int), 2.5, 'a', true, std::nullptr_t]", "");
    differs("nested array", "[[1, 2], [3]]",
        "[[1.0, 2.0], [3.0]]", "",
        "[[1 (int), 2 (int)], [3 (int)]]", "");
    row("array join", "[1, 2, 3].join('-')",
        "'1-2-3'", "");
    row("array length", "[1, 2, 3].length",
        "3.0", "");
    differs("object", "({a: 1, b: 'x'})",
        "{a: 1.0, b: 'x'}", "",
        "{a: 1 (int), b: 'x'}", "");
    differs("nested object", "({a: {b: [1, 2]}})",
        "{a: {b: [1.0, 2.0]}}", "",
        "{a: {b: [1 (int), 2 (int)]}}", "");
    // A function is an object like any other: the map of its own enumerable
    // properties. The former engine gave a QJSValue that pointed into its
    // engine, which was gone by the time the caller had it.
    differs("object with method", "({v: 2, f: function () { return 1; }})",
        "{f: {}, v: 2.0}", "",
        "{f: QJSValue, v: 2 (int)}", "");
    row("error object", "new Error('e')",
        "{}", "");
    differs("function", "(function () {})",
        "{}", "",
        "QJSValue", "");
    row("date", "new Date(0)",
        "date 1970-01-01T00:00:00.000Z", "");
    row("invalid date", "new Date(NaN)",
        "invalid date", "");
    // A regular expression is an object like any other too (no enumerable
    // properties); no formula returns one.
    differs("regular expression", "/a+/i",
        "{}", "",
        "QRegularExpression", "");
    // An object met again inside itself stops the conversion there.
    differs("self-containing object", "var o = {}; o.self = o; o",
        "{self: invalid}", "",
        "{self: {}}", "");
    row("JSON.stringify", "JSON.stringify({a: [1, 'b']})",
        "'{\"a\":[1,\"b\"]}'", "");
    differs("JSON.parse", "JSON.parse('{\"a\": [1, 2.5]}')",
        "{a: [1.0, 2.5]}", "",
        "{a: [1 (int), 2.5]}", "");
    row("variable and loop", "var s = 0; for (var i = 1; i <= 10; i++) s += i; s",
        "55.0", "");
    row("function definition", "function sq(v) { return v * v; } sq(1.5)",
        "2.25", "");
    row("last statement's value", "var a = 2; a * 3;",
        "6.0", "");
    row("global this", "typeof this",
        "'object'", "");
    row("empty text", "",
        "invalid", "");
    row("only a comment", "// nothing",
        "invalid", "");
    row("string with unicode", "'\\u00b5mol/L \\u2264 ' + 5",
        "'µmol/L ≤ 5'", "");
    row("surrogate pair length", "'\\ud83d\\ude00'.length",
        "2.0", "");
    row("lone surrogate", "'\\ud800'.length",
        "1.0", "");
    // ECMAScript 5.1, which formulas are written in: no arrow functions, let
    // or template literals (the former engine had them). The ** operator is
    // there in both.
    differs("arrow function", "[1, 2].map(v => v * 2)",
        "{}", "SyntaxError: parse error (line 1)",
        "[2 (int), 4 (int)]", "");
    differs("let declaration", "let a = 1; a",
        "{}", "SyntaxError: unterminated statement (line 1)",
        "1.0", "");
    differs("template literal", "`a${1}`",
        "{}", "SyntaxError: invalid token (line 1)",
        "'a1'", "");
    row("exponent operator", "2 ** 10",
        "1024.0", "");
    row("Duktape global", "typeof Duktape",
        "'undefined'", "");
    row("print function", "typeof print",
        "'undefined'", "");
    row("console object", "typeof console",
        "'undefined'", "");
    row("endless loop", "for(;;){}",
        "{}", "the script was stopped after running longer than 200 ms");
}

void tst_ScriptEngines::sameMeaning()
{
    QFETCH(QString, script);
    QFETCH(QString, value);
    QFETCH(QString, error);
    QFETCH(QString, formerValue);
    QFETCH(QString, formerError);

    const Outcome now = viaEval(script);
    QCOMPARE(now.value, value);
    QCOMPARE(now.error, error);
    const Outcome former = viaQJSEngine(script, timeLimit);
    QCOMPARE(former.value, formerValue);
    QCOMPARE(former.error, formerError);
}

QTEST_GUILESS_MAIN(tst_ScriptEngines)
#include "tst_scriptengines.moc"
