/// \file profile.h
/// Profile, the settings store over profile.db and the owner of the
/// connections to profile.db, data.db and qc.db, with its typed settings.

#ifndef CORE_PROFILE_H
#define CORE_PROFILE_H

#include "core_export.h"
#include "coreversion.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtGui/QColor>
#include <QtSql/QSqlDatabase>

#include <memory>

class ProfilePrivate;

/// The typed settings that are read often: one row per setting, giving the
/// value type and the name. The name is the setting's key in the profile
/// table, the getter's name, and (with set_ in front) the setter's name.
/// The order is the order of the cache members in Profile.
#define CORE_PROFILE_TYPED_SETTINGS(X)            \
    X(QString, statim_sample_prefix)              \
    X(QString, qc_sample_prefix)                  \
    X(QString, result_is_preparing)               \
    X(QString, result_can_not_be_calculated)      \
    X(QString, result_is_incubating)              \
    X(QString, result_is_analysing)               \
    X(QString, result_not_clotted)                \
    X(QString, dilution_result_flag)              \
    X(QString, lower_report_limit_flag)           \
    X(QString, upper_report_limit_flag)           \
    X(QString, lower_mark_limit_flag)             \
    X(QString, upper_mark_limit_flag)             \
    X(QString, manual_input_flag)                 \
    X(QColor,  color_of_waiting)                  \
    X(QColor,  color_of_dispensing)               \
    X(QColor,  color_of_incubating)               \
    X(QColor,  color_of_analysing)                \
    X(QColor,  color_of_null_result)              \
    X(QString, analysis_display_assay)            \
    X(QString, patient_display_fields)            \
    X(int,     max_qc_file)                       \
    X(int,     qc_method)                         \
    X(QString, hospital)                          \
    X(bool,    is_touch_screen)

/// The process's settings store and the owner of its three database
/// connections to profile.db, data.db and qc.db.
///
/// Settings are name/value rows of the table "profile" in profile.db. All rows
/// are read once at start-up; afterwards lookups are served from memory, and a
/// name looked up and not found is remembered as absent. Writes go to the file
/// (when asked for) and then to memory; setValue() and remove() say whether
/// the file took the change, and a write the file refused changes nothing.
/// reload() takes up what other programs changed in the file.
///
/// <b>Stored form.</b> The value column of the profile table holds each value
/// so that it reads back as it went in:
/// - a QString as text (a null QString as empty text);
/// - a whole number of any integer type that a qlonglong holds as an integer,
///   read back as a qlonglong;
/// - a double or float that is not NaN as a real (infinities included), read
///   back as a double;
/// - a QByteArray as a blob of its bytes;
/// - every other value (bool, NaN, quint64 beyond qlonglong, QStringList,
///   QVariantList, QVariantMap, QVariantHash, QSize, QSizeF, QPoint, QPointF,
///   QRect, QRectF, QDate, QTime, QDateTime, QUrl, QColor, and any type with
///   data stream operators registered with Qt) in the tagged form: a blob made
///   of the text "@Variant", a zero byte, and the QVariant as QDataStream
///   (version Qt_6_0) writes it. It reads back as the same type and value,
///   lists and maps with every item, a QDateTime with its milliseconds and
///   time zone, a QColor with its colour model. A QByteArray whose bytes
///   begin like the tagged form is tagged too, so it reads back as bytes.
///   A type of the application's own must be registered before the store
///   reads it (before the first call of instance()).
///
/// Rows written by earlier versions or by other programs read as the SQLite
/// driver returns them: integers as qlonglong, reals as double, text as
/// QString, blobs as QByteArray (a blob that begins like the tagged form but
/// holds no value included).
///
/// Typed setters store the forms the lab's files hold for their settings, so
/// they stay readable in profile.db: texts, whole numbers as integers,
/// is_touch_screen as 1 or 0, a colour as its name ("#12abef", or
/// "#aarrggbb" when it is not opaque) when that name gives exactly this
/// colour back, otherwise in the tagged form. Memory then holds that form too.
///
/// The store reads and writes profile.db through connections of its own, so
/// nothing the application does on database() (a transaction it rolls back,
/// for example) can undo a change the store reported as saved. In turn, a
/// write of the store waits while a transaction of the application holds
/// profile.db (one that has written to it), up to the 5 s busy time-out,
/// and then fails saying that a transaction of this program holds the file.
///
/// instance() registers the connections "profile", "data" and "qc"; any other
/// Profile object registers its own names (database().connectionName() tells
/// them) and removes them when it is destroyed, so several stores on
/// different files work side by side.
///
/// Every member may be called from any thread, the typed settings included.
/// The connection getters return the store's connection on the thread that
/// built the store and a clone of it (opened on first use, removed when the
/// thread ends) on any other thread, so curve storage and sample numbers work
/// from worker threads too. A thread is the one that built the store only
/// while that thread lives: once it has ended, every thread (one that the
/// system gives the ended thread's identifiers included) works on clones.
/// Every connection Core opens runs with PRAGMA synchronous=EXTRA, so a
/// committed change survives a power cut.
///
/// The files are opened for reading and writing and never created: a
/// missing file is reported at start-up (with what to do: dbupdate --init
/// for a new installation) and stays missing. For that the connections are
/// opened by URI, so databaseName() is "file:data.db?mode=rw" rather than
/// "data.db"; QUrl(databaseName()).toLocalFile() gives the file name.
class CORE_EXPORT Profile : public QObject
{
    Q_OBJECT
public:
    /// Opens "profile.db", then "data.db" and "qc.db", in the working
    /// directory, and loads the settings; problems are shown with warning(),
    /// once every file was tried: a file that cannot be opened, one without
    /// tables, one that another program holds, a damaged one, and the files
    /// that are missing, named together in one message that says what to do
    /// (with none of the three there, dbupdate --init for a new
    /// installation, or the folder of the existing one; with some there, a
    /// restore from a backup).
    explicit Profile(QObject *parent = nullptr);
    /// The same with another profile file (data.db and qc.db stay in the
    /// working directory), on connections of this object's own.
    explicit Profile(const QString &fileName, QObject *parent = nullptr);
    ~Profile() override;

    /// The process's single store, created on the first call with "profile.db"
    /// in the working directory, on whatever thread makes that call (a pool
    /// thread too, which may end afterwards). The first call must complete
    /// before any other thread calls it. The store is never destroyed, so
    /// threads that are still finishing while the process exits may use it.
    static Profile &instance();

    /// The connection to profile.db, data.db or qc.db for the calling thread.
    QSqlDatabase database() const;
    /// The connection to data.db for the calling thread (see database()).
    QSqlDatabase dataDatabase() const;
    /// The connection to qc.db for the calling thread (see database()).
    QSqlDatabase qcDatabase() const;

    /// The setting's value, or defaultValue when it is absent. A name not
    /// known yet is looked up in the file once; its absence is remembered.
    QVariant value(const QString &name, const QVariant &defaultValue = QVariant());
    /// The value of name if it has a valid one, otherwise that of
    /// fallbackName, otherwise defaultValue.
    QVariant value2(const QString &name, const QString &fallbackName,
                    const QVariant &defaultValue = QVariant());
    /// Sets the value, with writeThrough first in the file and then in
    /// memory, where it is kept as given. The file holds it in the stored
    /// form described above, so a restart or reload() reads it back equal.
    /// An invalid value deletes the row (with writeThrough) and keeps
    /// the name as known-absent.
    ///
    /// Refused, with false and nothing changed (lastError() names the
    /// setting, the value's type and why): with writeThrough, a value that has
    /// no lossless stored form (a type without data stream operators, or a
    /// list or map holding one); with or without writeThrough, a value that
    /// the typed setting of that name cannot hold without loss: for
    /// max_qc_file and qc_method anything but a whole number an int holds (a
    /// number, or text such as "12"; not "12abc" or 2.5), for is_touch_screen
    /// anything but a bool, 0, 1 or the texts "true", "false", "1", "0", for
    /// the colours anything but a QColor or text naming a colour, for the
    /// text settings anything but text or a number.
    ///
    /// Returns false when the file could not take
    /// the change (in use by another program past the 5 s busy time-out,
    /// read-only, full, no profile table, deleted or replaced while the
    /// program ran, see reload()): memory then keeps its previous
    /// value, nothing is signalled, and lastError() says why. When start-up
    /// found no usable profile file the value is kept in memory only, and the
    /// result is false too. Without writeThrough the change is made in memory
    /// only and the result is true.
    ///
    /// A write whose commit reported a disk error is read back: when the
    /// change is in the file all the same (the disk failed only while making
    /// it durable), memory takes it, the result is true, and lastError()
    /// says it was "written, but the disk reported an error while making it
    /// durable: ..."; so a retry has nothing to repeat. When the file cannot
    /// be read back to tell, the result is false and lastError() says the
    /// change may not have been saved.
    bool setValue(const QString &name, const QVariant &value, bool writeThrough = true);
    /// Deletes the name's row in the file and then forgets the name in
    /// memory; false (see lastError()) when the file could not take the
    /// deletion, and then memory is left as it was. When start-up found no
    /// usable profile file the name is forgotten in memory only, and the
    /// result is false too. A deletion that is in the file although its
    /// commit reported a disk error is treated as setValue() treats a write.
    bool remove(const QString &name);
    /// Every name in memory: loaded, stored, or looked up (absent ones too).
    QStringList keys() const;

    /// Why the calling thread's last failed setValue() or remove() on this
    /// store failed: one sentence naming the file, the cause in words (the
    /// driver's text after it) and what to do. Empty after a write that
    /// succeeded, except for one that is written but whose durability the
    /// disk did not confirm (see setValue()).
    QString lastError() const;

    /// Reads the profile table again if another connection (another program,
    /// or this store on another thread) committed a change to profile.db since
    /// this thread's last reload (SQLite's PRAGMA data_version): afterwards
    /// memory holds every row of the file, and every other name it knows is
    /// known to be absent. Typed settings are views of the same values, so
    /// they follow. Values set without writeThrough are kept. Emits
    /// valueChanged() for every name whose value changed. Returns whether the
    /// table was read again; when the file had not changed, this costs one
    /// small statement.
    ///
    /// A profile.db replaced by another file while the program runs (a
    /// backup restored in its place, say) is taken up too: the store's
    /// connection is opened again on the file now at the name, on this
    /// thread at once and on every other thread at its next use of the
    /// store, and memory is read from that file; until then writes fail
    /// saying that the file was deleted or replaced. While no file is at the
    /// name, reload() returns false. The connection database() hands out
    /// keeps the file it opened, since the application may be in a
    /// transaction on it.
    bool reload();

    /// Sources and translations are UTF-8, so trUtf8 is tr.
    static QString trUtf8(const char *sourceText, const char *disambiguation = nullptr,
                          int n = -1)
    {
        return tr(sourceText, disambiguation, n);
    }

    /// Typed settings: typed views of the values value() returns (the setter
    /// is setValue() of the value in the form described under "Stored form"
    /// above; whether it was saved, lastError() tells). While the setting is absent, the
    /// default given to the first read in this object's life answers, whatever
    /// default later reads pass. Safe from any thread; a read of a known
    /// setting takes no lock and asks no file.
#define CORE_PROFILE_DECLARE_ACCESSORS(Type, name) \
    Type name(const Type &defaultValue);           \
    void set_##name(const Type &value, bool writeThrough = true);
    CORE_PROFILE_TYPED_SETTINGS(CORE_PROFILE_DECLARE_ACCESSORS)
#undef CORE_PROFILE_DECLARE_ACCESSORS

Q_SIGNALS:
    /// The value of name, as lookups return it, was changed by setValue(),
    /// remove() or reload() (or a typed setter); values are compared in the
    /// form the file stores them (an int and a qlonglong of the same number
    /// are the same value, a bool and 1 are not), and a name never looked up
    /// counts as absent. Emitted on
    /// the thread that made the change, after the change.
    void valueChanged(const QString &name);

private:
    friend class ProfileAccess;
    struct InstanceTag {};
    Profile(InstanceTag, const QString &fileName);
    void init(const QString &fileName, bool isInstance);
    template <typename T>
    T typedValue(int index, const T &defaultValue);
    QVariant firstTypedRead(int index, const QVariant &defaultValue);

    std::unique_ptr<ProfilePrivate> d;

    Q_DISABLE_COPY_MOVE(Profile)
};

#endif // CORE_PROFILE_H
