// Serial against QSerialPort and against a bare QSocketNotifier on the same
// kind of pseudo-terminal pair, in one process and one event loop: the time
// from a byte sent by the instrument to the read in readyRead(), an echo
// round trip of one byte, 1 MiB in and 1 MiB out (Serial's synchronous and,
// with the argument 1, asynchronous write mode), and the CPU an idle event
// loop uses with a received byte nobody reads. The kinds take turns within
// each measurement, so the load of a shared machine falls on all alike; the
// counters give each kind's median time and Serial's over QSerialPort's (at
// most 1.0 is the goal).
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>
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

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::Notifier: return "notifier";
    case Kind::Serial: return "Serial";
    case Kind::SerialAsync: return "SerialAsync";
    case Kind::QSerialPort: return "QSerialPort";
    }
    return "?";
}

// One device of each kind on a pair of its own, with the instrument's side
// for the measurement: an echo thread if asked. Each op runs on one rig.
struct Rig
{
    Rig(Kind k, bool withEcho) : kind(k), device(k, pty)
    {
        if (!withEcho)
            return;
        echo = std::thread([this] {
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
    }
    ~Rig()
    {
        stop = true;
        if (echo.joinable())
            echo.join();
    }
    Q_DISABLE_COPY_MOVE(Rig)

    const Kind kind;
    Pty pty;
    Device device;
    QEventLoop loop;
    std::atomic<bool> stop{false};
    std::thread echo;
};

// Runs op once on each kind's rig per iteration, in turn, so that the
// machine's load falls on all kinds alike; reports each kind's mean time
// (the counters "<kind>_us", medians) and Serial's over QSerialPort's.
void interleaved(benchmark::State &state, const std::vector<Kind> &kinds, bool withEcho,
                 const std::function<void(Rig &)> &setUp, const std::function<void(Rig &)> &op)
{
    std::vector<std::unique_ptr<Rig>> rigs;
    for (Kind kind : kinds) {
        rigs.push_back(std::make_unique<Rig>(kind, withEcho));
        if (!rigs.back()->device.isOpen()) {
            state.SkipWithError((std::string(kindName(kind)) + " did not open (no QSerialPort?)").c_str());
            return;
        }
        setUp(*rigs.back());
    }
    std::vector<std::vector<double>> seconds(rigs.size());
    for (auto _ : state) {
        for (size_t i = 0; i < rigs.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            op(*rigs[i]);
            seconds[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    // The median: a few ops that wait for a busy processor say nothing
    // about the kind.
    std::map<Kind, double> us;
    for (size_t i = 0; i < rigs.size(); ++i) {
        std::vector<double> &times = seconds[i];
        if (times.empty())
            return;
        std::nth_element(times.begin(), times.begin() + qsizetype(times.size() / 2), times.end());
        us[rigs[i]->kind] = times[times.size() / 2] * 1e6;
        state.counters[std::string(kindName(rigs[i]->kind)) + "_us"] = benchmark::Counter(us[rigs[i]->kind]);
    }
    if (us.count(Kind::QSerialPort) && us[Kind::QSerialPort] > 0) {
        for (Kind kind : {Kind::Serial, Kind::SerialAsync}) {
            if (us.count(kind))
                state.counters[std::string(kindName(kind)) + "/QSerialPort"] = benchmark::Counter(us[kind] / us[Kind::QSerialPort]);
        }
    }
}

const std::vector<Kind> allKinds{Kind::Notifier, Kind::Serial, Kind::QSerialPort};

// Reads one byte in readyRead() and leaves the loop.
void quitOnOneByte(Rig &rig)
{
    rig.device.onReadyRead([&rig] {
        char byte;
        if (rig.device.read(&byte, 1) == 1)
            rig.loop.quit();
    });
}

// One byte from the instrument until the device's readyRead() has read it.
void BM_OneByteLatency(benchmark::State &state)
{
    interleaved(state, allKinds, false, quitOnOneByte, [](Rig &rig) {
        if (::write(rig.pty.master, "x", 1) == 1)
            rig.loop.exec();
    });
}

// One byte out through the device, echoed by the instrument, read back.
void BM_EchoRoundTrip(benchmark::State &state)
{
    interleaved(state, allKinds, true, quitOnOneByte, [](Rig &rig) {
        rig.device.write("x", 1);
        rig.loop.exec();
    });
}

// 1 MiB from the instrument, read in readyRead() as it arrives.
void BM_OneMiBIn(benchmark::State &state)
{
    auto got = std::make_shared<std::map<Rig *, qint64>>();
    const auto setUp = [got](Rig &rig) {
        rig.device.onReadyRead([&rig, got] {
            static QByteArray in(65536, Qt::Uninitialized);
            qint64 n;
            while ((n = rig.device.read(in.data(), in.size())) > 0)
                (*got)[&rig] += n;
            if ((*got)[&rig] >= total)
                rig.loop.quit();
        });
    };
    const QByteArray data(65536, 'x');
    interleaved(state, allKinds, false, setUp, [got, &data](Rig &rig) {
        (*got)[&rig] = 0;
        std::thread sender([&rig, &data] {
            for (qsizetype sent = 0; sent < total;) {
                const ssize_t n = ::write(rig.pty.master, data.constData(),
                                          size_t(std::min<qsizetype>(data.size(), total - sent)));
                if (n <= 0)
                    break;
                sent += n;
            }
        });
        rig.loop.exec();
        sender.join();
    });
}

// 1 MiB through the device to an instrument that reads all along, until the
// device says all has gone (Serial's synchronous write: when write()
// returns); the asynchronous write mode beside it when the argument is 1.
void BM_OneMiBOut(benchmark::State &state)
{
    auto written = std::make_shared<std::map<Rig *, qint64>>();
    const auto setUp = [written](Rig &rig) {
        rig.device.onWritten([&rig, written](qint64 n) {
            (*written)[&rig] += n;
            if ((*written)[&rig] >= total)
                rig.loop.quit();
        });
    };
    const QByteArray block(total, 'x');
    const std::vector<Kind> kinds = state.range(0) ? std::vector<Kind>{Kind::SerialAsync, Kind::QSerialPort} : allKinds;
    interleaved(state, kinds, false, setUp, [written, &block](Rig &rig) {
        (*written)[&rig] = 0;
        std::thread drain([&rig] {
            char buffer[65536];
            for (qsizetype got = 0; got < total;) {
                const ssize_t n = ::read(rig.pty.master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                got += n;
            }
        });
        rig.device.write(block.constData(), block.size());
        if (rig.kind == Kind::Serial)
            QCoreApplication::processEvents();   // bytesWritten() after the synchronous write
        else if ((*written)[&rig] < total)
            rig.loop.exec();
        drain.join();
    });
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
    Pty pty;
    Device device(kind, pty);
    if (!device.isOpen()) {
        state.SkipWithError("the device did not open");
        return;
    }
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

BENCHMARK(BM_OneByteLatency)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OneMiBIn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OneMiBOut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_IdleWithUnreadByte, Serial, Kind::Serial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
