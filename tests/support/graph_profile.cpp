#include "graph_profile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

extern char **environ;

namespace drel::test {

namespace {

constexpr std::size_t kDriverColumns = 4;
constexpr std::size_t kSlotColumns = 8;
constexpr std::size_t kStatus = 6;        // within a slot
constexpr int kTriggered = 1, kAwake = 2; // the node had not finished
constexpr std::uint64_t kSettleCycles = 2;
constexpr std::uint64_t kSameRunQuanta = 2;

} // namespace

std::vector<Glitch> read_glitches(std::istream &log, int rate) {
    std::vector<Glitch> runs;
    std::string line;
    std::vector<std::string> nodes, had_nodes; // ids of the slots in use
    std::uint64_t position = 0;                // samples, at the start of this cycle
    std::uint64_t settling = 0;                // cycles left not to count after a join or leave
    bool first = true;
    while (std::getline(log, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) {
            f.push_back(x);
        }
        if (f.size() < kDriverColumns) {
            continue;
        }
        const double period = std::atof(f[0].c_str()), expected = std::atof(f[3].c_str());
        const auto quantum = static_cast<std::uint64_t>(std::llround(expected * rate / 1e6));
        bool glitched = expected > 0 && period < expected / 2;
        nodes.clear();
        for (std::size_t b = kDriverColumns; b + kSlotColumns <= f.size(); b += kSlotColumns) {
            const bool used = f[b].find_first_of("0123456789") != std::string::npos;
            if (used) {
                nodes.push_back(f[b]);
            }
            const int status = used ? std::atoi(f[b + kStatus].c_str()) : 0;
            glitched = glitched || status == kTriggered || status == kAwake;
        }
        if (first || nodes != had_nodes) {
            settling = kSettleCycles + 1;
        }
        had_nodes = nodes;
        if (settling > 0) {
            --settling;
            glitched = false;
        }
        if (glitched) {
            if (!runs.empty() &&
                runs.back().first + (runs.back().cycles - 1 + kSameRunQuanta) * quantum >=
                    position) {
                ++runs.back().cycles;
            } else {
                runs.push_back({position, 1, quantum});
            }
        }
        first = false;
        position += quantum;
    }
    return runs;
}

bool GraphProfiler::start(const std::string &dir, const std::string &runtime) {
    end();
    dir_ = dir;
    std::error_code e;
    std::filesystem::create_directories(dir_, e);
    // Everything the child needs is made before the fork: a threaded
    // process's child may only make async-signal-safe calls.
    std::vector<std::string> vars;
    for (char **v = environ; *v != nullptr; ++v) {
        if (runtime.empty() || std::string(*v).rfind("PIPEWIRE_RUNTIME_DIR=", 0) != 0) {
            vars.emplace_back(*v);
        }
    }
    if (!runtime.empty()) {
        vars.push_back("PIPEWIRE_RUNTIME_DIR=" + runtime);
    }
    std::vector<char *> envp;
    for (std::string &v : vars) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    const std::string out = dir_ + "/profiler.out";
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // SIGINT ends it, and so does a test that dies, whatever the
        // test's own launcher did with the signal.
        signal(SIGINT, SIG_DFL);
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGINT);
        if (getppid() != parent) {
            _exit(126); // the test died before the line above
        }
        // It writes plot scripts beside its log, and says when it has
        // attached: line by line, so that attached() sees it.
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir_.c_str()) == 0 && fd >= 0 && dup2(fd, 1) >= 0 && dup2(fd, 2) >= 0) {
            char *argv[] = {const_cast<char *>("stdbuf"),      const_cast<char *>("-oL"),
                            const_cast<char *>("pw-profiler"), const_cast<char *>("-o"),
                            const_cast<char *>("profile.log"), nullptr};
            execvpe("stdbuf", argv, envp.data());
        }
        _exit(127);
    }
    return pid_ > 0;
}

bool GraphProfiler::attached() const {
    return said().find("Attaching to Profiler") != std::string::npos;
}

std::string GraphProfiler::said() const {
    std::ifstream out(dir_ + "/profiler.out");
    return std::string(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
}

bool GraphProfiler::running() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
    }
    return pid_ > 0;
}

void GraphProfiler::end() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGINT); // it writes out its log and quits
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::vector<Glitch> GraphProfiler::glitches(int rate) {
    if (running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        end();
    }
    std::ifstream log(dir_ + "/profile.log");
    return read_glitches(log, rate);
}

} // namespace drel::test
