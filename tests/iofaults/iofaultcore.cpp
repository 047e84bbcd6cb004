// One of Core's operations, run in an installation's directory (profile.db,
// data.db, qc.db) by the I/O fault test with the failing VFS preloaded. It
// prints what Core reported and what Core's memory says afterwards, one
// "key value" line each:
//
//   iofaultcore setvalue   Profile::setValue("statim_sample_prefix", "NEW")
//   iofaultcore remove     Profile::remove("statim_sample_prefix")
//   iofaultcore save       a curve saved for patient 1, item "IO"
//   iofaultcore erase      an empty curve saved for patient 1, item "IOE"
//   iofaultcore load       the curve of patient 1, item "IOL" loaded
//   iofaultcore sampleno   nextSampleNo(2026-03-01)
//
//   result 1|0        what the operation returned (ok for nextSampleNo)
//   error <text>      lastError() of the store or the curves
//   value <text>      the setting as value() gives it
//   typed <text>      the setting as its typed getter gives it
//   points <n>        the loaded curve's size
//   number <n>        nextSampleNo's answer
//   synchronous <n>   PRAGMA synchronous of the data connection after a save
//                     (3, EXTRA, once Core made it durable)
#include <analysisresult.h>
#include <kaglobal.h>
#include <profile.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDate>
#include <QtSql/QSqlQuery>

#include <cstdio>

namespace {

void print(const char *key, const QString &value)
{
    std::printf("%s %s\n", key, qUtf8Printable(QString(value).replace(QLatin1Char('\n'), QLatin1Char(' '))));
}

ClotCurve testCurve()
{
    QList<double> y;
    for (int k = 0; k < 300; ++k)
        y << 7.0 + k * 0.5;
    ClotCurve curve;
    curve.append(0.0, 0.1, y);
    return curve;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString op = app.arguments().value(1);
    const QString name = QStringLiteral("statim_sample_prefix");
    Profile &profile = Profile::instance();
    bool ok = false;
    if (op == QLatin1String("setvalue") || op == QLatin1String("remove")) {
        ok = op == QLatin1String("remove") ? profile.remove(name) : profile.setValue(name, QStringLiteral("NEW"));
        print("result", QString::number(ok));
        print("error", profile.lastError());
        print("value", profile.value(name, QStringLiteral("(absent)")).toString());
        print("typed", profile.statim_sample_prefix(QStringLiteral("(absent)")));
    } else if (op == QLatin1String("save") || op == QLatin1String("erase")) {
        ok = op == QLatin1String("save") ? testCurve().save(1, QStringLiteral("IO"))
                                         : ClotCurve().save(1, QStringLiteral("IOE"));
        print("result", QString::number(ok));
        print("error", ClotCurve::lastError());
        // The connection as the save left it: Profile::dataDatabase() would
        // try to make it durable first.
        QSqlQuery query(QSqlDatabase::database(QStringLiteral("data"), false));
        if (query.exec(QStringLiteral("pragma synchronous")) && query.next())
            print("synchronous", query.value(0).toString());
    } else if (op == QLatin1String("load")) {
        ClotCurve curve;
        ok = curve.load(1, QStringLiteral("IOL"));
        print("result", QString::number(ok));
        print("error", ClotCurve::lastError());
        print("points", QString::number(curve.size()));
    } else if (op == QLatin1String("sampleno")) {
        const int number = nextSampleNo(QDate(2026, 3, 1), &ok);
        print("result", QString::number(ok));
        print("number", QString::number(number));
    } else {
        std::fprintf(stderr, "usage: iofaultcore setvalue|remove|save|erase|load|sampleno\n");
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
