// A private audio server for one test; the test process's clients are
// pointed at it. PulseAudio by default (scripts/private-pulse, a child of the
// test, stopped by its PID); PipeWire with its PulseAudio front end when
// DREL_TEST_SERVER=pipewire (scripts/private-pipewire, stopped by its PIDs).
#pragma once

#include "server_probe.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drel::test {

class PrivateServer {
  public:
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer &) = delete;
    PrivateServer &operator=(const PrivateServer &) = delete;

    bool start();     // true when it answers (and the probe is connected)
    void stop();      // SIGTERM, then reaped
    void kill_hard(); // SIGKILL, as a crash would
    void freeze();    // SIGSTOP: the server stays connected but silent
    void thaw();      // SIGCONT
    // Requests sent together without waiting between them, through the
    // probe (see ServerProbe): true when the server took every one.
    bool reload_pipelined(std::uint32_t module, const std::string &load_args,
                          const std::string &sink) const;
    bool set_defaults_pipelined(const std::vector<std::string> &sinks) const;
    // The record streams on the server: the source each one sits on; nothing
    // when the server did not answer. Asked through the probe.
    std::optional<std::vector<std::uint32_t>> source_outputs();
    // Ends every record stream on the server (pactl cannot); how many.
    std::optional<unsigned> kill_source_outputs() {
        return probe_ ? probe_->kill_source_outputs() : std::nullopt;
    }
    // The default sink's name and monitor index (an empty name when there is
    // none); nothing when the server did not answer. Asked through the probe.
    std::optional<ServerProbe::DefaultSink> default_sink();
    // Server changes the probe has been told of (see ServerProbe).
    std::uint64_t server_changes() const { return probe_ ? probe_->server_changes() : 0; }
    // The server's processes that are no longer running, by name (empty
    // while all run): a test that gets no answer tells a dead server from a
    // slow one with it, and fails at once rather than wait it out.
    std::string gone();
    // What the server holds, for a failure message: its record streams, its
    // sources and default, and on PipeWire its metadata and links.
    std::string state() const;
    // Runs pactl against this server; returns its exit status.
    int pactl(const std::string &args) const;
    // Runs pactl and returns what it printed (empty on failure).
    std::string pactl_output(const std::string &args) const;
    pid_t pid() const { return pid_; }
    // The server's folder (PipeWire's runtime folder is `runtime` in it).
    const std::string &dir() const { return dir_; }
    bool is_pipewire() const { return pipewire_; }

  private:
    bool start_pipewire();
    bool start_pulseaudio();
    std::string dir_;
    pid_t pid_ = -1;
    bool pipewire_ = false;
    std::string pipewire_pids_;
    // Made once the server answers, dropped when it stops (see server_probe.h).
    std::unique_ptr<ServerProbe> probe_;
};

} // namespace drel::test
