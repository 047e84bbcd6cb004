#ifndef UPDATEQC_H
#define UPDATEQC_H

#include "updatebase.h"

// qc.db has nothing to upgrade: it is opened and its version read, and
// nothing else touches it. A missing qc.db, which the workstation needs, is
// made from the installed schema with the owner, group and mode of
// profile.db.
class UpdateQc : public UpdateBase
{
    Q_OBJECT
public:
    explicit UpdateQc(QObject *parent = nullptr)
        : UpdateBase(layout(), parent)
    {
    }
    bool update() override
    {
        if (isToBeCreated())
            return create(QStringLiteral("profile.db"));
        return isReady() ? finish(true) : notReadyResult();
    }

private:
    static FileLayout layout()
    {
        FileLayout qc;
        qc.fileName = QStringLiteral("qc.db");
        // qc.db has no schema version of this program's: whatever it holds,
        // it is only read.
        qc.readOnly = true;
        qc.createWhenMissing = true;
        return qc;
    }
};

#endif // UPDATEQC_H
