/*
 * Runs a throwaway audio server in a temporary folder and points this process's environment at it.
 * start() picks the kind, and the start path for that kind sets PULSE_SERVER before the probe
 * connects. From then on pid_ says whether a server is up and pipewire_ decides how it is
 * signalled: a forked child by its PID, or a group of processes through a script and a PID list.
 * stop() and kill_hard() drop the probe before touching the server, and a stopped object can be
 * started again in the same folder.
 */
#include "private_server.h"

#include <pulse/pulseaudio.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>

namespace drel::test {

PrivateServer::PrivateServer() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array. If it fails,
    // dir_ stays empty.
    char tmpl[] = "/tmp/drel-pulse-XXXXXX";
    if (const char *d = mkdtemp(tmpl)) {
        dir_ = d;
    }
}

PrivateServer::~PrivateServer() {
    stop();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

namespace {

// A successful connect means something is listening on the socket; the connection is closed at
// once and no protocol is spoken.
bool answers(const std::string &socket_path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Signals the server and reaps it; false if it is still there after 2 s.
bool signal_and_reap(pid_t pid, int sig) {
    // waitpid only sees our own children, so this suits the forked server and not the PipeWire
    // processes. The wait is 200 rounds of 10 ms.
    kill(pid, sig);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

bool PrivateServer::start_pipewire() {
    const std::string cmd =
        std::string(DREL_SOURCE_DIR) + "/scripts/private-pipewire start " + dir_ + " 2>&1";
    FILE *out = popen(cmd.c_str(), "r");
    if (out == nullptr) {
        return false;
    }
    char line[512];
    std::string server, said;
    while (std::fgets(line, sizeof line, out) != nullptr) {
        const std::string l(line);
        said += l;
        if (l.rfind("export PULSE_SERVER=", 0) == 0) {
            // The prefix is 20 characters long, so a value ending at index L has L - 19 of them.
            // In "export PULSE_SERVER=unix:/a" the last index is 26, which gives the 7 characters
            // of "unix:/a"; with no value the count is 0 and the start fails below.
            server = l.substr(20, l.find_last_not_of("\n") - 19);
        } else if (l.rfind("PIDS=", 0) == 0) {
            pipewire_pids_ = l.substr(5);
        }
    }
    if (pclose(out) != 0 || server.empty()) {
        // The script says why (its servers' last log lines): worth keeping.
        std::fprintf(stderr, "private PipeWire did not start:\n%s", said.c_str());
        return false;
    }
    setenv("PULSE_SERVER", server.c_str(), 1);
    // An earlier PulseAudio start in this process may have left its own client.conf set here.
    unsetenv("PULSE_CLIENTCONFIG");
    // Only a marker that passes the pid_ > 0 checks. It must never reach kill() or waitpid(),
    // which is why the other methods test pipewire_ first.
    pid_ = 1; // running; the script knows the processes
    return true;
}

bool PrivateServer::start() {
    const char *kind = std::getenv("DREL_TEST_SERVER");
    pipewire_ = kind != nullptr && std::string(kind) == "pipewire";
    const bool up = pipewire_ ? start_pipewire() : start_pulseaudio();
    if (!up) {
        return false;
    }
    probe_ = std::make_unique<ServerProbe>();
    if (!probe_->connect()) {
        std::fprintf(stderr, "the test's own connection to the private server failed\n");
        stop();
        return false;
    }
    return true;
}

bool PrivateServer::start_pulseaudio() {
    const std::string script = std::string(DREL_SOURCE_DIR) + "/scripts/private-pulse";
    // Linux ties the death signal set below to the thread that forks, so the server is also killed
    // when that thread ends: call start() from one that outlives it.
    const pid_t pid = fork();
    if (pid == 0) {
        // The server is our child and dies with us, even if the test aborts.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(script.c_str(), script.c_str(), "run", dir_.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        return false;
    }
    pid_ = pid;
    const std::string socket_path = dir_ + "/native";
    // Up to 500 tries 10 ms apart, about 5 s plus the time the checks take.
    for (int i = 0; i < 500; ++i) {
        if (answers(socket_path)) {
            setenv("PULSE_SERVER", ("unix:" + socket_path).c_str(), 1);
            setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
            return true;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            // waitpid has reaped the child, so its number may be reused; forgetting it keeps
            // stop() from signalling a stranger.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

void PrivateServer::stop() {
    probe_.reset();
    if (pipewire_ && pid_ > 0) {
        std::system(
            (std::string(DREL_SOURCE_DIR) + "/scripts/private-pipewire stop " + dir_).c_str());
        pid_ = -1;
        return;
    }
    if (pid_ > 0) {
        // A frozen server leaves SIGTERM pending until it is continued, so it runs out the 2 s
        // here and then goes by SIGKILL, which works on stopped processes too.
        if (!signal_and_reap(pid_, SIGTERM)) {
            signal_and_reap(pid_, SIGKILL);
        }
        pid_ = -1;
    }
}

void PrivateServer::kill_hard() {
    probe_.reset();
    if (pipewire_ && pid_ > 0) {
        std::system(("kill -KILL " + pipewire_pids_ + " 2>/dev/null").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // pid_ is still 1 here, so stop() runs the script's own stop step and then marks the
        // server as down.
        stop();
        return;
    }
    if (pid_ > 0) {
        signal_and_reap(pid_, SIGKILL);
        pid_ = -1;
    }
}

int PrivateServer::pactl(const std::string &args) const {
    // The shell parses args, so special characters need quoting. The result is a wait status,
    // where an exit code of 1 reads as 256: compare it with 0 only.
    return std::system(("pactl " + args + " >/dev/null 2>&1").c_str());
}

std::string PrivateServer::pactl_output(const std::string &args) const {
    std::string out;
    if (FILE *p = popen(("pactl " + args + " 2>/dev/null").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        pclose(p);
    }
    return out;
}

void PrivateServer::freeze() {
    if (pipewire_) {
        std::system(("kill -STOP " + pipewire_pids_ + " 2>/dev/null").c_str());
    } else if (pid_ > 0) {
        kill(pid_, SIGSTOP);
    }
}

void PrivateServer::thaw() {
    if (pipewire_) {
        std::system(("kill -CONT " + pipewire_pids_ + " 2>/dev/null").c_str());
    } else if (pid_ > 0) {
        kill(pid_, SIGCONT);
    }
}

std::optional<std::vector<std::uint32_t>> PrivateServer::source_outputs() {
    // Without a probe, before start() or after a stop, the result is the same as for a server that
    // did not answer.
    return probe_ ? probe_->source_outputs() : std::nullopt;
}

std::optional<ServerProbe::DefaultSink> PrivateServer::default_sink() {
    return probe_ ? probe_->default_sink() : std::nullopt;
}

std::string PrivateServer::gone() {
    std::string names;
    if (pipewire_ && pid_ > 0) {
        // In the order the script started them; not our children, so a dead
        // one is reaped by init and no longer answers.
        static const char *const kNames[] = {"dbus-daemon", "pipewire", "wireplumber",
                                             "pipewire-pulse", "pw-metadata"};
        std::istringstream pids(pipewire_pids_);
        long pid = 0;
        // i pairs each PID with its name by position; PIDs beyond the list get a general label.
        for (std::size_t i = 0; pids >> pid; ++i) {
            if (kill(static_cast<pid_t>(pid), 0) != 0) {
                names += std::string(names.empty() ? "" : ", ") +
                         (i < std::size(kNames) ? kNames[i] : "a server process") + " (" +
                         std::to_string(pid) + ")";
            }
        }
    } else if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
        names = "pulseaudio (" + std::to_string(pid_) + ")";
        // That waitpid reaped the server, so a second call reports it as not started.
        pid_ = -1;
    } else if (pid_ <= 0) {
        names = "the server (not started)";
    }
    return names;
}

std::string PrivateServer::state() const {
    // In full while there are few; a pile of them is told by the short list.
    std::string outputs = pactl_output("list source-outputs");
    if (outputs.size() > 12000) {
        outputs = pactl_output("list short source-outputs");
    }
    std::string text = "default sink: " + pactl_output("get-default-sink") + "sources:\n" +
                       pactl_output("list short sources") + "source-outputs:\n" + outputs;
    if (pipewire_) {
        // Put before the command, the assignment holds for that one command and leaves the test's
        // environment alone.
        const std::string env = "PIPEWIRE_RUNTIME_DIR=" + dir_ + "/runtime ";
        for (const char *cmd : {"pw-metadata 0", "pw-link -l"}) {
            text += std::string(cmd) + ":\n";
            if (FILE *p = popen((env + cmd + " 2>&1").c_str(), "r")) {
                char buf[256];
                while (std::fgets(buf, sizeof buf, p) != nullptr) {
                    text += buf;
                }
                pclose(p);
            }
        }
    }
    return text;
}

bool PrivateServer::set_defaults_pipelined(const std::vector<std::string> &sinks) const {
    return probe_ && probe_->set_defaults_pipelined(sinks);
}

bool PrivateServer::reload_pipelined(std::uint32_t module, const std::string &load_args,
                                     const std::string &sink) const {
    return probe_ && probe_->reload_pipelined(module, load_args, sink);
}

} // namespace drel::test
