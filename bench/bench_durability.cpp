// What durability costs on a disk: a clot curve save and a written-through
// Profile::setValue() with PRAGMA synchronous=EXTRA against FULL, both in
// rollback-journal mode (where a commit is the journal's deletion, which only
// EXTRA makes durable by syncing the folder), and, for comparison, a
// write-ahead log with synchronous=FULL. Counted with strace, a one-statement
// commit in rollback-journal mode makes 4 fdatasync calls with FULL and 5 with
// EXTRA, so on a disk whose sync dominates expect a ratio of about 1.25.
//
// The files live under /var/tmp, on a disk: on a tmpfs a sync costs nothing
// and the figures would say nothing.
#include <analysisresult.h>
#include <profile.h>

#include "testsupport.h"

#include "benchmain.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

std::unique_ptr<testsupport::WorkingDirectory> dir;

enum Mode { Full, Extra, WalFull };

const char *modeName(int mode)
{
    switch (mode) {
    case Full: return "delete-journal synchronous=FULL";
    case Extra: return "delete-journal synchronous=EXTRA";
    default: return "WAL synchronous=FULL";
    }
}

// Puts the connection into the journal and sync mode; aborts the run with a
// message when SQLite refuses.
bool useMode(benchmark::State &state, const QSqlDatabase &db, int mode)
{
    QSqlQuery query(db);
    const bool ok = query.exec(mode == WalFull ? QStringLiteral("pragma journal_mode=wal")
                                               : QStringLiteral("pragma journal_mode=delete"))
        && query.exec(mode == Extra ? QStringLiteral("pragma synchronous=extra")
                                    : QStringLiteral("pragma synchronous=full"));
    if (!ok)
        state.SkipWithError(qPrintable(query.lastError().text()));
    state.SetLabel(modeName(mode));
    return ok;
}

void setUp()
{
    qputenv("TMPDIR", "/var/tmp");
    dir = std::make_unique<testsupport::WorkingDirectory>();
    testsupport::createStoreFiles({QStringLiteral("create table curve(patientId integer, item text, curve blob)")});
    Profile::instance();
}

// A one-minute curve at ten readings a second, as the analyser records one.
void BM_CurveSave(benchmark::State &state)
{
    const QSqlDatabase db = Profile::instance().dataDatabase();
    if (!useMode(state, db, int(state.range(0))))
        return;
    QList<double> y(600);
    for (int i = 0; i < y.size(); ++i)
        y[i] = 3200.0 - i;
    ClotCurve curve;
    curve.append(0.0, 0.1, y);
    int patient = 0;
    for (auto _ : state) {
        if (!curve.save(++patient, QStringLiteral("PT"))) {
            state.SkipWithError(qPrintable(ClotCurve::lastError()));
            break;
        }
    }
}
BENCHMARK(BM_CurveSave)->Arg(Full)->Arg(Extra)->Arg(WalFull)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SetValueWriteThrough(benchmark::State &state)
{
    Profile &profile = Profile::instance();
    if (!useMode(state, profile.database(), int(state.range(0))))
        return;
    int value = 0;
    for (auto _ : state) {
        if (!profile.setValue(QStringLiteral("bench/counter"), ++value)) {
            state.SkipWithError(qPrintable(profile.lastError()));
            break;
        }
    }
}
BENCHMARK(BM_SetValueWriteThrough)->Arg(Full)->Arg(Extra)->Arg(WalFull)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return runBenchmarks(argc, argv, setUp);
}
