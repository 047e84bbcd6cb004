// Serial against QSerialPort and against a bare QSocketNotifier on the same
// kind of pseudo-terminal pair, in one process and one event loop: the time
// from a byte sent by the instrument to the read in readyRead(), an echo
// round trip of one byte, 1 MiB in and 1 MiB out (Serial's synchronous and
// asynchronous write modes), and the CPU an idle event loop uses with a
// received byte nobody reads. At the end, Serial's time over QSerialPort's
// for each measurement (at most 1.0 is the goal).
#include <serial.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#ifdef HAVE_QSERIALPORT
#include <QtSerialPort/QSerialPort>
#endif

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <map>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr qsizetype total = 1 << 20;

enum class Kind { Notifier, Serial, SerialAsync, QSerialPort };

// One pseudo-terminal pair: the instrument holds the master side (blocking),
// the device under test opens the slave by name.
struct Pty
{
    int master = -1;
    QString name;
    Pty()
    {
        int slave = -1;
        char path[128] = {};
        if (::openpty(&master, &slave, path, nullptr, nullptr) != 0)
            return;
        termios t;
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
        ::close(slave);
        name = QString::fromLocal8Bit(path);
    }
    ~Pty() { ::close(master); }
    Q_DISABLE_COPY_MOVE(Pty)
};

// The device under test, whichever kind, with what the benchmarks need:
// write, read what has arrived, and its signals as callbacks.
class Device
{
public:
    Device(Kind kind, const Pty &pty) : m_kind(kind)
    {
        switch (kind) {
        case Kind::Notifier: {
            m_fd = ::open(QFile::encodeName(pty.name).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            termios t;
            ::tcgetattr(m_fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
            m_readNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
            m_writeNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
            m_writeNotifier->setEnabled(false);
            QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated, [this] {
                if (m_onReadyRead)
                    m_onReadyRead();
            });
            QObject::connect(m_writeNotifier.get(), &QSocketNotifier::activated, [this] { sendPending(); });
            break;
        }
        case Kind::Serial:
        case Kind::SerialAsync:
            m_serial.setFileName(pty.name);
            m_serial.setSettings(115200, 8, Serial::NoParity, Serial::OneStopBit);
            m_serial.open();
            m_serial.setTimeouts(100, 5000, 5000);
            if (kind == Kind::SerialAsync)
                m_serial.setWriteMode(Serial::AsynchronousWrite);
            QObject::connect(&m_serial, &QIODevice::readyRead, [this] {
                if (m_onReadyRead)
                    m_onReadyRead();
            });
            QObject::connect(&m_serial, &QIODevice::bytesWritten, [this](qint64 n) { written(n); });
            break;
        case Kind::QSerialPort:
#ifdef HAVE_QSERIALPORT
            m_port.setPortName(pty.name);
            m_port.open(QIODevice::ReadWrite);
            m_port.setBaudRate(115200);
            QObject::connect(&m_port, &QIODevice::readyRead, [this] {
                if (m_onReadyRead)
                    m_onReadyRead();
            });
            QObject::connect(&m_port, &QIODevice::bytesWritten, [this](qint64 n) { written(n); });
#endif
            break;
        }
    }
    ~Device()
    {
        m_readNotifier.reset();
        m_writeNotifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Q_DISABLE_COPY_MOVE(Device)

    bool isOpen() const
    {
        switch (m_kind) {
        case Kind::Notifier: return m_fd >= 0;
        case Kind::Serial:
        case Kind::SerialAsync: return m_serial.isOpen();
        case Kind::QSerialPort:
#ifdef HAVE_QSERIALPORT
            return m_port.isOpen();
#else
            return false;
#endif
        }
        return false;
    }

    void onReadyRead(std::function<void()> f) { m_onReadyRead = std::move(f); }
    void onWritten(std::function<void(qint64)> f) { m_onWritten = std::move(f); }

    // What has arrived, without waiting.
    qint64 read(char *data, qint64 size)
    {
        switch (m_kind) {
        case Kind::Notifier: {
            const ssize_t n = ::read(m_fd, data, size_t(size));
            return n > 0 ? n : 0;
        }
        case Kind::Serial:
        case Kind::SerialAsync: return m_serial.read(data, size);
        case Kind::QSerialPort:
#ifdef HAVE_QSERIALPORT
            return m_port.read(data, size);
#endif
            break;
        }
        return 0;
    }

    // Hands the bytes over; bytesWritten (or the notifier) tells when they went.
    void write(const char *data, qint64 size)
    {
        switch (m_kind) {
        case Kind::Notifier:
            m_pending.append(data, size);
            sendPending();
            break;
        case Kind::Serial:
        case Kind::SerialAsync: m_serial.write(data, size); break;
        case Kind::QSerialPort:
#ifdef HAVE_QSERIALPORT
            m_port.write(data, size);
#endif
            break;
        }
    }

private:
    void sendPending()
    {
        qint64 sent = 0;
        while (m_sentFrom < m_pending.size()) {
            const ssize_t n = ::write(m_fd, m_pending.constData() + m_sentFrom, size_t(m_pending.size() - m_sentFrom));
            if (n <= 0)
                break;
            m_sentFrom += n;
            sent += n;
        }
        if (m_sentFrom == m_pending.size()) {
            m_pending.clear();
            m_sentFrom = 0;
        }
        m_writeNotifier->setEnabled(!m_pending.isEmpty());
        if (sent > 0)
            written(sent);
    }
    void written(qint64 n)
    {
        if (m_onWritten)
            m_onWritten(n);
    }

    const Kind m_kind;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QByteArray m_pending;
    qsizetype m_sentFrom = 0;
    Serial m_serial;
#ifdef HAVE_QSERIALPORT
    QSerialPort m_port;
#endif
    std::function<void()> m_onReadyRead;
    std::function<void(qint64)> m_onWritten;
};

#define DEVICE_OR_SKIP(device, kind, pty)                                  \
    Pty pty;                                                               \
    Device device(kind, pty);                                              \
    if (!device.isOpen()) {                                                \
        state.SkipWithError("the device did not open (no QSerialPort?)"); \
        return;                                                            \
    }

// One byte from the instrument until the device's readyRead() has read it.
void BM_OneByteLatency(benchmark::State &state, Kind kind)
{
    DEVICE_OR_SKIP(device, kind, pty)
    QEventLoop loop;
    device.onReadyRead([&] {
        char byte;
        if (device.read(&byte, 1) == 1)
            loop.quit();
    });
    for (auto _ : state) {
        if (::write(pty.master, "x", 1) != 1)
            state.SkipWithError("write failed");
        loop.exec();
    }
}

// One byte out through the device, echoed by the instrument, read back.
void BM_EchoRoundTrip(benchmark::State &state, Kind kind)
{
    DEVICE_OR_SKIP(device, kind, pty)
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char buffer[256];
        while (!stop) {
            pollfd p{pty.master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
            if (n > 0 && ::write(pty.master, buffer, size_t(n)) != n)
                break;
        }
    });
    QEventLoop loop;
    device.onReadyRead([&] {
        char byte;
        if (device.read(&byte, 1) == 1)
            loop.quit();
    });
    for (auto _ : state) {
        device.write("x", 1);
        loop.exec();
    }
    stop = true;
    echo.join();
}

// 1 MiB from the instrument, read in readyRead() as it arrives.
void BM_OneMiBIn(benchmark::State &state, Kind kind)
{
    DEVICE_OR_SKIP(device, kind, pty)
    QEventLoop loop;
    qint64 got = 0;
    QByteArray in(65536, Qt::Uninitialized);
    device.onReadyRead([&] {
        qint64 n;
        while ((n = device.read(in.data(), in.size())) > 0)
            got += n;
        if (got >= total)
            loop.quit();
    });
    const QByteArray data(65536, 'x');
    for (auto _ : state) {
        got = 0;
        std::thread sender([&] {
            for (qsizetype sent = 0; sent < total;) {
                const ssize_t n = ::write(pty.master, data.constData(), size_t(std::min<qsizetype>(data.size(), total - sent)));
                if (n <= 0)
                    break;
                sent += n;
            }
        });
        loop.exec();
        sender.join();
    }
    state.SetBytesProcessed(state.iterations() * total);
}

// 1 MiB through the device to an instrument that reads all along, until the
// device says it has all gone (Serial's synchronous write: when write()
// returns).
void BM_OneMiBOut(benchmark::State &state, Kind kind)
{
    DEVICE_OR_SKIP(device, kind, pty)
    QEventLoop loop;
    qint64 written = 0;
    device.onWritten([&](qint64 n) {
        written += n;
        if (written >= total)
            loop.quit();
    });
    const QByteArray block(total, 'x');
    for (auto _ : state) {
        written = 0;
        std::thread drain([&] {
            char buffer[65536];
            for (qsizetype got = 0; got < total;) {
                const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                got += n;
            }
        });
        device.write(block.constData(), block.size());
        if (kind == Kind::Serial) {
            // The synchronous write is done; bytesWritten() follows from the loop.
            QCoreApplication::processEvents();
        } else if (written < total) {
            loop.exec();
        }
        drain.join();
    }
    state.SetBytesProcessed(state.iterations() * total);
}

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The event loop for 5 s with one received byte left unread after its
// readyRead(); the counter cpu_ms is the process's user and system time.
void BM_IdleWithUnreadByte(benchmark::State &state, Kind kind)
{
    DEVICE_OR_SKIP(device, kind, pty)
    int readyReads = 0;
    device.onReadyRead([&readyReads] { ++readyReads; });
    double cpu = 0;
    for (auto _ : state) {
        if (::write(pty.master, "x", 1) != 1)
            state.SkipWithError("write failed");
        QEventLoop loop;
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        const double before = cpuSeconds();
        loop.exec();
        cpu += cpuSeconds() - before;
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000 / double(state.iterations()));
    state.counters["readyReads"] = benchmark::Counter(double(readyReads) / double(state.iterations()));
}

// On a shared machine one run says little: five, and their median counts.
#define REPEATED(unit) Unit(unit)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)
#define FOR_EACH_KIND(bm, unit)                                             \
    BENCHMARK_CAPTURE(bm, notifier, Kind::Notifier)->REPEATED(unit);        \
    BENCHMARK_CAPTURE(bm, Serial, Kind::Serial)->REPEATED(unit);            \
    BENCHMARK_CAPTURE(bm, QSerialPort, Kind::QSerialPort)->REPEATED(unit);

FOR_EACH_KIND(BM_OneByteLatency, benchmark::kMicrosecond)
FOR_EACH_KIND(BM_EchoRoundTrip, benchmark::kMicrosecond)
FOR_EACH_KIND(BM_OneMiBIn, benchmark::kMillisecond)
FOR_EACH_KIND(BM_OneMiBOut, benchmark::kMillisecond)
BENCHMARK_CAPTURE(BM_OneMiBOut, SerialAsync, Kind::SerialAsync)->REPEATED(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdleWithUnreadByte, Serial, Kind::Serial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Prints the runs as usual and keeps their medians for the summary.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nSerial's time over QSerialPort's, medians (at most 1.0 is the goal):\n");
    const auto ratio = [&](const char *name, const char *serial) {
        const auto s = reporter.times.find(std::string(name) + "/" + serial);
        const auto q = reporter.times.find(std::string(name) + "/QSerialPort");
        if (s == reporter.times.end() || q == reporter.times.end() || q->second <= 0)
            return;
        std::printf("  %-32s %5.2fx\n", (std::string(name) + "/" + serial).c_str(), s->second / q->second);
    };
    for (const char *name : {"BM_OneByteLatency", "BM_EchoRoundTrip", "BM_OneMiBIn", "BM_OneMiBOut"})
        ratio(name, "Serial");
    ratio("BM_OneMiBOut", "SerialAsync");
    return 0;
}
