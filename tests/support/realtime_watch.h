// Two independent detectors for code that must neither allocate, free, lock,
// wait nor make a system call:
//  * interposers for the allocator and the pthread/semaphore/sleep calls,
//    counting calls made by this thread while a watch is open;
//  * a forked child in seccomp strict mode (any system call other than read,
//    write and exit kills it) that runs the same work.
// Arm each against a deliberate offender first, so that a test cannot pass
// because a detector is blind. Linking realtime_watch.cpp replaces malloc and
// friends in the whole program: only for builds without sanitizers, whose
// runtimes replace the same functions.
#pragma once

#include <functional>

namespace drel::test {

// How many watched calls `work` made on this thread.
int count_forbidden(const std::function<void()> &work);

// Runs `work` in a child under seccomp strict mode; true when it got through.
bool survives_without_syscalls(const std::function<void()> &work);

} // namespace drel::test
