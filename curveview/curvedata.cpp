/*
 * Reads the clot curves in an installation's data.db through a Qt SQLite connection opened
 * read-only, and turns driver errors into messages that name a cause and a remedy. open tests the
 * file, opens it and runs the schema check. When that check fails because a hot journal or an
 * unreadable WAL would need writing, open copies the file with its journal or WAL into a private
 * temporary folder and reopens the copy writable. list and patient both go through query, which
 * streams the newest curve of each patient and item and hands over one patient at a time. The
 * connection name, file path, last error, warnings and temporary folder are shared between these
 * steps, so list and patient rely on the connection that a successful open leaves behind.
 */
#include "curvedata.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace {

// SQLite's primary result codes that curveview tells apart.
enum SqliteCode {
    Busy = 5,
    Locked = 6,
    ReadOnly = 8,
    IoError = 10,
    Corrupt = 11,
    CantOpen = 14,
    NotADatabase = 26,
};

// The primary code of the driver's (possibly extended) result code.
int sqliteCode(const QSqlError &error)
{
    // Masking with 0xff keeps the primary code of an extended code: for example 266 & 0xff is 10,
    // IoError. A native code that is not a number gives 0, which no case in describe matches.
    return error.nativeErrorCode().toInt() & 0xff;
}

} // namespace

CurveData::CurveData() = default;

CurveData::~CurveData()
{
    // The connection is registered only once openConnection has run, so an object that was never
    // opened has nothing to remove.
    if (!m_connection.isEmpty())
        QSqlDatabase::removeDatabase(m_connection);
}

bool CurveData::openConnection(const QString &file, bool readOnly)
{
    // The name is fixed, so the second call, from openCopy, drops the connection to data.db before
    // it registers the one to the copy.
    if (!m_connection.isEmpty())
        QSqlDatabase::removeDatabase(m_connection);
    m_connection = QStringLiteral("curveview");
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(file);
    // Read-only: SQLite then never writes or creates the file, and reads
    // wait up to 5 s for a writer that is committing.
    db.setConnectOptions(readOnly ? QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000")
                                  : QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    // m_connection stays set on failure, so the destructor still removes the registration.
    if (!db.open()) {
        m_error = describe(db.lastError());
        return false;
    }
    return true;
}

QString CurveData::describe(const QSqlError &error) const
{
    // SQLite's own message is preferred over Qt's wrapped text when the driver gives one.
    const QString cause = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    QString remedy;
    // Only the codes listed in the enum get a remedy; any other code, including 0, yields just the
    // file and the cause.
    switch (sqliteCode(error)) {
    case Busy:
    case Locked:
        remedy = QStringLiteral("another program (the workstation or dbupdate) is writing it; try again when it "
                                "has finished");
        break;
    case ReadOnly:
        remedy = QStringLiteral("it needs a repair that only a program allowed to write it can make; open the "
                                "installation once with the workstation or dbupdate, then try again");
        break;
    case IoError:
        remedy = QStringLiteral("the disk could not be read; check the disk and the system log, then try again");
        break;
    case Corrupt:
        remedy = QStringLiteral("the file is damaged; restore it from a backup (such as a copy dbupdate --backup "
                                "made) and keep the damaged file for service staff");
        break;
    case CantOpen:
        remedy = QStringLiteral("check that this user may read the file and its folder");
        break;
    case NotADatabase:
        remedy = QStringLiteral("this is no SQLite database, so not the workstation's data.db; check the folder "
                                "given with -C");
        break;
    default:
        return QStringLiteral("%1: %2").arg(m_file, cause);
    }
    return QStringLiteral("%1: %2: %3").arg(m_file, cause, remedy);
}

bool CurveData::check()
{
    // This is the first statement run on the connection, so problems reading the file surface here
    // and go through describe.
    QSqlQuery check(QSqlDatabase::database(m_connection, false));
    if (!check.exec(QStringLiteral("select count(*) from sqlite_master where name in ('patient', 'curve')"))
        || !check.next()) {
        m_error = describe(check.lastError());
        return false;
    }
    // A result of 0 or 1 means at least one of the two names is missing from the schema.
    if (check.value(0).toInt() != 2) {
        m_error = QStringLiteral("%1: has no patient and curve tables (not the workstation's data.db?)").arg(m_file);
        return false;
    }
    return true;
}

bool CurveData::open(const QString &directory)
{
    m_file = QDir(directory).filePath(QStringLiteral("data.db"));
    const QFileInfo info(m_file);
    // Existence and readability are tested first, so that these common cases get a plain message
    // rather than SQLite's text.
    if (!info.exists()) {
        m_error = QStringLiteral("%1: no such file (is %2 the workstation's directory?)")
                      .arg(m_file, QDir(directory).absolutePath());
        return false;
    }
    if (!info.isFile() || !info.isReadable()) {
        m_error = QStringLiteral("%1: cannot be read by this user").arg(m_file);
        return false;
    }
    if (!openConnection(m_file, true))
        return false;
    if (check())
        return true;
    // Read-only, SQLite cannot roll back a hot journal in place ("attempt to
    // write a readonly database"), nor read a WAL file whose index (-shm) it
    // may not create or write ("unable to open database file").
    QSqlQuery again(QSqlDatabase::database(m_connection, false));
    // A second, minimal read tells why check failed: the code is 0 if this read succeeds,
    // otherwise its primary code. For example, when the tables are merely missing, this read
    // succeeds, code is 0, and open returns false with check's message still in m_error.
    const int code = again.exec(QStringLiteral("select 1 from sqlite_master limit 1")) ? 0
                                                                                        : sqliteCode(again.lastError());
    // Releases the statement before openCopy may replace the connection.
    again.finish();
    // An empty journal or WAL holds nothing to replay, so only a non-empty one justifies a copy.
    const bool journal = QFileInfo(m_file + QStringLiteral("-journal")).size() > 0;
    const bool wal = QFileInfo(m_file + QStringLiteral("-wal")).size() > 0;
    // A copy is made only for ReadOnly with a non-empty journal or WAL, or for CantOpen with a
    // non-empty WAL. Any other failure, such as Busy from a locked file, keeps check's message and
    // ends here.
    if (!((code == ReadOnly && (journal || wal)) || (code == CantOpen && wal)))
        return false;
    if (!openCopy()) {
        // openCopy left its own reason in m_error, which is wrapped into the longer message below.
        // When both a journal and a WAL exist, the journal is named because it is tested first.
        const QString state = journal
            ? QStringLiteral("%1 holds an unfinished transaction (%1-journal), which only a program allowed to "
                             "write the file can roll back").arg(m_file)
            : QStringLiteral("%1 has its newest changes in %1-wal, which only a program allowed to write beside it "
                             "can read in place").arg(m_file);
        m_error = QStringLiteral("%1, and a private copy to read could not be made (%2): free room in the "
                                 "temporary folder %3 (or choose another with TMPDIR), or open the installation "
                                 "once with the workstation or dbupdate, then try again")
                      .arg(state, m_error, QDir::tempPath());
        return false;
    }
    // The same precedence picks the warning: the journal text whenever a non-empty journal exists.
    if (journal)
        m_warnings << QStringLiteral("%1 holds an unfinished transaction (its journal %1-journal is left from a "
                                     "program that stopped while writing); shown is the last committed state, read "
                                     "from a private copy, and the file is left as it is: the workstation or "
                                     "dbupdate will roll the transaction back the next time it opens the file. Keep "
                                     "the journal beside the file, and never copy the file without it")
                          .arg(m_file);
    else
        m_warnings << QStringLiteral("%1: its write-ahead log %1-wal cannot be read in place by this user (SQLite "
                                     "would have to write its index %1-shm); shown is the last committed state, "
                                     "read from a private copy, and the file is left as it is")
                          .arg(m_file);
    return true;
}

bool CurveData::openCopy()
{
    // Assigning replaces any earlier temporary folder. QTemporaryDir removes its folder when
    // destroyed, so the copy lasts as long as this object.
    m_copy = std::make_unique<QTemporaryDir>();
    if (!m_copy->isValid()) {
        m_error = QStringLiteral("no private temporary folder: %1").arg(m_copy->errorString());
        return false;
    }
    const QString copy = m_copy->filePath(QStringLiteral("data.db"));
    // The empty suffix is data.db itself, which must be copied; the journal and WAL are copied
    // only when present.
    const QStringList suffixes{QString(), QStringLiteral("-journal"), QStringLiteral("-wal")};
    // The files as they were before the copy: a program that opens the file
    // meanwhile rolls the journal back, and the copy would mix two states.
    const auto state = [&] {
        QStringList files;
        for (const QString &suffix : suffixes) {
            // Each entry is the size and the modification time in milliseconds, or empty for a
            // missing file. A file that appears, vanishes, grows or is rewritten between the two
            // snapshots therefore makes the lists differ.
            const QFileInfo info(m_file + suffix);
            files << (info.exists() ? QStringLiteral("%1 %2").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch())
                                    : QString());
        }
        return files;
    };
    const QStringList before = state();
    for (const QString &suffix : suffixes) {
        const QString from = m_file + suffix;
        if (!suffix.isEmpty() && !QFileInfo::exists(from))
            continue;
        QFile source(from);
        if (!source.copy(copy + suffix)) {
            m_error = QStringLiteral("%1 cannot be copied to %2: %3").arg(from, copy + suffix, source.errorString());
            return false;
        }
        // Writable, so that SQLite may roll the copy back.
        QFile::setPermissions(copy + suffix, QFile::ReadOwner | QFile::WriteOwner);
    }
    if (state() != before) {
        m_error = QStringLiteral("%1 changed while it was being copied (another program opened it); run curveview "
                                 "again").arg(m_file);
        return false;
    }
    // Closes the read-only connection to the file first.
    if (!openConnection(copy, false))
        return false;
    // With the connection now writable, SQLite can roll back the journal or read the WAL when
    // check first reads the copy.
    return check();
}

bool CurveData::query(bool byPatient, const QString &where, const QVariantList &values, const PatientHandler &handle)
{
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // The newest row of each patient and item, as ClotCurve::load reads it,
    // found in one grouped pass (by the curve index where the file has it),
    // and sorted without the blobs; each blob is then read by its rowid.
    query.prepare(QStringLiteral(
        "select p.id, p.sampleNo, p.date, c.item, n.newest"
        " from (select max(rowid) as newest from curve%1 group by patientId, item) n"
        " join curve c on c.rowid = n.newest join patient p on p.id = c.patientId%2"
        " order by p.date, cast(p.sampleNo as integer), p.sampleNo, p.id, c.item")
                      .arg(byPatient ? QStringLiteral(" where patientId = ?") : QString(),
                           where.isEmpty() ? QString() : QStringLiteral(" where") + where.mid(4)));
    // Values are bound in the order of the ? placeholders, matching the order in which list
    // appends them.
    for (const QVariant &value : values)
        query.addBindValue(value);
    // Prepared once and run per row, so the sorted main query never carries the blobs.
    QSqlQuery blobs(db);
    blobs.setForwardOnly(true);
    blobs.prepare(QStringLiteral("select curve from curve where rowid = ?"));
    if (!query.exec()) {
        m_error = describe(query.lastError());
        return false;
    }
    // One patient at a time: a lab's whole history need not fit in memory.
    PatientCurves current;
    bool any = false;
    // Date and sample number belong to the patient, so all rows of one id arrive together; a
    // change of id closes the previous patient and hands it over.
    while (query.next()) {
        const qint64 id = query.value(0).toLongLong();
        if (!any || current.id != id) {
            if (any)
                handle(current);
            current = {id, query.value(1).toString(), query.value(2).toString(), {}};
            any = true;
        }
        blobs.addBindValue(query.value(4));
        QByteArray blob;
        // A failed blob read leaves an empty blob rather than stopping the listing.
        if (blobs.exec() && blobs.next())
            blob = blobs.value(0).toByteArray();
        // Releases the row so that the statement can run again for the next rowid.
        blobs.finish();
        StoredCurve stored{query.value(3).toString(), ClotCurve::fromBuffer(blob), false, blob.size()};
        // Core decodes as far as the bytes go; a blob that holds less than
        // its counts say no longer encodes to the same bytes.
        stored.damaged = stored.curve.toBuffer() != blob;
        current.curves << stored;
    }
    // A failing step ends the loop just like the end of the rows; lastError tells the two apart.
    // Patients already handed over stay handed over.
    if (query.lastError().isValid()) {
        m_error = describe(query.lastError());
        return false;
    }
    // The last patient has no following id to close it, so it is handed over here.
    if (any)
        handle(current);
    return true;
}

bool CurveData::list(const QString &date, const QString &sampleNo, const PatientHandler &handle)
{
    QString where;
    QVariantList values;
    // Each filter appends its condition and its value together, keeping the positional binds
    // aligned. With neither filter, where stays empty and every patient that has curves is listed.
    if (!date.isEmpty()) {
        where += QStringLiteral(" and p.date = ?");
        values << date;
    }
    if (!sampleNo.isEmpty()) {
        where += QStringLiteral(" and p.sampleNo = ?");
        values << sampleNo;
    }
    return query(false, where, values, handle);
}

bool CurveData::patient(qint64 id, const QStringList &items, PatientCurves *out)
{
    QList<PatientCurves> found;
    // query groups by id, so with a patient filter at most one patient comes back.
    if (!query(true, QString(), {id}, [&found](const PatientCurves &p) { found << p; }))
        return false;
    // An empty result is told apart by a second query: a known patient without curves, or no such
    // id.
    if (found.isEmpty()) {
        QSqlQuery exists(QSqlDatabase::database(m_connection, false));
        exists.prepare(QStringLiteral("select count(*) from patient where id = ?"));
        exists.addBindValue(id);
        const bool known = exists.exec() && exists.next() && exists.value(0).toInt() > 0;
        m_error = known ? QStringLiteral("patient %1 has no clot curves").arg(id)
                        : QStringLiteral("no patient with id %1 in %2").arg(id).arg(m_file);
        return false;
    }
    *out = found.first();
    if (items.isEmpty())
        return true;
    QList<StoredCurve> chosen;
    QStringList have;
    // have runs parallel to out->curves, so indexOf gives the position of the curve to take.
    for (const StoredCurve &c : std::as_const(out->curves))
        have << c.item;
    // Curves follow the order of items, and a repeated item is taken twice. For example, items B,
    // A with have A, B gives B then A.
    for (const QString &item : items) {
        const qsizetype i = have.indexOf(item);
        if (i < 0) {
            m_error = QStringLiteral("patient %1 has no curve for item %2 (it has: %3)")
                          .arg(id).arg(item, have.join(QLatin1String(", ")));
            return false;
        }
        chosen << out->curves.at(i);
    }
    out->curves = chosen;
    return true;
}
