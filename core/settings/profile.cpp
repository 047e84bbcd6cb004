#include "profile.h"
#include "profile_p.h"
#include "profileconnections_p.h"
#include "profilevalue_p.h"

#include "kaglobal.h"
#include "lockholder_p.h"
#include "sqlitecause_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <utility>

namespace {

// SQLite's primary result codes that the store tells apart.
enum SqliteCode {
    SqlitePerm = 3,
    SqliteBusy = 5,
    SqliteLocked = 6,
    SqliteReadOnly = 8,
    SqliteIoErr = 10,
    SqliteCorrupt = 11,
    SqliteFull = 13,
    SqliteCantOpen = 14,
    SqliteNotADatabase = 26
};

bool isBusy(const QSqlError &error)
{
    const int code = sqlitePrimaryCode(error);
    return code == SqliteBusy || code == SqliteLocked;
}

bool isDamaged(const QSqlError &error)
{
    const int code = sqlitePrimaryCode(error);
    return code == SqliteCorrupt || code == SqliteNotADatabase;
}

// Opens the calling thread's store connection again when another file is
// at its name than the one it opened; returns whether it did.
bool takeUpReplacedFile(const QSqlDatabase &db, ProfileThreadSlot &slot)
{
    if (!db.isOpen() || !profileFileReplaced(db))
        return false;
    reopenProfileConnection(db);
    slot.dataVersion = -1;   // the version was the old file's: the next reload reads the new one
    return true;
}

// The connection the store's own statements use on the calling thread; once
// a reload() found profile.db replaced, on the file now at the name.
QSqlDatabase storeConnection(const ProfilePrivate &d)
{
    const QSqlDatabase db = profileConnectionFor(d, ProfilePrivate::StoreConnection, false);
    ProfileThreadSlot &slot = profileThreadSlot(d);
    const quint64 replacements = d.fileReplacements.load(std::memory_order_acquire);
    if (slot.fileReplacements != replacements) {
        slot.fileReplacements = replacements;
        takeUpReplacedFile(db, slot);
    }
    return db;
}

const char *const typedSettingNames[] = {
#define CORE_PROFILE_TYPED_NAME(Type, name) #name,
    CORE_PROFILE_TYPED_SETTINGS(CORE_PROFILE_TYPED_NAME)
#undef CORE_PROFILE_TYPED_NAME
};

QString typedSettingName(int index)
{
    return QLatin1String(typedSettingNames[index]);
}

int typedSettingIndex(const QString &name)
{
    for (int i = 0; i < int(TypedSetting::Count); ++i) {
        if (name == QLatin1String(typedSettingNames[i]))
            return i;
    }
    return -1;
}

// A stored value as the getter of typed setting `index` returns it: the
// conversions of QVariant (text naming no colour gives an invalid QColor,
// text that is no number gives 0).
template <typename T>
QVariant convertTo(const QVariant &value)
{
    return QVariant::fromValue(value.value<T>());
}

// The type of each typed setting, by position.
const QMetaType typedSettingTypes[] = {
#define CORE_PROFILE_TYPED_TYPE(Type, name) QMetaType::fromType<Type>(),
    CORE_PROFILE_TYPED_SETTINGS(CORE_PROFILE_TYPED_TYPE)
#undef CORE_PROFILE_TYPED_TYPE
};

// What a typed setter stores: the forms the lab's files hold for these
// settings (and the getters read back exactly), so that a technician can
// still read and correct them in profile.db. A colour is stored as its name
// when the name gives exactly this colour back, otherwise as a QColor; a
// bool as 1 or 0.
QVariant typedStoredValue(const QString &value) { return value; }
QVariant typedStoredValue(int value) { return qlonglong(value); }
QVariant typedStoredValue(bool value) { return qlonglong(value ? 1 : 0); }
QVariant typedStoredValue(const QColor &value)
{
    if (value.isValid()) {
        const QString name = value.name(value.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb);
        if (QColor(name) == value)
            return name;
    }
    return QVariant::fromValue(value);
}

using Converter = QVariant (*)(const QVariant &);
const Converter typedConverters[] = {
#define CORE_PROFILE_TYPED_CONVERTER(Type, name) &convertTo<Type>,
    CORE_PROFILE_TYPED_SETTINGS(CORE_PROFILE_TYPED_CONVERTER)
#undef CORE_PROFILE_TYPED_CONVERTER
};

// Brings the typed view of `name` (if it is a typed setting) up to date with
// the snapshot's settings and typed defaults.
void updateTyped(ProfileSnapshot &snapshot, const QString &name)
{
    const int index = typedSettingIndex(name);
    if (index < 0)
        return;
    QVariant &typed = snapshot.typed[index];
    const auto it = snapshot.settings.find(name);
    if (it == snapshot.settings.end())
        typed = QVariant();   // unknown: the getter asks the file
    else if (it->second.value.isValid())
        typed = typedConverters[index](it->second.value);
    else
        typed = snapshot.typedDefaults[index];   // invalid while no getter gave one
}

bool sameAnswer(const QVariant &a, const QVariant &b)
{
    return ProfileValue::storedAlike(a, b);
}

// PRAGMA data_version of a connection: changes whenever another connection
// commits to the file. -1 when it cannot be read.
qint64 dataVersion(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("pragma data_version")) || !query.next())
        return -1;
    return query.value(0).toLongLong();
}

// Every row of the profile table and the data_version they belong to, read
// in one transaction. Returns the error of the read (NoError on success).
QSqlError readRows(const QSqlDatabase &db, QHash<QString, QVariant> *rows, qint64 *version)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("begin")))
        return query.lastError();
    QSqlError error;
    if (query.exec(QStringLiteral("select name, value from profile"))) {
        while (query.next())
            rows->insert(query.value(0).toString(), ProfileValue::fromStored(query.value(1)));
        if (query.lastError().isValid())
            error = query.lastError();
    } else {
        error = query.lastError();
    }
    if (!error.isValid()) {
        *version = dataVersion(db);
        if (!query.exec(QStringLiteral("commit")))
            error = query.lastError();
    }
    if (error.isValid())
        query.exec(QStringLiteral("rollback"));
    return error;
}

// Runs one of the store's writes; returns its error (NoError on success).
// value is in its stored form (ProfileValue::toStored()); invalid deletes.
QSqlError writeRow(const QSqlDatabase &db, const QString &name, const QVariant &value, bool remove)
{
    if (!db.isOpen()) {
        const QSqlError error = db.lastError();
        return error.isValid() ? error : QSqlError(QString(), Profile::tr("not open"),
                                                   QSqlError::ConnectionError);
    }
    if (const QSqlError error = makeDurableForWrite(db); error.isValid())
        return error;
    QSqlQuery query(db);
    const bool prepared = remove || !value.isValid()
        ? query.prepare(QStringLiteral("delete from profile where name = ?"))
        : query.prepare(QStringLiteral("insert or replace into profile (name, value) values(?,?)"));
    if (!prepared)
        return query.lastError();
    query.addBindValue(name);
    if (!remove && value.isValid())
        query.addBindValue(value);
    if (!query.exec())
        return query.lastError();
    return {};
}

// What the file holds after a write that reported an error: a commit can
// fail after it took effect (the journal deleted, the sync of its folder
// failed), and a failed commit is rolled back from the journal otherwise.
enum class WriteOutcome { NotWritten, Written, Unknown };

// Reads the row back; when that read fails too, a journal left beside the
// file means the change is rolled back by the next reader.
WriteOutcome outcomeOfFailedWrite(const QSqlDatabase &db, const QSqlError &error, const QString &name,
                                  const QVariant &stored, bool remove)
{
    if (!db.isOpen() || !mayHaveTakenEffect(error))
        return WriteOutcome::NotWritten;
    QSqlQuery query(db);
    if (query.prepare(QStringLiteral("select value from profile where name = ?"))) {
        query.addBindValue(name);
        if (query.exec()) {
            const bool found = query.next();
            if (!query.lastError().isValid()) {
                const bool holds = remove || !stored.isValid()
                    ? !found
                    : found && ProfileValue::storedAlike(ProfileValue::fromStored(query.value(0)),
                                                         ProfileValue::fromStored(stored));
                return holds ? WriteOutcome::Written : WriteOutcome::NotWritten;
            }
        }
    }
    const QFileInfo journal(profileFileName(db) + QStringLiteral("-journal"));
    return journal.exists() && journal.size() > 0 ? WriteOutcome::NotWritten : WriteOutcome::Unknown;
}

// lastError() after a write whose commit reported an error but whose change
// is in the file.
QString writtenNotDurableText(const QSqlDatabase &db, const QString &name, const QSqlError &error, bool removed)
{
    const QString file = db.databaseName().isEmpty() ? QStringLiteral("profile.db") : profileFileName(db);
    const QString driver = sqliteDriverText(error);
    const QString text = removed
        ? Profile::tr("%1: the setting \"%2\" was removed, but the disk reported an error while making "
                      "it durable: %3. Check the disk; a power cut now could bring the setting back.")
        : Profile::tr("%1: the setting \"%2\" was written, but the disk reported an error while making "
                      "it durable: %3. Check the disk; a power cut now could lose the change.");
    return text.arg(file, name, driver);
}

// lastError() after a failed write whose effect on the file could not be
// read back: neither "saved" nor "kept" can be said.
QString unconfirmedWriteText(const QSqlDatabase &db, const QString &name, const QSqlError &error)
{
    const QString file = db.databaseName().isEmpty() ? QStringLiteral("profile.db") : profileFileName(db);
    return Profile::tr("%1: the change of the setting \"%2\" may not have been saved (%3), and the file "
                       "could not be read back to tell: check the disk and start the program again.")
        .arg(file, name, sqliteCauseText(error));
}

// One sentence for lastError(): the file, the setting, the cause and what
// to do.
QString writeErrorText(const QSqlDatabase &db, const QString &name, const QSqlError &error,
                       bool keptInMemory)
{
    const QString cause = sqliteCauseText(error);
    const int code = sqlitePrimaryCode(error);
    QString advice;
    if (fileMovedAway(profileFileName(db), error))
        advice = Profile::tr("the file was deleted or replaced while the program ran; restart the program "
                             "(restore the file from a backup first if it is missing)");
    else if (isBusy(error) && sqliteLockHolder(profileFileName(db)) == LockHolder::ThisProgram)
        advice = Profile::tr("a transaction of this program holds the file; save again when it has ended");
    else if (isBusy(error))
        advice = Profile::tr("the file is in use by another program; close that program and save again");
    else if (code == SqliteReadOnly || code == SqlitePerm)
        advice = Profile::tr("the file or its folder is read-only; give the workstation's user write permission");
    else if (cause.contains(QLatin1String("no such table")))
        advice = Profile::tr("the file has no profile table; run dbupdate or restore the file from a backup");
    else if (code == SqliteFull)
        advice = Profile::tr("free some space on the disk and save again");
    else if (code == SqliteCantOpen && !db.databaseName().isEmpty() && !QFileInfo::exists(profileFileName(db)))
        advice = Profile::tr("the file is missing; make a new installation with dbupdate --init, or restore "
                             "the file from a backup");
    else if (code == SqliteIoErr)
        advice = Profile::tr("check the disk and save again");
    else
        advice = Profile::tr("check the file and save again");
    const QString file = db.databaseName().isEmpty() ? QStringLiteral("profile.db") : profileFileName(db);
    const QString shownCause = cause.isEmpty() ? Profile::tr("not open") : cause;
    if (keptInMemory)
        return Profile::tr("%1: the setting \"%2\" was not saved (%3): %4. It is kept in memory only "
                           "until the program ends.")
            .arg(file, name, shownCause, advice);
    return Profile::tr("%1: the change of the setting \"%2\" was not saved (%3): %4. The setting keeps "
                       "its previous value.")
        .arg(file, name, shownCause, advice);
}

// One sentence for lastError() when a value is refused before any write:
// the file, the setting, the value's type and why.
QString refusalText(const QSqlDatabase &db, const QString &name, const QString &why)
{
    const QString file = db.databaseName().isEmpty() ? QStringLiteral("profile.db") : profileFileName(db);
    return Profile::tr("%1: the setting \"%2\" was not changed: %3. The setting keeps its previous value.")
        .arg(file, name, why);
}

// What start-up has to say, shown in order once every file was tried. The
// files that are missing are named together in one message, in the place of
// the first of them, since what to do depends on whether any file is there.
class StartupMessages
{
public:
    void add(const QString &text) { m_texts << text; }

    // Adds fileName as missing when opening it failed because it is not
    // there; returns whether it did.
    bool addIfMissing(const QString &fileName)
    {
        if (QFileInfo::exists(fileName))
            return false;
        if (m_missing.isEmpty())
            m_missingAt = m_texts.size();
        m_missing << fileName;
        return true;
    }

    void show(int fileCount)
    {
        if (!m_missing.isEmpty()) {
            const QString folder = QDir::toNativeSeparators(QDir::currentPath());
            const QString files = m_missing.join(Profile::tr("、", "between file names"));
            // With none of the files there, the folder holds no installation;
            // dbupdate --init makes one only in such a folder.
            m_texts.insert(m_missingAt, m_missing.size() == fileCount
                ? Profile::tr("文件夹 %1 中没有工作站的安装（找不到 %2）。新安装：请在该文件夹中运行 dbupdate --init；"
                              "已有的安装：请在其所在的文件夹中启动程序。").arg(folder, files)
                : Profile::tr("在文件夹 %1 中找不到 %2。请用 dbupdate --restore 从备份恢复，或在安装所在的文件夹中启动程序。")
                      .arg(folder, files));
        }
        for (const QString &text : std::as_const(m_texts))
            warning(text, QMessageBox::Ok, QMessageBox::NoButton);
    }

private:
    QStringList m_texts;
    QStringList m_missing;
    qsizetype m_missingAt = 0;
};

std::atomic<quint64> storeSerials{0};

} // namespace

const ProfileSnapshot &ProfilePrivate::snapshot() const
{
    ProfileThreadSlot &slot = profileThreadSlot(*this);
    const quint64 seen = generation.load(std::memory_order_acquire);
    if (slot.generation != seen) {
        std::shared_ptr<const ProfileSnapshot> previous;   // freed (if last) after the lock
        {
            std::lock_guard locker(snapshotLock);
            previous = std::exchange(slot.snapshot, current);
        }
        slot.generation = seen;
    }
    return *slot.snapshot;
}

std::shared_ptr<const ProfileSnapshot> ProfilePrivate::latest() const
{
    std::lock_guard locker(snapshotLock);
    return current;
}

void ProfilePrivate::publish(std::shared_ptr<ProfileSnapshot> next)
{
    std::shared_ptr<const ProfileSnapshot> previous = std::move(next);   // freed (if last) after the lock
    {
        std::lock_guard locker(snapshotLock);
        current.swap(previous);
    }
    generation.fetch_add(1, std::memory_order_release);
}

Profile::Profile(QObject *parent)
    : Profile(QStringLiteral("profile.db"), parent)
{
}

Profile::Profile(const QString &fileName, QObject *parent)
    : QObject(parent)
{
    init(fileName, false);
}

Profile::Profile(InstanceTag, const QString &fileName)
    : QObject(nullptr)
{
    init(fileName, true);
}

Profile::~Profile()
{
    forgetProfileThreadSlot(d->serial);
    for (const QString &name : d->names)
        removeProfileConnection(name);
}

Profile &Profile::instance()
{
    // Never destroyed: threads that are still finishing while the process
    // exits (pool threads winding down after main() returned) may use it.
    static Profile *const profile = new Profile(InstanceTag{}, QStringLiteral("profile.db"));
    return *profile;
}

void Profile::init(const QString &fileName, bool isInstance)
{
    d = std::make_unique<ProfilePrivate>();
    d->serial = ++storeSerials;
    // This thread uses the registered connections; every other one clones them.
    profileThreadSlot(*d).ownsConnections = true;
    const QString suffix = isInstance ? QString() : QStringLiteral("-%1").arg(d->serial);
    d->names[ProfilePrivate::ProfileConnection] = QStringLiteral("profile") + suffix;
    d->names[ProfilePrivate::DataConnection] = QStringLiteral("data") + suffix;
    d->names[ProfilePrivate::QcConnection] = QStringLiteral("qc") + suffix;
    d->names[ProfilePrivate::StoreConnection] = QStringLiteral("profile") + suffix + QStringLiteral("/store");

    StartupMessages messages;
    openProfileConnection(d->names[ProfilePrivate::ProfileConnection], fileName);
    const QSqlDatabase db = openProfileConnection(d->names[ProfilePrivate::StoreConnection], fileName);
    auto first = std::make_shared<ProfileSnapshot>();
    if (!db.isOpen()) {
        d->fileUsable = false;
        d->fileError = db.lastError();
        if (!messages.addIfMissing(fileName)) {
            messages.add(tr("无法加载配置文件 %1\n%2").arg(fileName, sqliteCauseText(db.lastError())));
            messages.add(tr("错误的配置文件 %1").arg(fileName));
        }
    } else {
        // One read of the whole table: when another program holds the file,
        // this is the one wait within the busy time-out.
        QHash<QString, QVariant> rows;
        qint64 version = -1;
        const QSqlError error = readRows(db, &rows, &version);
        if (!error.isValid()) {
            for (auto row = rows.cbegin(); row != rows.cend(); ++row)
                first->settings.insert_or_assign(row.key(), ProfileSetting{row.value(), false});
            for (int i = 0; i < int(TypedSetting::Count); ++i)
                updateTyped(*first, typedSettingName(i));
            profileThreadSlot(*d).dataVersion = version;
        } else if (isBusy(error)) {
            // Nothing loaded; lookups ask the file again once it is free, and
            // writes are tried (and fail with "in use" while it is held).
            messages.add(tr("配置文件 %1 正被其他程序使用，设置未能读取。请关闭该程序后重新启动。").arg(fileName));
        } else {
            d->fileUsable = false;
            d->fileError = error;
            if (isDamaged(error))
                messages.add(tr("配置文件 %1 已损坏（%2）。请用 dbupdate --restore 从备份恢复该文件。")
                                 .arg(fileName, sqliteDriverText(error)));
            else if (db.tables().isEmpty())
                messages.add(tr("错误的配置文件 %1").arg(fileName));
        }
    }
    d->publish(std::move(first));

    for (const auto &[which, file] :
         {std::pair{ProfilePrivate::DataConnection, QStringLiteral("data.db")},
          std::pair{ProfilePrivate::QcConnection, QStringLiteral("qc.db")}}) {
        const QSqlDatabase other = openProfileConnection(d->names[which], file);
        if (!other.isOpen()) {
            if (!messages.addIfMissing(file)) {
                messages.add(tr("无法打开数据库文件 %1").arg(file));
                messages.add(tr("错误的数据库文件 %1").arg(file));
            }
            continue;
        }
        // A file another program holds is not a wrong file, nor is a
        // damaged one a file without tables: say which it is.
        QSqlQuery query(other);
        const bool read = query.exec(QStringLiteral("select count(*) from sqlite_master")) && query.next();
        if (!read && isBusy(query.lastError()))
            messages.add(tr("数据库文件 %1 正被其他程序使用。请关闭该程序；在此之前结果无法读取或保存。").arg(file));
        else if (!read && isDamaged(query.lastError()))
            messages.add(tr("数据库文件 %1 已损坏（%2）。请用 dbupdate --restore 从备份恢复该文件。")
                             .arg(file, sqliteDriverText(query.lastError())));
        else if (!read || query.value(0).toInt() == 0)
            messages.add(tr("错误的数据库文件 %1").arg(file));
    }
    messages.show(3);
}

QSqlDatabase Profile::database() const
{
    return profileConnectionFor(*d, ProfilePrivate::ProfileConnection, true);
}

QSqlDatabase Profile::dataDatabase() const
{
    return profileConnectionFor(*d, ProfilePrivate::DataConnection, true);
}

QSqlDatabase Profile::qcDatabase() const
{
    return profileConnectionFor(*d, ProfilePrivate::QcConnection, true);
}

QVariant Profile::value(const QString &name, const QVariant &defaultValue)
{
    {
        const ProfileSnapshot &snapshot = d->snapshot();
        const auto it = snapshot.settings.find(name);
        if (it != snapshot.settings.end())
            return it->second.value.isValid() ? it->second.value : defaultValue;
    }

    // Not known yet: ask the file once and remember the answer, absence
    // included, unless a writer made the name known meanwhile.
    QVariant fetched;
    {
        std::lock_guard locker(d->writeLock);
        const auto latest = d->latest();
        const auto it = latest->settings.find(name);
        if (it != latest->settings.end()) {
            fetched = it->second.value;
        } else {
            bool answered = !d->fileUsable;   // no usable file: absent for good
            if (d->fileUsable) {
                QSqlQuery query(storeConnection(*d));
                if (query.prepare(QStringLiteral("select value from profile where name = ?"))) {
                    query.addBindValue(name);
                    if (query.exec()) {
                        answered = true;
                        if (query.next())
                            fetched = ProfileValue::fromStored(query.value(0));
                    }
                }
            }
            // A failed statement (a file in use) is not an answer: the next
            // lookup asks again.
            if (answered) {
                auto next = std::make_shared<ProfileSnapshot>(*latest);
                next->settings.insert_or_assign(name, ProfileSetting{fetched, false});
                updateTyped(*next, name);
                d->publish(std::move(next));
            }
        }
    }
    return fetched.isValid() ? fetched : defaultValue;
}

QVariant Profile::value2(const QString &name, const QString &fallbackName,
                         const QVariant &defaultValue)
{
    const QVariant first = value(name);
    return first.isValid() ? first : value(fallbackName, defaultValue);
}

bool Profile::setValue(const QString &name, const QVariant &value, bool writeThrough)
{
    bool changed = false;
    bool saved = true;
    // Refused before anything changes: what the setting's type cannot hold,
    // and (for the file) what has no lossless stored form.
    QString why;
    QVariant stored;
    const int typedIndex = typedSettingIndex(name);
    if (typedIndex >= 0 && !ProfileValue::typedSettingAccepts(typedSettingTypes[typedIndex], value, &why)) {
        profileThreadSlot(*d).lastError = refusalText(storeConnection(*d), name, why);
        return false;
    }
    if (writeThrough && value.isValid()) {
        stored = ProfileValue::toStored(value, &why);
        if (!stored.isValid()) {
            profileThreadSlot(*d).lastError = refusalText(storeConnection(*d), name, why);
            return false;
        }
    }
    {
        std::lock_guard locker(d->writeLock);
        ProfileThreadSlot &slot = profileThreadSlot(*d);
        const bool toFile = writeThrough && d->fileUsable;
        QString notDurable;
        if (toFile) {
            const QSqlDatabase db = storeConnection(*d);
            const QSqlError error = writeRow(db, name, stored, false);
            if (error.isValid()) {
                const WriteOutcome outcome = outcomeOfFailedWrite(db, error, name, stored, false);
                if (outcome != WriteOutcome::Written) {
                    slot.lastError = outcome == WriteOutcome::Unknown ? unconfirmedWriteText(db, name, error)
                                                                      : writeErrorText(db, name, error, false);
                    return false;
                }
                notDurable = writtenNotDurableText(db, name, error, !stored.isValid());
            }
        }
        const auto latest = d->latest();
        const auto old = latest->settings.find(name);
        changed = !sameAnswer(old == latest->settings.end() ? QVariant() : old->second.value, value);
        auto next = std::make_shared<ProfileSnapshot>(*latest);
        next->settings.insert_or_assign(name, ProfileSetting{value, !toFile});
        updateTyped(*next, name);
        d->publish(std::move(next));
        if (writeThrough && !toFile) {
            saved = false;
            slot.lastError = writeErrorText(storeConnection(*d), name, d->fileError, true);
        } else if (!notDurable.isEmpty()) {
            // In the file and in memory: a retry has nothing left to do.
            qWarning().noquote() << notDurable;
            slot.lastError = notDurable;
        } else {
            slot.lastError.clear();
        }
    }
    if (changed)
        Q_EMIT valueChanged(name);
    return saved;
}

bool Profile::remove(const QString &name)
{
    bool changed = false;
    bool saved = true;
    {
        std::lock_guard locker(d->writeLock);
        ProfileThreadSlot &slot = profileThreadSlot(*d);
        const QSqlDatabase db = storeConnection(*d);
        if (d->fileUsable) {
            const QSqlError error = writeRow(db, name, QVariant(), true);
            if (!error.isValid()) {
                slot.lastError.clear();
            } else if (const WriteOutcome outcome = outcomeOfFailedWrite(db, error, name, QVariant(), true);
                       outcome == WriteOutcome::Written) {
                // Removed from the file: memory follows, and a retry has
                // nothing left to do.
                slot.lastError = writtenNotDurableText(db, name, error, true);
                qWarning().noquote() << slot.lastError;
            } else {
                slot.lastError = outcome == WriteOutcome::Unknown ? unconfirmedWriteText(db, name, error)
                                                                  : writeErrorText(db, name, error, false);
                return false;
            }
        } else {
            saved = false;
            slot.lastError = writeErrorText(db, name, d->fileError, true);
        }
        const auto latest = d->latest();
        const auto old = latest->settings.find(name);
        if (old != latest->settings.end()) {
            changed = old->second.value.isValid();
            auto next = std::make_shared<ProfileSnapshot>(*latest);
            next->settings.erase(name);
            updateTyped(*next, name);
            d->publish(std::move(next));
        }
    }
    if (changed)
        Q_EMIT valueChanged(name);
    return saved;
}

QString Profile::lastError() const
{
    return profileThreadSlot(*d).lastError;
}

bool Profile::reload()
{
    QStringList changed;
    {
        std::lock_guard locker(d->writeLock);
        const QSqlDatabase db = storeConnection(*d);
        ProfileThreadSlot &slot = profileThreadSlot(*d);
        // profile.db replaced while the program ran (restored from a backup,
        // say): the connection still reads the file it opened, which nothing
        // changes any more. Read the one at the name, and let the other
        // threads' store connections follow.
        if (takeUpReplacedFile(db, slot))
            slot.fileReplacements = d->fileReplacements.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (!db.isOpen())
            return false;
        // A file another program holds answers neither the version nor the
        // rows: one busy wait is enough to say so.
        const qint64 before = dataVersion(db);
        if (before < 0 || before == slot.dataVersion)
            return false;
        QHash<QString, QVariant> rows;
        qint64 version = -1;
        if (readRows(db, &rows, &version).isValid())
            return false;

        const auto latest = d->latest();
        auto next = std::make_shared<ProfileSnapshot>(*latest);
        for (auto &[name, setting] : next->settings) {
            if (setting.memoryOnly)
                continue;
            const auto row = rows.constFind(name);
            const QVariant fileValue = row == rows.cend() ? QVariant() : *row;
            if (!sameAnswer(setting.value, fileValue)) {
                changed << name;
                setting.value = fileValue;   // absent from the file: known-absent
            }
        }
        for (auto row = rows.cbegin(); row != rows.cend(); ++row) {
            if (next->settings.try_emplace(row.key(), ProfileSetting{row.value(), false}).second)
                changed << row.key();
        }
        for (const QString &name : std::as_const(changed))
            updateTyped(*next, name);
        if (!changed.isEmpty())
            d->publish(std::move(next));
        // Recorded only now: a reload that failed above reads again next time.
        slot.dataVersion = version;
    }
    for (const QString &name : std::as_const(changed))
        Q_EMIT valueChanged(name);
    return true;
}

QStringList Profile::keys() const
{
    QStringList names;
    const ProfileSettings &settings = d->snapshot().settings;
    names.reserve(qsizetype(settings.size()));
    for (const auto &entry : settings)
        names << entry.first;
    return names;
}

template <typename T>
T Profile::typedValue(int index, const T &defaultValue)
{
    {
        const QVariant &typed = d->snapshot().typed[index];
        if (typed.isValid())
            return typed.value<T>();
    }
    return firstTypedRead(index, QVariant::fromValue(defaultValue)).template value<T>();
}

// The typed setting has no answer in memory yet: look the name up (once),
// and while it is absent let this read's default answer from now on.
QVariant Profile::firstTypedRead(int index, const QVariant &defaultValue)
{
    const QString name = typedSettingName(index);
    value(name);
    std::lock_guard locker(d->writeLock);
    const auto latest = d->latest();
    if (latest->typed[index].isValid())
        return latest->typed[index];
    if (latest->settings.count(name) == 0)
        return defaultValue;   // the file could not be read: ask again next time
    auto next = std::make_shared<ProfileSnapshot>(*latest);
    next->typedDefaults[index] = defaultValue;
    updateTyped(*next, name);
    const QVariant typed = next->typed[index];
    d->publish(std::move(next));
    return typed;
}

#define CORE_PROFILE_DEFINE_ACCESSORS(Type, name)                              \
    Type Profile::name(const Type &defaultValue)                               \
    {                                                                          \
        return typedValue(int(TypedSetting::name), defaultValue);              \
    }                                                                          \
    void Profile::set_##name(const Type &value, bool writeThrough)             \
    {                                                                          \
        setValue(typedSettingName(int(TypedSetting::name)), typedStoredValue(value), writeThrough); \
    }
CORE_PROFILE_TYPED_SETTINGS(CORE_PROFILE_DEFINE_ACCESSORS)
#undef CORE_PROFILE_DEFINE_ACCESSORS
