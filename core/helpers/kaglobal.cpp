#include "kaglobal.h"

#include "numberformat_p.h"
#include "profile.h"
#include "profileconnections_p.h"
#include "sqlitecause_p.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace {

// One number of a ratio as the pattern matched it, read by the value of its
// digits: \d matches every Unicode decimal digit (the full-width digits of
// a Chinese input method, Arabic-Indic digits, ...), which QString::toDouble
// does not read. False when a character is no digit whose value is known or
// the number does not fit a double.
bool readRatioNumber(QStringView text, double *number)
{
    QByteArray ascii;
    ascii.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        if (c == U'+' || c == U'-' || c == U'.') {
            ascii += char(c);
            continue;
        }
        const int digit = QChar::digitValue(c);
        if (digit < 0)
            return false;
        ascii += char('0' + digit);
    }
    bool ok = false;
    *number = ascii.toDouble(&ok);
    return ok && std::isfinite(*number);
}

} // namespace

double fraction(const QString &text, bool *found)
{
    // \d and \s in their Unicode meaning, as QRegExp had them: an ideographic
    // space around the slash still separates. A const compiled pattern is
    // safe to share between threads.
    static const QRegularExpression pattern(
        QStringLiteral("([+-]?\\d+(?:\\.\\d*)?)\\s*[:/]\\s*([+-]?\\d+(?:\\.\\d*)?)"),
        QRegularExpression::UseUnicodePropertiesOption);

    const QRegularExpressionMatch match = pattern.match(text);
    double numerator = 0.0;
    double denominator = 0.0;
    const bool read = match.hasMatch() && readRatioNumber(match.capturedView(1), &numerator)
        && readRatioNumber(match.capturedView(2), &denominator);
    if (found)
        *found = read;
    return read ? numerator / denominator : 0.0;
}

QStringList dilutionList()
{
    return {QStringLiteral("1/1"),  QStringLiteral("1/2"),   QStringLiteral("1/4"),
            QStringLiteral("1/5"),  QStringLiteral("1/8"),   QStringLiteral("1/10"),
            QStringLiteral("1/16"), QStringLiteral("1/20"),  QStringLiteral("1/30"),
            QStringLiteral("1/40"), QStringLiteral("1/50"),  QStringLiteral("1/80"),
            QStringLiteral("1/100"), QStringLiteral("1/160"), QStringLiteral("1/320"),
            QStringLiteral("2/5"),  QStringLiteral("3/4"),   QStringLiteral("3/5"),
            QStringLiteral("4/5")};
}

double round(double value, int digits, char format)
{
    return ka::formatDouble(value, format, digits).toDouble();
}

int nextSampleNo(const QDate &date)
{
    return nextSampleNo(date, nullptr);
}

namespace {

// Numbers no int can follow, already logged, by file, day and number: each is
// reported once per process, not on every call.
bool firstReportOfUnfollowable(const QString &key)
{
    static std::mutex lock;
    static QSet<QString> reported;
    std::lock_guard locker(lock);
    if (reported.contains(key))
        return false;
    reported.insert(key);
    return true;
}

} // namespace

int nextSampleNo(const QDate &date, bool *ok)
{
    if (ok)
        *ok = false;
    const QSqlDatabase db = Profile::instance().dataDatabase();
    const QString file = db.databaseName().isEmpty() ? QStringLiteral("data.db") : profileFileName(db);
    const QString day = date.isValid() ? date.toString(Qt::ISODate) : QStringLiteral("(none)");
    const QString where = QStringLiteral("%1, date %2:").arg(file, day);
    const auto failed = [&where](const char *site, const QString &cause) {
        qWarning().noquote() << QLatin1String(site) << where << cause.trimmed();
        return 0;
    };
    if (!db.isOpen())
        return failed(".\\kaglobal(145):", QStringLiteral("not open: ") + sqliteCauseText(db.lastError()));

    // The day's highest number that a larger int can follow, and the numbers
    // that none can (a mistyped '99999999999'): those are left out, so one
    // such row does not stop the numbering of its day.
    QSqlQuery query(db);
    if (!query.prepare(QStringLiteral(
            "select max(case when n < 2147483647 then n end),"
            " group_concat(case when n >= 2147483647 then sampleNo end, char(31))"
            " from (select sampleNo, cast(sampleNo as integer) as n from patient where date=:date)")))
        return failed(".\\kaglobal(145):", sqliteCauseText(query.lastError()));
    // The date column holds yyyy-MM-dd text; a null date matches nothing.
    query.bindValue(QStringLiteral(":date"),
                    date.isValid() ? QVariant(date.toString(Qt::ISODate))
                                   : QVariant(QMetaType::fromType<QString>()));
    if (!query.exec())
        return failed(".\\kaglobal(148):", sqliteCauseText(query.lastError()));
    // An aggregate gives one row; without it the day's numbers are unknown.
    if (!query.next())
        return failed(".\\kaglobal(148):", sqliteCauseText(query.lastError()));

    const QString unfollowable = query.value(1).toString();
    if (!unfollowable.isEmpty()) {
        for (const QString &number : unfollowable.split(QChar(31))) {
            if (firstReportOfUnfollowable(file + QLatin1Char('|') + day + QLatin1Char('|') + number))
                qWarning().noquote()
                    << QLatin1String(".\\kaglobal(152):") << where
                    << QStringLiteral("the sample number '%1' leaves no larger number and is left out "
                                      "of the numbering; correct it in the patient table")
                           .arg(number);
        }
    }
    // max() is NULL for a day without (followable) numbers.
    const qlonglong highest = query.value(0).toLongLong();
    if (ok)
        *ok = true;
    return int(std::max<qlonglong>(highest, 0)) + 1;
}

QString samplePrefix(ka::SampleType type)
{
    switch (type) {
    case ka::StatimSample:
        return Profile::instance().statim_sample_prefix(QStringLiteral("S"));
    case ka::QcSample:
        return Profile::instance().qc_sample_prefix(QStringLiteral("QC"));
    default:
        return QString();
    }
}

void setGeneratedValue(QSqlRecord &record, const QString &name, const QVariant &value)
{
    const int index = record.indexOf(name);
    if (index < 0)
        return;
    record.setValue(index, value);
    record.setGenerated(index, true);
}
