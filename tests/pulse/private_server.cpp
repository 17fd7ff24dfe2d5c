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
#include <thread>

namespace drel::test {

PrivateServer::PrivateServer() {
    char tmpl[] = "/tmp/drel-pulse-XXXXXX";
    if (const char *d = mkdtemp(tmpl)) {
        dir_ = d;
    }
}

PrivateServer::~PrivateServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

namespace {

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
    std::string server;
    while (std::fgets(line, sizeof line, out) != nullptr) {
        const std::string l(line);
        if (l.rfind("export PULSE_SERVER=", 0) == 0) {
            server = l.substr(20, l.find_last_not_of("\n") - 19);
        } else if (l.rfind("PIDS=", 0) == 0) {
            pipewire_pids_ = l.substr(5);
        }
    }
    if (pclose(out) != 0 || server.empty()) {
        return false;
    }
    setenv("PULSE_SERVER", server.c_str(), 1);
    unsetenv("PULSE_CLIENTCONFIG");
    pid_ = 1; // running; the script knows the processes
    return true;
}

bool PrivateServer::start() {
    const char *kind = std::getenv("DREL_TEST_SERVER");
    pipewire_ = kind != nullptr && std::string(kind) == "pipewire";
    if (pipewire_) {
        return start_pipewire();
    }
    const std::string script = std::string(DREL_SOURCE_DIR) + "/scripts/private-pulse";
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
    for (int i = 0; i < 500; ++i) {
        if (answers(socket_path)) {
            setenv("PULSE_SERVER", ("unix:" + socket_path).c_str(), 1);
            setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
            return true;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

void PrivateServer::stop() {
    if (pipewire_ && pid_ > 0) {
        std::system(
            (std::string(DREL_SOURCE_DIR) + "/scripts/private-pipewire stop " + dir_).c_str());
        pid_ = -1;
        return;
    }
    if (pid_ > 0) {
        if (!signal_and_reap(pid_, SIGTERM)) {
            signal_and_reap(pid_, SIGKILL);
        }
        pid_ = -1;
    }
}

void PrivateServer::kill_hard() {
    if (pipewire_ && pid_ > 0) {
        std::system(("kill -KILL " + pipewire_pids_ + " 2>/dev/null").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop();
        return;
    }
    if (pid_ > 0) {
        signal_and_reap(pid_, SIGKILL);
        pid_ = -1;
    }
}

int PrivateServer::pactl(const std::string &args) const {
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

bool PrivateServer::reload_pipelined(std::uint32_t module, const std::string &load_args,
                                     const std::string &sink) const {
    struct State {
        int pending = 0;
        bool ok = true;
    } state;
    pa_mainloop *loop = pa_mainloop_new();
    pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "drel-test-reload");
    bool ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ok && pa_context_get_state(context) != PA_CONTEXT_READY) {
        ok = PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
             pa_mainloop_iterate(loop, 1, nullptr) >= 0;
    }
    if (ok) {
        auto on_success = [](pa_context *, int success, void *user) {
            auto *st = static_cast<State *>(user);
            st->ok = st->ok && success != 0;
            --st->pending;
        };
        auto on_index = [](pa_context *, std::uint32_t index, void *user) {
            auto *st = static_cast<State *>(user);
            st->ok = st->ok && index != PA_INVALID_INDEX;
            --st->pending;
        };
        state.pending = 3;
        pa_operation_unref(pa_context_unload_module(context, module, on_success, &state));
        pa_operation_unref(pa_context_load_module(context, "module-null-sink", load_args.c_str(),
                                                  on_index, &state));
        pa_operation_unref(pa_context_set_default_sink(context, sink.c_str(), on_success, &state));
        while (state.pending > 0 && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
               pa_mainloop_iterate(loop, 1, nullptr) >= 0) {
        }
        ok = state.pending == 0 && state.ok;
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return ok;
}

} // namespace drel::test
