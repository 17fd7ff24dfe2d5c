// A private audio server for one test; the test process's clients are
// pointed at it. PulseAudio by default (scripts/private-pulse, a child of the
// test, stopped by its PID); PipeWire with its PulseAudio front end when
// DREL_TEST_SERVER=pipewire (scripts/private-pipewire, stopped by its PIDs).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace drel::test {

class PrivateServer {
  public:
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer &) = delete;
    PrivateServer &operator=(const PrivateServer &) = delete;

    bool start();     // true when it answers
    void stop();      // SIGTERM, then reaped
    void kill_hard(); // SIGKILL, as a crash would
    void freeze();    // SIGSTOP: the server stays connected but silent
    void thaw();      // SIGCONT
    // Unloads a module, loads module-null-sink with these arguments and makes
    // `sink` the default, sent together without waiting between them (as a
    // device that vanishes and comes back looks to clients). True when all
    // three succeeded.
    bool reload_pipelined(std::uint32_t module, const std::string &load_args,
                          const std::string &sink) const;
    // Runs pactl against this server; returns its exit status.
    int pactl(const std::string &args) const;
    // Runs pactl and returns what it printed (empty on failure).
    std::string pactl_output(const std::string &args) const;
    pid_t pid() const { return pid_; }

  private:
    bool start_pipewire();
    std::string dir_;
    pid_t pid_ = -1;
    bool pipewire_ = false;
    std::string pipewire_pids_;
};

} // namespace drel::test
