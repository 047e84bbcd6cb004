#ifndef PINTHREAD_H
#define PINTHREAD_H

// Runs the calling thread on one processor (index modulo their number), so
// that the threads of a concurrency test truly run at the same time rather
// than taking turns on one processor.

#include <QtCore/qglobal.h>

#include <algorithm>
#include <thread>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <pthread.h>
#include <sched.h>
#endif

inline void pinThisThread(int index)
{
    const int cpus = std::max(1, int(std::thread::hardware_concurrency()));
#ifdef Q_OS_WIN
    SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR(1) << (index % cpus));
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(index % cpus, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
#endif
}

#endif // PINTHREAD_H
