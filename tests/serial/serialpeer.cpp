// The instrument at the other end of a pseudo-terminal, as a process of its
// own: the serial tests start it with the pair's master side as descriptor 3
// and a pipe as its standard input, whose end tells it to finish.
//
//   serialpeer send N [piece pauseMs]   sends N bytes of the test pattern, in
//                                       pieces with pauses when given
//   serialpeer exchange N               sends N bytes, then reads N bytes
//                                       and checks them (exit code 0: equal)
//   serialpeer hold                     keeps the line open, reads nothing
//
// Then it waits for the end of its standard input, so the line stays open
// until the test is done with it. Exit code 2: a failed system call.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int line = 3;

unsigned char patternByte(long long i)
{
    return static_cast<unsigned char>((i * 7 + i / 251) & 0xff);
}

bool sendAll(const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(line, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

void waitForEnd()
{
    char byte;
    while (::read(0, &byte, 1) > 0 || errno == EINTR) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    ::fcntl(line, F_SETFL, ::fcntl(line, F_GETFL) & ~O_NONBLOCK);
    const std::string mode = argv[1];
    const long long count = argc > 2 ? std::atoll(argv[2]) : 0;
    std::vector<unsigned char> data(size_t(count > 0 ? count : 0));
    for (long long i = 0; i < count; ++i)
        data[size_t(i)] = patternByte(i);
    int result = 0;
    if (mode == "send" || mode == "exchange") {
        const long long piece = argc > 3 ? std::atoll(argv[3]) : count;
        const long long pauseMs = argc > 4 ? std::atoll(argv[4]) : 0;
        for (long long at = 0; at < count; at += piece) {
            if (at > 0 && pauseMs > 0)
                ::usleep(useconds_t(pauseMs * 1000));
            if (!sendAll(data.data() + at, size_t(std::min(piece, count - at))))
                return 2;
        }
        if (mode == "exchange") {
            std::vector<unsigned char> got;
            got.reserve(data.size());
            unsigned char buffer[4096];
            while (got.size() < data.size()) {
                const ssize_t n = ::read(line, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return 2;
                got.insert(got.end(), buffer, buffer + n);
            }
            result = got == data ? 0 : 1;
        }
    } else if (mode != "hold") {
        return 2;
    }
    waitForEnd();
    return result;
}
