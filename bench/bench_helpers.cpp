// fraction() beside a hand-written parse; eval() with a fresh engine per
// call beside the QJSEngine it ran on before (on one thread and on four at
// once) and beside one reused engine; the start-up of a console program that
// links Core, beside QtCore alone and beside Core with QtQml loaded as it was
// before; and nextSampleNo() on 100,000 patients with and without an index on
// patient(date).
#include <kaglobal.h>
#include <profile.h>

#include "testsupport.h"

#include <QtQml/QJSEngine>
#include "benchmain.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

namespace {

const QString ratioText = QStringLiteral("dilution 1/20 (manual)");

void BM_Fraction(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(fraction(ratioText));
}
BENCHMARK(BM_Fraction);

// The same text parsed by hand: find the separator, read the numbers around it.
double handParse(QStringView text)
{
    const qsizetype sep = text.indexOf(QLatin1Char('/'));
    if (sep < 0)
        return 0.0;
    qsizetype begin = sep;
    while (begin > 0 && (text[begin - 1].isDigit() || text[begin - 1] == QLatin1Char('.')))
        --begin;
    qsizetype end = sep + 1;
    while (end < text.size() && (text[end].isDigit() || text[end] == QLatin1Char('.')))
        ++end;
    return text.mid(begin, sep - begin).toDouble() / text.mid(sep + 1, end - sep - 1).toDouble();
}

void BM_HandParse(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(handParse(ratioText));
}
BENCHMARK(BM_HandParse);

// Scripts: the smallest one, and a formula of the kind a lab writes (a ratio
// raised to a power, rounded to two places).
const char *const scripts[] = {
    "1+2",
    "var ratio = 14.2 / 11.8; var inr = Math.pow(ratio, 1.05); Math.round(inr * 100) / 100",
};

// With the time limit and without one.
void BM_EvalFreshEngine(benchmark::State &state)
{
    const int limit = evalTimeLimit();
    setEvalTimeLimit(state.range(0) ? 5000 : 0);
    const QString script = QStringLiteral("1+2");
    for (auto _ : state)
        benchmark::DoNotOptimize(eval(script));
    setEvalTimeLimit(limit);
    state.SetLabel(state.range(0) ? "time limit 5 s" : "no time limit");
}
BENCHMARK(BM_EvalFreshEngine)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// eval() (Duktape, a fresh heap per call) on one thread and on several at
// once, beside what it did before: a fresh QJSEngine per call. With several
// threads Google Benchmark reports the wall time divided by the calls of all
// threads (a call's own wall time is that times the threads), and the
// processor time per call: the figure that shows contention between threads
// on a machine with fewer cores than threads.
void BM_EvalScript(benchmark::State &state)
{
    const QString script = QString::fromLatin1(scripts[state.range(0)]);
    for (auto _ : state)
        benchmark::DoNotOptimize(eval(script));
    state.SetLabel(state.range(0) ? "formula" : "1+2");
}
BENCHMARK(BM_EvalScript)->Arg(0)->Arg(1)->Threads(1)->Threads(2)->Threads(4)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_FormerEvalScript(benchmark::State &state)
{
    const QString script = QString::fromLatin1(scripts[state.range(0)]);
    for (auto _ : state) {
        QJSEngine engine;
        benchmark::DoNotOptimize(engine.evaluate(script).toVariant());
    }
    state.SetLabel(state.range(0) ? "formula, QJSEngine" : "1+2, QJSEngine");
}
BENCHMARK(BM_FormerEvalScript)->Arg(0)->Arg(1)->Threads(1)->Threads(2)->Threads(4)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

// What sharing one engine would save (and why it is not done: variables of
// one call would be seen by the next).
void BM_EvalSharedEngine(benchmark::State &state)
{
    QJSEngine engine;
    const QString script = QStringLiteral("1+2");
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.evaluate(script).toNumber());
}
BENCHMARK(BM_EvalSharedEngine)->Unit(benchmark::kMicrosecond);

// Start and end of a console program that prints one line: with QtCore
// alone, linking Core, and linking Core with QtQml loaded too (as Core did
// while eval() ran on QJSEngine).
void BM_ConsoleStartUp(benchmark::State &state)
{
    static const char *const programs[] = {HELLO_QTCORE_PATH, HELLO_CORE_PATH, HELLO_CORE_QML_PATH};
    static const char *const labels[] = {"QtCore alone", "Core", "Core and QtQml"};
    char *const argv[] = {const_cast<char *>(programs[state.range(0)]), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    double childCpu = 0;   // seconds
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv, environ) != 0) {
            state.SkipWithError("the program did not start");
            break;
        }
        int status = 0;
        rusage usage = {};
        wait4(pid, &status, 0, &usage);
        childCpu += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the program failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&quiet);
    // The program's own processor time: on a busy machine a steadier
    // figure than the wall time.
    state.counters["program_cpu_ms"] = benchmark::Counter(childCpu * 1000 / double(state.iterations()));
    state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_ConsoleStartUp)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NextSampleNo(benchmark::State &state)
{
    QSqlQuery query(Profile::instance().dataDatabase());
    query.exec(state.range(0) ? QStringLiteral("create index if not exists patient_date on patient(date)")
                              : QStringLiteral("drop index if exists patient_date"));
    const QDate day(2026, 6, 15);
    for (auto _ : state)
        benchmark::DoNotOptimize(nextSampleNo(day));
    state.SetLabel(state.range(0) ? "with index on patient(date)" : "without index");
}
BENCHMARK(BM_NextSampleNo)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void setUp()
{
    // 100,000 patients over a year: about 274 a day.
    testsupport::createStoreFiles({
        QStringLiteral("create table patient(id integer primary key, sampleNo text, date text)"),
        QStringLiteral("with recursive n(i) as (select 0 union all select i + 1 from n where i < 99999) "
                       "insert into patient(sampleNo, date) "
                       "select (i / 365) + 1, date('2026-01-01', '+' || (i % 365) || ' days') from n")});
    Profile::instance();
}

} // namespace

int main(int argc, char **argv)
{
    testsupport::WorkingDirectory dir;
    return runBenchmarks(argc, argv, setUp);
}
