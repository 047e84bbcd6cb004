// The writes the power-loss test cuts: run in an installation's directory
// (profile.db, data.db, qc.db), it stores ROUNDS values or curves through
// Core and prints "ack N" on standard output once the N-th was reported
// saved, so the test knows what had been acknowledged before the cut.
//
//   powerlosswriter setvalue ROUNDS   Profile::setValue("powerloss/N", N),
//                                     written through
//   powerlosswriter curve ROUNDS      powerlossCurve(N).save(1, "PL<N>")
//
// POWERLOSS_SYNCHRONOUS=OFF|NORMAL|FULL|EXTRA first sets PRAGMA synchronous
// on the connections Profile hands out (database(), dataDatabase()), to
// compare a setting with the one Core uses.
#include "powerlosscurve.h"

#include <profile.h>

#include <QtCore/QCoreApplication>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cstdio>
#include <type_traits>

namespace {

// ClotCurve::save reports failures once it returns bool; as void, a save
// that returned counts as acknowledged.
template <typename Curve>
bool save(const Curve &curve, int patientId, const QString &item)
{
    if constexpr (std::is_same_v<decltype(curve.save(patientId, item)), bool>) {
        return curve.save(patientId, item);
    } else {
        curve.save(patientId, item);
        return true;
    }
}

bool setSynchronous(QSqlDatabase db, const QByteArray &mode)
{
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("PRAGMA synchronous=") + QString::fromLatin1(mode)))
        return true;
    std::fprintf(stderr, "powerlosswriter: PRAGMA synchronous=%s: %s\n", mode.constData(),
                 qUtf8Printable(query.lastError().text()));
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    const int rounds = args.value(2).toInt();
    if ((mode != QLatin1String("setvalue") && mode != QLatin1String("curve")) || rounds <= 0) {
        std::fprintf(stderr, "usage: powerlosswriter setvalue|curve ROUNDS\n");
        return 2;
    }
    Profile &profile = Profile::instance();
    const QByteArray synchronous = qgetenv("POWERLOSS_SYNCHRONOUS");
    if (!synchronous.isEmpty()
        && (!setSynchronous(profile.database(), synchronous) || !setSynchronous(profile.dataDatabase(), synchronous)))
        return 1;
    for (int n = 1; n <= rounds; ++n) {
        bool ok = false;
        if (mode == QLatin1String("setvalue")) {
            ok = profile.setValue(QStringLiteral("powerloss/%1").arg(n), n);
            if (!ok)
                std::fprintf(stderr, "powerlosswriter: setValue %d: %s\n", n, qUtf8Printable(profile.lastError()));
        } else {
            ok = save(powerlossCurve(n), 1, QStringLiteral("PL%1").arg(n));
        }
        if (!ok)
            return 1;
        std::printf("ack %d\n", n);
        std::fflush(stdout);
    }
    return 0;
}
