#include "kaglobal.h"

#include "numberformat_p.h"
#include "profile.h"
#include "profileconnections_p.h"

#include <QtCore/QRegularExpression>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <limits>

double fraction(const QString &text, bool *found)
{
    // \d and \s in their Unicode meaning, as QRegExp had them: an ideographic
    // space around the slash still separates. A const compiled pattern is
    // safe to share between threads.
    static const QRegularExpression pattern(
        QStringLiteral("([+-]?\\d+(?:\\.\\d*)?)\\s*[:/]\\s*([+-]?\\d+(?:\\.\\d*)?)"),
        QRegularExpression::UseUnicodePropertiesOption);

    const QRegularExpressionMatch match = pattern.match(text);
    if (found)
        *found = match.hasMatch();
    if (!match.hasMatch())
        return 0.0;
    return match.capturedView(1).toDouble() / match.capturedView(2).toDouble();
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

int nextSampleNo(const QDate &date, bool *ok)
{
    if (ok)
        *ok = false;
    const QSqlDatabase db = Profile::instance().dataDatabase();
    const QString where = QStringLiteral("%1, date %2:").arg(
        db.databaseName().isEmpty() ? QStringLiteral("data.db") : profileFileName(db),
        date.isValid() ? date.toString(Qt::ISODate) : QStringLiteral("(none)"));
    const auto failed = [&where](const char *site, const QString &cause) {
        qWarning().noquote() << QLatin1String(site) << where << cause.trimmed();
        return 0;
    };
    if (!db.isOpen())
        return failed(".\\kaglobal(145):", QStringLiteral("not open: ") + db.lastError().text());

    QSqlQuery query(db);
    const bool prepared = query.prepare(QStringLiteral(
        "select max(cast(sampleNo as integer)) from patient where date=:date"));
    if (!prepared)
        failed(".\\kaglobal(145):", query.lastError().text());
    // The date column holds yyyy-MM-dd text; a null date matches nothing.
    query.bindValue(QStringLiteral(":date"),
                    date.isValid() ? QVariant(date.toString(Qt::ISODate))
                                   : QVariant(QMetaType::fromType<QString>()));
    if (!query.exec())
        return failed(".\\kaglobal(148):", query.lastError().text());
    // An aggregate gives one row; without it the day's numbers are unknown.
    if (!prepared || !query.next())
        return failed(".\\kaglobal(148):", query.lastError().text());

    // max() is NULL for a day without rows. Read the full 64 bits: a number
    // cut to int could be any number, one in use among them.
    const qlonglong highest = query.value(0).toLongLong();
    if (highest >= std::numeric_limits<int>::max())
        return failed(".\\kaglobal(148):",
                      QStringLiteral("the day's highest sample number %1 leaves no larger number")
                          .arg(highest));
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
