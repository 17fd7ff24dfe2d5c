// A private PulseAudio server for one test, started by scripts/private-pulse
// and stopped by its PID; the test process's clients are pointed at it.
#pragma once

#include <sys/types.h>

#include <string>

namespace drel::test {

class PrivateServer {
public:
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer &) = delete;
    PrivateServer &operator=(const PrivateServer &) = delete;

    bool start();             // true when it answers
    void stop();              // SIGTERM, then reaped
    void kill_hard();         // SIGKILL, as a crash would
    // Runs pactl against this server; returns its exit status.
    int pactl(const std::string &args) const;
    // Runs pactl and returns what it printed (empty on failure).
    std::string pactl_output(const std::string &args) const;
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

} // namespace drel::test
