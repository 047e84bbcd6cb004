#ifndef CORE_PROFILE_P_H
#define CORE_PROFILE_P_H

// Internal to Core.

#include "profile.h"

#include <QtCore/QHash>
#include <QtSql/QSqlError>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

// The typed settings by position, in the order of CORE_PROFILE_TYPED_SETTINGS.
enum class TypedSetting : int {
#define CORE_PROFILE_TYPED_INDEX(Type, name) name,
    CORE_PROFILE_TYPED_SETTINGS(CORE_PROFILE_TYPED_INDEX)
#undef CORE_PROFILE_TYPED_INDEX
    Count
};

// One setting as the store knows it. An invalid value means the name is
// known to be absent; a name without an entry is unknown (a lookup asks the
// file).
struct ProfileSetting
{
    QVariant value;
    // Set without write-through (or while the store has no usable file):
    // the file does not hold this value, and a reload keeps it.
    bool memoryOnly = false;
};

// Everything the store knows, at one moment. Immutable once published.
// std::unordered_map rather than QHash: a lookup by name is several times
// faster with Qt 6.4's QHash and QString keys, and lookups are what the
// store does most.
using ProfileSettings = std::unordered_map<QString, ProfileSetting>;

struct ProfileSnapshot
{
    ProfileSettings settings;
    // The first default a getter of each typed setting was given while the
    // setting had no value; it answers for the getter while the name stays
    // known-absent.
    QVariant typedDefaults[int(TypedSetting::Count)];
    // What each typed getter returns, already converted to the getter's
    // type: the setting's value if it has one, else its typed default if the
    // name is known-absent, else invalid (the getter must look the name up).
    // A function of settings and typedDefaults, recomputed by every writer.
    QVariant typed[int(TypedSetting::Count)];
};

// The store's state, shared by all threads.
//
// Invariants (every statement below holds whenever writeLock is free):
//  1. One source of truth: `current` is the only place a setting's value
//     lives. value(), value2(), keys() and the typed getters read the same
//     snapshot; typed[i] is derived from settings and typedDefaults when the
//     snapshot is built, so a typed getter and value() never disagree.
//  2. Every change of `current` (a store, a removal, a lookup that caches an
//     answer, a reload, a typed default) is made by copying the snapshot,
//     changing the copy and publishing it, with writeLock held. The store's
//     own statements on profile.db run only with writeLock held too, so
//     memory changes in the same order as the file: for a name that is not
//     memoryOnly, the snapshot holds what the file held after the last of
//     the store's statements, or what the last reload read.
//  3. A write changes memory only after its statement succeeded; a failed
//     write publishes nothing and signals nothing.
//  4. A lookup that misses asks the file with writeLock held and caches the
//     answer only if the name is still unknown, so it never overwrites a
//     newer store, and never brings back a removed value.
//  5. Publishing: the new snapshot is stored in `current` (snapshotLock
//     held), then `generation` is incremented (release). A reader that sees
//     generation g (acquire) and then copies `current` gets a snapshot at
//     least as new as g. Each thread keeps the snapshot it read last with
//     its generation and copies `current` again only when generation moved;
//     an old snapshot is freed when the last thread holding it moves on.
//  6. The store's statements run on connections of its own (never the ones
//     database() hands out), one per thread: the registered store connection
//     on the thread that built the store, a clone of it on any other thread
//     (a thread is the one that built the store only by its own
//     thread_local state, never by an identifier a later thread may reuse).
//  7. Per-thread state (snapshot held, connection clones, the last data
//     version read by that thread's connection, the last write error) lives
//     in a thread_local record keyed by the store's serial number, which is
//     never reused; it goes away with the thread, or with the store when the
//     thread next uses any store.
class ProfilePrivate
{
public:
    enum Connection { ProfileConnection, DataConnection, QcConnection, StoreConnection, ConnectionCount };

    // The snapshot this thread reads (see invariant 5). The reference stays
    // valid until the calling thread reads the store again.
    const ProfileSnapshot &snapshot() const;
    // The snapshot writers start from (writeLock held).
    std::shared_ptr<const ProfileSnapshot> latest() const;
    // Publishes next as the current snapshot (writeLock held).
    void publish(std::shared_ptr<ProfileSnapshot> next);

    // Unique within the process, never reused.
    quint64 serial = 0;
    // Expires when the store is destroyed; threads use it to drop their
    // state for stores that are gone.
    std::shared_ptr<const int> alive = std::make_shared<const int>(0);
    // False when start-up found no usable profile file (not open, or no
    // profile table): stores then live in memory only.
    bool fileUsable = true;
    QSqlError fileError;   // why not (for lastError())
    // How often reload() found profile.db replaced by another file while the
    // program ran and opened the new one; every thread's store connection
    // follows it on its next use.
    std::atomic<quint64> fileReplacements{0};
    // The registered connection names: the three the getters hand out on
    // the owning thread, and the store's own connection.
    QString names[ConnectionCount];

    mutable std::mutex writeLock;   // serialises writers and the store's statements

private:
    mutable std::mutex snapshotLock;   // guards `current` only, held for a pointer copy
    std::shared_ptr<const ProfileSnapshot> current = std::make_shared<const ProfileSnapshot>();
    std::atomic<quint64> generation{1};
};

#endif // CORE_PROFILE_P_H
