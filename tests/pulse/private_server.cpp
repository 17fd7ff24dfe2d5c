#include "private_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

bool PrivateServer::start() {
    // The script exits once the server answers; as subreaper this process
    // inherits the server and can reap it after stopping it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string cmd = std::string(DREL_SOURCE_DIR) + "/scripts/private-pulse start " + dir_;
    FILE *out = popen(cmd.c_str(), "r");
    if (out == nullptr) {
        return false;
    }
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        int pid = 0;
        if (std::sscanf(line, "PID=%d", &pid) == 1) {
            pid_ = pid;
        }
    }
    if (pclose(out) != 0 || pid_ <= 0) {
        return false;
    }
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    return true;
}

namespace {
void signal_and_wait(pid_t pid, int sig) {
    kill(pid, sig);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid || kill(pid, 0) != 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
} // namespace

void PrivateServer::stop() {
    if (pid_ > 0) {
        signal_and_wait(pid_, SIGTERM);
        if (kill(pid_, 0) == 0) {
            signal_and_wait(pid_, SIGKILL);
        }
        pid_ = -1;
    }
}

void PrivateServer::kill_hard() {
    if (pid_ > 0) {
        signal_and_wait(pid_, SIGKILL);
        pid_ = -1;
    }
}

int PrivateServer::pactl(const std::string &args) const {
    return std::system(("pactl " + args + " >/dev/null 2>&1").c_str());
}

} // namespace drel::test
