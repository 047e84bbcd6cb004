#ifndef RESTOREPLAN_H
#define RESTOREPLAN_H

#include <QtCore/QList>
#include <QtCore/QStringList>

// The switch of a restore and the record that lets a later run finish it.
//
// Each copy is first staged beside the file it replaces under a hidden
// temporary name (.FILE.<stamp>.restoring), synced. Then the plan, the file
// dbupdate.restoring in the installation's folder, names every file, its
// staged copy and where the current file is kept (FILE.<stamp>.replaced);
// it is synced before the first file changes. Each file is then switched
// so that its name always holds a complete file: the current file is kept
// by a hard link under the replaced name, its stale -wal, -journal and -shm
// are removed (one that still holds content goes with the replaced file),
// and the staged copy is renamed over the file's name. Once every file is
// switched the folder is synced and the plan removed.
//
// Stopped at any point (a power cut, SIGKILL), what is on the disk tells
// how far each file got; the plan is finished by the next dbupdate
// --restore, or undone when a staged copy is gone.
class RestorePlan
{
public:
    // One file of the restore; names of files in the folder.
    struct Entry
    {
        QString file;       // "profile.db", "data.db" or "qc.db"
        QString staged;     // the copy beside it: ".profile.db.<stamp>.restoring"
        QString replaced;   // where the current file is kept; empty when there was none
        QString copy;       // the copy's path as given, for the messages
    };
    enum class State {
        Staged,     // not switched yet: the staged copy is there
        Switched,   // the copy has the file's name
        Lost,       // not switched, and the staged copy is gone: only undoing is left
    };

    // The name of the plan in the installation's folder.
    static QString fileName();

    explicit RestorePlan(const QString &folder);

    // Whether the folder holds a plan of a restore that did not finish.
    bool isPending() const;
    // Reads the plan. A plan that was not written whole (complete false) was
    // stopped before any file changed. Returns the problem, empty on success.
    QString read(bool *complete);
    // Writes the plan, synced with its folder. Returns the problem.
    QString write(const QList<Entry> &entries);
    // Removes the plan, the folder synced. Returns the problem.
    QString remove();

    const QList<Entry> &entries() const { return m_entries; }
    State state(const Entry &entry) const;

    // Puts the staged copy in place of the file. What it removed beside the
    // file, and what it kept with the replaced file, is added to the lists.
    // Every step can be repeated: a switch stopped halfway is finished by
    // running it again. Returns the problem, empty on success.
    QString switchFile(const Entry &entry, QStringList *removed, QStringList *keptAside) const;
    // Puts the file back as it was before the restore, and removes the
    // staged copy. Returns the problem.
    QString undo(const Entry &entry) const;

    // Syncs the folder; false when that failed.
    bool syncFolder() const;
    QString path(const QString &name) const;

private:
    QString m_folder;
    QList<Entry> m_entries;
};

#endif // RESTOREPLAN_H
