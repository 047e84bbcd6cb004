// ClotCurve::save() and load(): a curve's row in the table curve of data.db.

#include "analysisresult.h"

#include "profile.h"
#include "profileconnections_p.h"

#include <QtCore/QCoreApplication>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace {

// The last failure of save() or load() on the calling thread.
thread_local QString lastCurveError;

enum class Operation { Store, Erase, Read };

// What to do about an SQLite failure, from its result code (the driver
// reports it as the native error code; the low byte is the primary code).
QString advice(const QSqlError &error)
{
    switch (error.nativeErrorCode().toInt() & 0xff) {
    case 5:    // SQLITE_BUSY
    case 6:    // SQLITE_LOCKED
        return QCoreApplication::translate(
            "ClotCurve", "the file is in use by another program; close that program and try again");
    case 8:    // SQLITE_READONLY
        return QCoreApplication::translate(
            "ClotCurve", "the file or its folder is read-only; give the workstation's user write permission");
    case 10:   // SQLITE_IOERR
        return QCoreApplication::translate(
            "ClotCurve", "the disk reported a read or write error; check the disk and try again");
    case 11:   // SQLITE_CORRUPT
    case 26:   // SQLITE_NOTADB
        return QCoreApplication::translate("ClotCurve", "the file is damaged; restore it from a backup");
    case 13:   // SQLITE_FULL
        return QCoreApplication::translate("ClotCurve", "the disk is full; free some space and try again");
    case 14:   // SQLITE_CANTOPEN
        return QCoreApplication::translate(
            "ClotCurve", "the file cannot be opened; check that it is in the working directory and "
                         "that the workstation's user may read and write it and its folder");
    default:
        break;
    }
    if (error.databaseText().contains(QLatin1String("no such table")))
        return QCoreApplication::translate(
            "ClotCurve", "the file has no curve table; run dbupdate or restore the file from a backup");
    return QCoreApplication::translate("ClotCurve", "check the file and try again");
}

// One failed step of a save or load: the warning line with the step's fixed
// prefix, and the calling thread's error text. Returns false.
class Failure
{
public:
    Failure(const QSqlDatabase &db, int patientId, const QString &item, Operation operation)
        : m_file(db.databaseName().isEmpty() ? QStringLiteral("data.db") : profileFileName(db)),
          m_patientId(patientId), m_item(item), m_operation(operation)
    {
    }

    // Logs the step's failure; the first failure of a call makes the error
    // text (a later step's failure is a consequence of it).
    bool operator()(const char *site, const QSqlError &error)
    {
        const QString cause = error.text().trimmed().isEmpty()
            ? QCoreApplication::translate("ClotCurve", "not open")
            : error.text().trimmed();
        qWarning().noquote() << QLatin1String(site)
                             << QStringLiteral("%1, patient %2, item \"%3\":")
                                    .arg(m_file, QString::number(m_patientId), m_item)
                             << cause;
        if (!m_reported) {
            m_reported = true;
            lastCurveError = sentence().arg(m_file, QString::number(m_patientId), m_item, cause,
                                            advice(error));
        }
        return false;
    }

private:
    QString sentence() const
    {
        switch (m_operation) {
        case Operation::Store:
            return QCoreApplication::translate(
                "ClotCurve", "%1: the clot curve of patient %2, item \"%3\" was not saved (%4): %5.");
        case Operation::Erase:
            return QCoreApplication::translate(
                "ClotCurve", "%1: the clot curve of patient %2, item \"%3\" was not erased (%4): %5.");
        case Operation::Read:
            break;
        }
        return QCoreApplication::translate(
            "ClotCurve", "%1: the clot curve of patient %2, item \"%3\" could not be read (%4): %5.");
    }

    QString m_file;
    int m_patientId;
    QString m_item;
    Operation m_operation;
    bool m_reported = false;
};

} // namespace

bool ClotCurve::save(int patientId, const QString &item) const
{
    const QSqlDatabase db = Profile::instance().dataDatabase();
    const bool erase = isEmpty();
    Failure failed(db, patientId, item, erase ? Operation::Erase : Operation::Store);
    const char *const prepareSite = erase ? ".\\analysisresult(88):" : ".\\analysisresult(94):";
    if (!db.isOpen())
        return failed(prepareSite, db.lastError());
    if (const QSqlError error = makeDurableForWrite(db); error.isValid())
        return failed(".\\analysisresult(106):", error);

    QSqlQuery query(db);
    bool ok = true;
    if (erase) {
        if (!query.prepare(QStringLiteral(
                "delete from curve where patientId=:patientId and item=:item")))
            ok = failed(prepareSite, query.lastError());
    } else {
        if (!query.prepare(QStringLiteral(
                "insert into curve (patientId, item, curve) values(:patientId, :item, :curve)")))
            ok = failed(prepareSite, query.lastError());
        query.bindValue(QStringLiteral(":curve"), toBuffer());
    }
    query.bindValue(QStringLiteral(":patientId"), patientId);
    query.bindValue(QStringLiteral(":item"), item);
    // One statement in autocommit mode: stored whole or not at all.
    if (!query.exec())
        ok = failed(".\\analysisresult(106):", query.lastError());
    if (ok)
        lastCurveError.clear();
    return ok;
}

bool ClotCurve::load(int patientId, const QString &item)
{
    segmentList.clear();
    const QSqlDatabase db = Profile::instance().dataDatabase();
    Failure failed(db, patientId, item, Operation::Read);
    if (!db.isOpen())
        return failed(".\\analysisresult(113):", db.lastError());

    QSqlQuery query(db);
    // Several saves leave several rows: the newest one is the curve.
    bool ok = true;
    if (!query.prepare(QStringLiteral(
            "select curve from curve where patientId=:patientId and item=:item"
            " order by rowid desc limit 1")))
        ok = failed(".\\analysisresult(113):", query.lastError());
    query.bindValue(QStringLiteral(":patientId"), patientId);
    query.bindValue(QStringLiteral(":item"), item);
    if (!query.exec())
        return failed(".\\analysisresult(119):", query.lastError());
    if (!ok)
        return false;

    if (query.next()) {
        const QByteArray blob = query.value(0).toByteArray();
        if (!blob.isEmpty())
            *this = fromBuffer(blob);
    } else if (query.lastError().type() != QSqlError::NoError) {
        return failed(".\\analysisresult(119):", query.lastError());
    }
    lastCurveError.clear();
    return true;
}

QString ClotCurve::lastError()
{
    return lastCurveError;
}
