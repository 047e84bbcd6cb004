/*
 * Upgrades profile.db inside the single transaction that UpdateBase opens. The constructor passes
 * a layout whose newest version and required table come from filekinds. update() runs the step
 * table only when the pre-flight left the file ready, then hands the steps' result to finish(),
 * which commits or rolls back. runVersionSteps, given version(), decides whether toVersion1
 * applies; the steps marked everyRun run on each upgrade, whatever the version. Those steps write
 * version 1, overwrite fixed settings and captions, rewrite the reagent rows and insert schedule
 * defaults only where they are absent.
 */
#include "updateprofile.h"

#include "filekinds.h"
#include "versionsteps.h"

namespace {

// A translated text placed between single quotes in a statement.
QString sqlText(const QString &text)
{
    // Doubles each single quote so that a translation containing one stays a single SQL literal,
    // for example a'b becomes a''b inside '...'.
    QString quoted = text;
    return quoted.replace(QLatin1Char('\''), QLatin1String("''"));
}

FileLayout profileLayout()
{
    FileLayout layout;
    layout.fileName = QStringLiteral("profile.db");
    const FileKind *kind = filekinds::find(layout.fileName);
    layout.newestVersion = kind->newestVersion;
    layout.requiredTable = QLatin1String(kind->requiredTable);
    // Listing user makes the pre-flight refuse a version-0 file that still holds a user_bak table
    // from an interrupted run, before toVersion1's rebuild would rename user onto that name.
    layout.rebuiltTables = QStringList{QStringLiteral("user")};
    return layout;
}

} // namespace

UpdateProfile::UpdateProfile(QObject *parent)
    : UpdateBase(profileLayout(), parent)
{
}

bool UpdateProfile::update()
{
    // A refused file runs no statement and never reaches finish(), so nothing is committed or
    // rolled back here.
    if (!isReady())
        return notReadyResult();
    return finish(upgrade());
}

bool UpdateProfile::upgrade()
{
    // writeVersion comes after toVersion1 because toVersion1 creates the version table on an old
    // file. On a file that already has the table, that create fails, is logged and is skipped.
    static const VersionStep<UpdateProfile> steps[] = {
        {1, &UpdateProfile::toVersion1},
        // From here on every run, whatever the version.
        {everyRun, &UpdateProfile::writeVersion},
        {everyRun, &UpdateProfile::resetSettings},
        {everyRun, &UpdateProfile::resetReagents},
        {everyRun, &UpdateProfile::resetTestSettings},
        {everyRun, &UpdateProfile::addMissingDefaults},
    };
    return runVersionSteps(*this, version(), steps);
}

bool UpdateProfile::toVersion1()
{
    // The new declaration compares user names without regard to case, so
    // it cannot keep two users whose names differ only in case: say which
    // ones before anything changes, instead of a failed row copy.
    // Users without a name (NULL) are no duplicates: UNIQUE accepts them.
    QSqlQuery sameNames(database());
    // If this query fails, for example because the file has no user table, the check is skipped
    // and rebuildTable handles the table. Names "Admin" and "admin" form one group, "Admin",
    // "admin", and the upgrade fails naming them.
    if (sameNames.exec(QStringLiteral(
            "select group_concat('\"' || name || '\"', ', ') from user where name is not null"
            " group by name collate nocase having count(*) > 1"))) {
        QStringList groups;
        while (sameNames.next())
            groups << sameNames.value(0).toString();
        if (!groups.isEmpty())
            return fail(QStringLiteral(
                "the users %1 differ only in letter case, and the upgraded user table compares names "
                "without regard to case, so it cannot keep them all: rename all but one of each in the "
                "workstation application, and run dbupdate again").arg(groups.join(QLatin1String("; "))));
    }
    // No index statements are passed because the unique name constraint brings its own index. A
    // failed rebuild returns false, so the remaining steps do not run.
    if (!rebuildTable(QStringLiteral("user"),
                      QStringLiteral("create table user(\n"
                                     "\tid integer primary key,\n"
                                     "\tname text unique COLLATE NOCASE,\n"
                                     "\tpassword text,\n"
                                     "\tlevel integer default 0,\n"
                                     "\thide integer default 0 )"),
                      {}, __FILE__, __LINE__))
        return false;
    UPDATE_EXEC(QStringLiteral("-- curve debug info, since v1\n"
                               "create table curveInfo (\n"
                               "\tcurveId integer references curve,\n"
                               "\tname text not null,\n"
                               "\tvalue,\n"
                               "\tunique (curveId, name) on conflict replace\n"
                               "\t)"));
    // With "if exists", a file without the trigger logs no warning. The new trigger adds
    // curveInfo, so a curve's debug rows are deleted with the curve.
    UPDATE_EXEC(QStringLiteral("drop trigger if exists deleteCurve"));
    UPDATE_EXEC(QStringLiteral(
        "create trigger deleteCurve after delete on curve \n"
        "begin \n"
        "\tdelete from curvePoint    where    curvePoint.curveId = old.id;\n"
        "\tdelete from curveVariable where curveVariable.curveId = old.id;\n"
        "\tdelete from curveReagent  where  curveReagent.curveId = old.id;\n"
        "\tdelete from curveInfo     where     curveInfo.curveId = old.id;\n"
        "end"));
    UPDATE_EXEC(QStringLiteral("create table version(version integer)"));
    return true;
}

bool UpdateProfile::writeVersion()
{
    UPDATE_EXEC(QStringLiteral("delete from version"));
    // Runs on every upgrade, so afterwards the table holds exactly one row, 1, whatever it held
    // before.
    UPDATE_EXEC(QStringLiteral("insert into version values(1)"));
    return true;
}

bool UpdateProfile::resetSettings()
{
    // These run on every upgrade: replace swaps any row that conflicts on the table's unique key
    // for these values, so a user's own setting is overwritten.
    UPDATE_EXEC(QStringLiteral("replace into profile values('FIB/report/dilution', '1/10')"));
    // The value is comma-separated groups, each made of a translated caption followed by
    // semicolon-separated ratios: the first group is its caption, then 1/5, 1/10, 1/20 and 1/30.
    UPDATE_EXEC(QStringLiteral("replace into profile values('dilution', "
                               "'%1;1/5;1/10;1/20;1/30,%2;1/5;1/10;1/20;1/30;1/40,%3;1/1;1/2;1/4;1/8,%4;1/1;3/4;1/2;1/4')")
                    .arg(sqlText(tr("梯度1")), sqlText(tr("梯度2")), sqlText(tr("梯度3")),
                         sqlText(tr("梯度4"))));
    UPDATE_EXEC(QStringLiteral("replace into profile values('patient/sampleType',\t'%1')")
                    .arg(sqlText(tr("样本类型"))));
    return true;
}

bool UpdateProfile::resetReagents()
{
    // The reagent rewrite deletes rows before it inserts their new form:
    // it takes whole or fails the file.
    QStringList reagents{QStringLiteral("delete from reagent where name like 'Buffer%'"),
                         QStringLiteral("delete from reagent where name='Latex'"),
                         QStringLiteral("delete from reagent where name='Saline'")};
    // The inserts are appended after the three deletes, so they run in that order as one
    // rewriteRows step. A failure of any of them fails the whole file, rather than leaving
    // reagents deleted and not re-added.
    for (const char *statement : {
             "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(0, 'Latex',\t     2000, 200, 3)",
             "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Saline',\t     6500, 200, 6)",
             "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(PT)',    6500, 200, 6)",
             "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(APTT)',  6500, 200, 6)",
             "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(FIB)',   6500, 200, 6)",
             "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(TT)',    6500, 200, 6)",
             "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(DD)',    6500, 200, 6)",
             "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(EX)',    6500, 200, 6)",
             "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(EN)',    6500, 200, 6)"})
        reagents << QLatin1String(statement);
    return rewriteRows(QStringLiteral("reagent"), reagents, __FILE__, __LINE__);
}

bool UpdateProfile::resetTestSettings()
{
    UPDATE_EXEC(QStringLiteral("replace into profile values('DD/mix/times', 3)"));
    UPDATE_EXEC(QStringLiteral("replace into profile values('DD/max_clot_time', 240)"));
    UPDATE_EXEC(QStringLiteral("replace into profile values('specialValue/DD/P', 0.1)"));
    UPDATE_EXEC(QStringLiteral("replace into profile values('DD/priority', 10)"));

    // Removes any row named test/disable, such as 'DD/disable', for each of these nine tests. A
    // missing row deletes nothing and is no failure.
    for (const char *test : {"DD", "II", "V", "VII", "X", "VIII", "IX", "XI", "XII"})
        UPDATE_EXEC(QStringLiteral("delete from profile where name='%1/disable'").arg(QLatin1String(test)));

    // Column captions: shown by the workstation application, so translated
    // like the other texts it shows.
    UPDATE_EXEC(QStringLiteral("replace into profile values('reagent/initVolume',\t'%1')")
                    .arg(sqlText(tr("初始量[ul]"))));
    UPDATE_EXEC(QStringLiteral("replace into profile values('reagent/alarmLimit',\t'%1')")
                    .arg(sqlText(tr("报警限[ul]"))));
    UPDATE_EXEC(QStringLiteral("replace into profile values('reagent/interruptLimit','%1')")
                    .arg(sqlText(tr("中断限[ul]"))));
    UPDATE_EXEC(QStringLiteral("replace into profile values('patient/hospitalNo',\t'%1')")
                    .arg(sqlText(tr("住院号"))));

    // Changes only rows whose name matches. An update that matches no row still succeeds silently.
    UPDATE_EXEC(QStringLiteral("update assayCalibration set funX='Log' where name='DD'"));
    UPDATE_EXEC(QStringLiteral("update assayItem set precision=0 where name='OD'"));
    return true;
}

bool UpdateProfile::addMissingDefaults()
{
    // Defaults added only when missing; an existing (perhaps user-changed)
    // value makes the insert fail, which is logged.
    const char *const defaults[] = {
        "insert or abort into profile values('schedule/sample',\t\t6)",
        "insert or abort into profile values('schedule/reagent',\t\t6)",
        "insert or abort into profile values('schedule/mix',\t\t\t2)",
        "insert or abort into profile values('schedule/dilution',\t\t12)",
        "insert or abort into profile values('schedule/dilution/1/10',\t12)",
        "insert or abort into profile values('schedule/dilution/1/20',\t17)",
        "insert or abort into profile values('schedule/dilution/1/40',\t22)",
        "insert or abort into profile values('schedule/clean',\t\t\t10)",
        "insert or abort into profile values('schedule/test/PT',\t\t27)",
        "insert or abort into profile values('schedule/test/FIB/table', '0.2,25;0.1,35;0.05,45;0.025,65')",
        "insert or abort into profile values('schedule/test/APTT',\t\t50)",
        "insert or abort into profile values('schedule/test/TT',\t\t35)",
        "insert or abort into profile values('schedule/test/II',\t\t30)",
        "insert or abort into profile values('schedule/test/V',\t\t30)",
        "insert or abort into profile values('schedule/test/VII',\t\t30)",
        "insert or abort into profile values('schedule/test/X',\t\t30)",
        "insert or abort into profile values('schedule/test/VIII',\t\t30)",
        "insert or abort into profile values('schedule/test/IX',\t\t30)",
        "insert or abort into profile values('schedule/test/XI',\t\t30)",
        "insert or abort into profile values('schedule/test/XII',\t\t30)",
        "insert or abort into profile values('analyst/FIB/odPercent', \t\t0.5)",
        "insert or abort into profile values('analyst/FIB/odThreshold',\t'4,0.01; 6,0.005; 10,0.003; 20,0.0015; 40,0.001')",
    };
    // Each statement runs on its own, so one existing default does not stop the others from being
    // added.
    for (const char *statement : defaults)
        UPDATE_EXEC(QLatin1String(statement));
    return true;
}
