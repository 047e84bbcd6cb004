#include "updatedata.h"

#include "filekinds.h"
#include "versionsteps.h"

#include <QtSql/QSqlQuery>

namespace {

const QStringList lookupTables{
    QStringLiteral("department"), QStringLiteral("sex"), QStringLiteral("treatmentRoom"),
    QStringLiteral("diagnosis"), QStringLiteral("doctor"), QStringLiteral("operator")};

FileLayout dataLayout()
{
    FileLayout layout;
    layout.fileName = QStringLiteral("data.db");
    const FileKind *kind = filekinds::find(layout.fileName);
    layout.newestVersion = kind->newestVersion;
    layout.requiredTable = QLatin1String(kind->requiredTable);
    layout.rebuiltTables = lookupTables;
    return layout;
}

} // namespace

UpdateData::UpdateData(QObject *parent)
    : UpdateBase(dataLayout(), parent)
{
}

QStringList UpdateData::dataIndexStatements()
{
    return {
        // ClotCurve::save/load/erase, and the trigger's curve delete by patient
        QStringLiteral("create index if not exists curve_patientId_item_index on curve (patientId, item)"),
        // nextSampleNo: the sample numbers of one day
        QStringLiteral("create index if not exists patient_date_index on patient (date)"),
        // on_delete_patient: a patient's exam rows by sample number and day
        QStringLiteral("create index if not exists exam_sampleNo_date_index on exam (sampleNo, date)"),
        QStringLiteral("create index if not exists result_patientId_index on result (patientId)"),
        QStringLiteral("create index if not exists patientExtra_patientId_index on patientExtra (patientId)"),
    };
}

bool UpdateData::update()
{
    if (!isReady())
        return notReadyResult();
    return finish(upgrade());
}

bool UpdateData::upgrade()
{
    static const VersionStep<UpdateData> steps[] = {
        {1, &UpdateData::toVersion1},
        {2, &UpdateData::toVersion2},
        {everyRun, &UpdateData::createIndexes},
        {everyRun, &UpdateData::writeVersion},
    };
    return runVersionSteps(*this, version(), steps);
}

bool UpdateData::toVersion1()
{
    UPDATE_EXEC(QStringLiteral("alter table patient add sampleType text"));
    UPDATE_EXEC(QStringLiteral("alter table patient add hospitalNo text"));

    // The new declaration compares abbreviations without regard to case:
    // two that differ only in case would both answer a lookup of either.
    // Say which before anything changes.
    QStringList clashes;
    for (const QString &table : lookupTables) {
        QSqlQuery same(database());
        if (!same.exec(QStringLiteral("select group_concat(quote(abbr) || ' (id ' || rowid || ')', ', ') from %1 "
                                      "where abbr is not null group by abbr collate nocase "
                                      "having count(distinct abbr) > 1").arg(table)))
            continue;   // a table the file lacks, or without abbr: the rebuild says so
        while (same.next())
            clashes << QStringLiteral("%1 %2").arg(table, same.value(0).toString());
    }
    if (!clashes.isEmpty())
        return fail(QStringLiteral(
            "the abbreviations %1 differ only in letter case, and the upgraded tables compare abbreviations "
            "without regard to case, so a lookup of either would find both: change or remove all but one "
            "of each in the workstation application, and run dbupdate again")
            .arg(clashes.join(QLatin1String("; "))));

    for (const QString &table : lookupTables) {
        const QString create = QStringLiteral(
            "create table %1(\n\tid integer primary key,\n\tabbr text COLLATE NOCASE,\n\tname text)").arg(table);
        const QString index = QStringLiteral(
            "create index if not exists %1_index on %1 (abbr)").arg(table);
        if (!rebuildTable(table, create, {index}, __FILE__, __LINE__))
            return false;
    }

    UPDATE_EXEC(QStringLiteral(
        "create table detail(\n"
        "\tid integer primary key,\n"
        "\tpatientId integer references patient,\n"
        "\titem text,\t\t\t\t\t\t\t\t\t\t-- 测量项目, 如PT\n"
        "\tinfo text,\t\t\t\t\t\t\t\t\t\t-- 测试详细信息, 如测试通道等\n"
        "\tunique(patientId, item) on conflict replace)"));
    UPDATE_EXEC(QStringLiteral("create table version(version integer)"));
    return true;
}

bool UpdateData::toVersion2()
{
    UPDATE_EXEC(QStringLiteral("drop trigger on_delete_patient"));
    UPDATE_EXEC(QStringLiteral(
        "create trigger on_delete_patient after delete on patient\n"
        "begin\n"
        "\tdelete from exam where old.sampleNo = exam.sampleNo and old.date = exam.date;\n"
        "\tdelete from result where old.id = result.patientId;\n"
        "\tdelete from patientExtra where old.id = patientExtra.patientId;\n"
        "\tdelete from curve where old.id = curve.patientId;\n"
        "\tdelete from detail where old.id = detail.patientId;\n"
        "end"));
    return true;
}

bool UpdateData::createIndexes()
{
    // On every run: the indexes that keep the application's statements fast
    // as the lab's history grows. Without them loading a stored curve, the
    // day's next sample number and the trigger's deletes read whole tables.
    // A table or column the file lacks makes its statement fail; it is
    // logged and skipped like any ordinary failure.
    for (const QString &index : dataIndexStatements())
        UPDATE_EXEC(index);
    return true;
}

bool UpdateData::writeVersion()
{
    UPDATE_EXEC(QStringLiteral("delete from version"));
    UPDATE_EXEC(QStringLiteral("insert into version values(2)"));
    return true;
}
