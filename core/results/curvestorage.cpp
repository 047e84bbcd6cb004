// ClotCurve::save() and load(): a curve's row in the table curve of data.db.

#include "analysisresult.h"

#include "profile.h"
#include "lockholder_p.h"
#include "profileconnections_p.h"
#include "sqlitecause_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace {

// The last failure of save() or load() on the calling thread.
thread_local QString lastCurveError;

enum class Operation { Store, Erase, Read };

// What to do about an SQLite failure, from its result code (the driver
// reports it as the native error code; the low byte is the primary code).
QString advice(const QString &path, const QSqlError &error)
{
    if (fileMovedAway(path, error))
        return QCoreApplication::translate(
            "ClotCurve", "the file was deleted or replaced while the program ran; restart the program "
                         "(restore the file from a backup first if it is missing)");
    switch (error.nativeErrorCode().toInt() & 0xff) {
    case 5:    // SQLITE_BUSY
    case 6:    // SQLITE_LOCKED
        if (sqliteLockHolder(path) == LockHolder::ThisProgram)
            return QCoreApplication::translate(
                "ClotCurve", "a transaction of this program holds the file; try again when it has ended");
        return QCoreApplication::translate(
            "ClotCurve", "the file is in use by another program; close that program and try again");
    case 8:    // SQLITE_READONLY
        return QCoreApplication::translate(
            "ClotCurve", "the file or its folder is read-only; give the workstation's user write permission");
    case 10:   // SQLITE_IOERR
        return QCoreApplication::translate("ClotCurve", "check the disk and try again");
    case 11:   // SQLITE_CORRUPT
    case 26:   // SQLITE_NOTADB
        return QCoreApplication::translate("ClotCurve", "the file is damaged; restore it from a backup");
    case 13:   // SQLITE_FULL
        return QCoreApplication::translate("ClotCurve", "free some space on the disk and try again");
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

enum class SaveOutcome { NotWritten, Written, Unknown };

// What data.db holds after a save whose statement reported an error: the
// new row (a row past lastRowBefore with this curve), or for an erase no
// row of the patient's item. When that cannot be read, a journal left beside
// the file means the change is rolled back by the next reader.
SaveOutcome outcomeOfFailedSave(const QSqlDatabase &db, int patientId, const QString &item,
                                const QByteArray &curve, qint64 lastRowBefore)
{
    QSqlQuery query(db);
    const bool erase = curve.isNull();
    const bool prepared = erase
        ? query.prepare(QStringLiteral("select count(*) from curve where patientId=:patientId and item=:item"))
        : query.prepare(QStringLiteral("select count(*) from curve where patientId=:patientId and item=:item"
                                       " and rowid > :last and curve = :curve"));
    if (prepared && (erase || lastRowBefore >= 0)) {
        query.bindValue(QStringLiteral(":patientId"), patientId);
        query.bindValue(QStringLiteral(":item"), item);
        if (!erase) {
            query.bindValue(QStringLiteral(":last"), lastRowBefore);
            query.bindValue(QStringLiteral(":curve"), curve);
        }
        if (query.exec() && query.next()) {
            const bool present = query.value(0).toLongLong() > 0;
            return present != erase ? SaveOutcome::Written : SaveOutcome::NotWritten;
        }
    }
    const QFileInfo journal(profileFileName(db) + QStringLiteral("-journal"));
    return journal.exists() && journal.size() > 0 ? SaveOutcome::NotWritten : SaveOutcome::Unknown;
}

QString writtenNotDurable(const QSqlDatabase &db, int patientId, const QString &item, bool erase,
                          const QSqlError &error)
{
    const QString file = db.databaseName().isEmpty() ? QStringLiteral("data.db") : profileFileName(db);
    const QString driver = sqliteDriverText(error);
    const QString text = erase
        ? QCoreApplication::translate("ClotCurve", "%1: the clot curve of patient %2, item \"%3\" was erased, "
                                                   "but the disk reported an error while making it durable: %4. "
                                                   "Check the disk.")
        : QCoreApplication::translate("ClotCurve", "%1: the clot curve of patient %2, item \"%3\" was written, "
                                                   "but the disk reported an error while making it durable: %4. "
                                                   "Check the disk.");
    return text.arg(file, QString::number(patientId), item, driver);
}

// One failed step of a save or load: the warning line with the step's fixed
// prefix, and the calling thread's error text. Returns false.
class Failure
{
public:
    Failure(const QSqlDatabase &db, int patientId, const QString &item, Operation operation)
        : m_path(profileFileName(db)),
          m_file(m_path.isEmpty() ? QStringLiteral("data.db") : m_path),
          m_patientId(patientId), m_item(item), m_operation(operation)
    {
    }

    // Logs the step's failure; the first failure of a call makes the error
    // text (a later step's failure is a consequence of it).
    bool operator()(const char *site, const QSqlError &error)
    {
        const QString cause = sqliteCauseText(error);
        qWarning().noquote() << QLatin1String(site)
                             << QStringLiteral("%1, patient %2, item \"%3\":")
                                    .arg(m_file, QString::number(m_patientId), m_item)
                             << cause;
        if (!m_reported) {
            m_reported = true;
            lastCurveError = sentence().arg(m_file, QString::number(m_patientId), m_item, cause,
                                            advice(m_path, error));
        }
        return false;
    }

    // The save's effect on the file could not be read back.
    void setUnconfirmed() { m_unconfirmed = true; }

private:
    QString sentence() const
    {
        if (m_unconfirmed)
            return QCoreApplication::translate(
                "ClotCurve", "%1: the clot curve of patient %2, item \"%3\" may not have been saved (%4), "
                             "and the file could not be read back to tell: %5.");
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

    QString m_path;
    QString m_file;
    int m_patientId;
    QString m_item;
    Operation m_operation;
    bool m_reported = false;
    bool m_unconfirmed = false;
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

    // The newest row before the insert: after a failed commit, a row past
    // it with this curve tells that the insert took effect. Unknown (-1)
    // when it cannot be read; the insert then reports its own failure.
    qint64 lastRowBefore = -1;
    if (!erase) {
        QSqlQuery last(db);
        if (last.exec(QStringLiteral("select coalesce(max(rowid), 0) from curve")) && last.next())
            lastRowBefore = last.value(0).toLongLong();
    }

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
    if (!query.exec()) {
        const QSqlError error = query.lastError();
        query.finish();
        // The commit can fail after it took effect (the journal deleted, the
        // sync of its folder failed): then the curve is in the file, and a
        // caller that saved again would store it twice.
        switch (ok && mayHaveTakenEffect(error)
                    ? outcomeOfFailedSave(db, patientId, item, erase ? QByteArray() : toBuffer(), lastRowBefore)
                    : SaveOutcome::NotWritten) {
        case SaveOutcome::Written:
            lastCurveError = writtenNotDurable(db, patientId, item, erase, error);
            qWarning().noquote() << lastCurveError;
            return true;
        case SaveOutcome::Unknown:
            failed.setUnconfirmed();
            break;
        case SaveOutcome::NotWritten:
            break;
        }
        ok = failed(".\\analysisresult(106):", error);
    }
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
