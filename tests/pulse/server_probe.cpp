/*
 * Makes libpulse's callback interface blocking by running its main loop on the caller's thread.
 * After connect() succeeds, a query sends a request whose callback writes into a struct on the
 * caller's stack, then turns the loop until that struct's flag is set, the connection drops or the
 * deadline passes. Callbacks run while iterate() dispatches, so the flags and the change counter
 * need no lock as long as one thread uses the probe. A request still running at the end is
 * cancelled before its struct goes out of scope.
 */
#include "server_probe.h"

#include <chrono>

namespace drel::test {

namespace {

// Limits one wait, not a whole method: connect() waits twice, and killing four streams waits up to
// five times, once for the list and once per stream.
constexpr auto kAnswerTimeout = std::chrono::seconds(3);

} // namespace

ServerProbe::ServerProbe() : loop_(pa_mainloop_new()) {}

ServerProbe::~ServerProbe() {
    // The context works through the loop's API, so it has to go before the loop is freed.
    disconnect();
    pa_mainloop_free(loop_);
}

void ServerProbe::disconnect() {
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
}

bool ServerProbe::connected() const {
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool ServerProbe::connect() {
    // A context cannot be connected a second time, so each attempt starts with a new one.
    disconnect();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "drel-test-probe");
    // PA_CONTEXT_NOAUTOSPAWN makes a missing server an error; without it libpulse could start a
    // daemon of its own and the test would question that one.
    if (context_ == nullptr ||
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        disconnect();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        // A failed or terminated context never becomes ready, so this gives up at once instead of
        // sitting out the deadline.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
            std::chrono::steady_clock::now() > deadline) {
            disconnect();
            return false;
        }
        iterate();
    }
    // Installed before the subscription is requested, so that no event can arrive without a
    // handler to count it.
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context *, pa_subscription_event_type_t, std::uint32_t, void *user) {
            ++static_cast<ServerProbe *>(user)->server_changes_;
        },
        this);
    bool subscribed = false;
    const bool answered = ask(
        pa_context_subscribe(
            context_, PA_SUBSCRIPTION_MASK_SERVER,
            [](pa_context *, int, void *user) { *static_cast<bool *>(user) = true; }, &subscribed),
        subscribed);
    if (!answered) {
        disconnect();
    }
    return answered;
}

void ServerProbe::iterate() {
    // At most 10 ms asleep, so that a deadline is seen.
    if (pa_mainloop_prepare(loop_, 10'000) >= 0 && pa_mainloop_poll(loop_) >= 0) {
        pa_mainloop_dispatch(loop_);
    }
}

void ServerProbe::finish(pa_operation *op) {
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        pa_operation_cancel(op); // no callback into a caller's answer that is gone
    }
    pa_operation_unref(op);
}

// `done` must be the flag that the callback of `op` sets. The operation is released on success and
// on timeout alike, so callers must not touch it afterwards.
bool ServerProbe::ask(pa_operation *op, const bool &done) {
    if (op == nullptr) {
        return false;
    }
    const bool ok = wait_for(done);
    finish(op);
    return ok;
}

// `done` is a reference because a callback changes it during iterate(); a copy would stay false
// until the deadline. It is tested before the connection, so an answer that has already arrived
// still counts if the server then goes away.
bool ServerProbe::wait_for(const bool &done) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    while (!done) {
        if (!connected() || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        iterate();
    }
    return true;
}

std::optional<std::vector<std::uint32_t>> ServerProbe::source_outputs() {
    struct Answer {
        bool done = false;
        std::vector<std::uint32_t> sources;
    } answer;
    if (!connected()) {
        return std::nullopt;
    }
    pa_operation *op = pa_context_get_source_output_info_list(
        context_,
        [](pa_context *, const pa_source_output_info *info, int eol, void *user) {
            auto *a = static_cast<Answer *>(user);
            // The callback runs once per stream with eol at 0, then once more with eol non-zero
            // and no info. Two streams on source 3 give {3, 3}, while no streams give an empty
            // vector, which differs from nullopt.
            if (eol != 0) {
                a->done = true;
            } else if (info != nullptr) {
                a->sources.push_back(info->source);
            }
        },
        &answer);
    if (!ask(op, answer.done)) {
        return std::nullopt;
    }
    return answer.sources;
}

std::optional<unsigned> ServerProbe::kill_source_outputs() {
    struct Answer {
        bool done = false;
        std::vector<std::uint32_t> outputs;
    } listed;
    if (!connected()) {
        return std::nullopt;
    }
    pa_operation *op = pa_context_get_source_output_info_list(
        context_,
        [](pa_context *, const pa_source_output_info *info, int eol, void *user) {
            auto *a = static_cast<Answer *>(user);
            if (eol != 0) {
                a->done = true;
            } else if (info != nullptr) {
                // Only the index is kept, because `info` is valid just during the callback. The
                // kills start once the list is complete.
                a->outputs.push_back(info->index);
            }
        },
        &listed);
    if (!ask(op, listed.done)) {
        return std::nullopt;
    }
    unsigned killed = 0;
    for (const std::uint32_t index : listed.outputs) {
        struct Killed {
            bool done = false;
            bool ok = false;
        } answer;
        op = pa_context_kill_source_output(
            context_, index,
            [](pa_context *, int success, void *user) {
                auto *a = static_cast<Killed *>(user);
                a->ok = success != 0;
                a->done = true;
            },
            &answer);
        // One missing answer discards the count, although streams killed earlier in the loop stay
        // ended.
        if (!ask(op, answer.done)) {
            return std::nullopt;
        }
        // A stream that ended by itself after the listing is refused by the server and not
        // counted: three listed with one already gone gives 2.
        killed += answer.ok ? 1 : 0;
    }
    return killed;
}

std::optional<ServerProbe::DefaultSink> ServerProbe::default_sink() {
    struct Answer {
        bool done = false;
        bool found = false;
        DefaultSink sink;
    } answer;
    if (!connected()) {
        return std::nullopt;
    }
    // "@DEFAULT_SINK@" resolves name and monitor in one step.
    pa_operation *op = pa_context_get_sink_info_by_name(
        context_, "@DEFAULT_SINK@",
        [](pa_context *, const pa_sink_info *info, int eol, void *user) {
            auto *a = static_cast<Answer *>(user);
            if (eol != 0) {
                a->done = true;
            } else if (info != nullptr) {
                a->found = true;
                a->sink.name = info->name;
                a->sink.monitor = info->monitor_source;
            }
        },
        &answer);
    if (!ask(op, answer.done)) {
        return std::nullopt;
    }
    // No default sink (none loaded) is an answer too.
    return answer.found ? answer.sink : DefaultSink{};
}

// Must outlive its operations, since their callbacks hold a pointer to it; wait_all() sees to that
// by finishing each one.
struct ServerProbe::Pipelined {
    std::vector<pa_operation *> ops;
    int pending = 0;
    bool done = false;
    bool ok = true;

    void answered(bool success) {
        ok = ok && success;
        // True only for the last answer: with three requests `pending` goes 2, 1, 0. It cannot
        // reach zero early, because the loop does not turn until all requests have been added.
        done = --pending == 0;
    }
    static void on_success(pa_context *, int success, void *user) {
        static_cast<Pipelined *>(user)->answered(success != 0);
    }
    static void on_index(pa_context *, std::uint32_t index, void *user) {
        static_cast<Pipelined *>(user)->answered(index != PA_INVALID_INDEX);
    }
    void add(pa_operation *op) {
        // A request that could not be sent spoils the result but is not counted as pending, as no
        // callback would ever bring the count down.
        ok = ok && op != nullptr;
        if (op != nullptr) {
            ops.push_back(op);
            ++pending;
        }
    }
};

bool ServerProbe::wait_all(Pipelined &requests) {
    // With nothing pending no callback would set `done`, so waiting would only time out. An empty
    // list of sinks therefore succeeds at once.
    const bool answered = requests.pending == 0 || wait_for(requests.done);
    for (pa_operation *op : requests.ops) {
        finish(op); // none answers into `requests` once it is gone
    }
    return answered && requests.ok;
}

bool ServerProbe::set_defaults_pipelined(const std::vector<std::string> &sinks) {
    if (!connected()) {
        return false;
    }
    Pipelined requests;
    for (const auto &sink : sinks) {
        requests.add(
            pa_context_set_default_sink(context_, sink.c_str(), &Pipelined::on_success, &requests));
    }
    return wait_all(requests);
}

bool ServerProbe::reload_pipelined(std::uint32_t module, const std::string &load_args,
                                   const std::string &sink) {
    if (!connected()) {
        return false;
    }
    Pipelined requests;
    // The order matters: a sink that the load creates can become the default only after the load.
    requests.add(pa_context_unload_module(context_, module, &Pipelined::on_success, &requests));
    requests.add(pa_context_load_module(context_, "module-null-sink", load_args.c_str(),
                                        &Pipelined::on_index, &requests));
    requests.add(
        pa_context_set_default_sink(context_, sink.c_str(), &Pipelined::on_success, &requests));
    return wait_all(requests);
}

} // namespace drel::test
