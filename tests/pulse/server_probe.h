// One libpulse connection of the test's own, kept open from the server's
// start, through which checks that poll the server ask what it holds.
//
// Why not a new pactl each time: on PipeWire 0.3.65 every new client binds
// the "default" metadata, and until WirePlumber has answered the daemon's
// ping for that bind, the daemon forwards the metadata's changes to that
// client alone: every client already connected misses them for good (and
// all later ones too, if the new client leaves before the answer). A pactl
// every 50 ms while WirePlumber worked through a thousand default-sink flips
// made the capture's connection, like any connected client (`pactl
// subscribe`, `pw-metadata -m`), miss the last change in about one run in
// four, while a new pactl named it: the test measured its own polling. A
// connection that stays adds no binds.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drel::test {

class ServerProbe {
  public:
    ServerProbe();
    ~ServerProbe();
    ServerProbe(const ServerProbe &) = delete;
    ServerProbe &operator=(const ServerProbe &) = delete;

    // Connects to the server the environment names; false if it does not
    // answer within a few seconds.
    bool connect();
    bool connected() const;

    // The source each record stream sits on; nothing when the server did not
    // answer.
    std::optional<std::vector<std::uint32_t>> source_outputs();
    // Ends every record stream, as the server does when it takes one away;
    // how many it ended, nothing when it did not answer.
    std::optional<unsigned> kill_source_outputs();
    // The default sink's name and its monitor's index, as this connection
    // knows them; nothing when the server did not answer.
    struct DefaultSink {
        std::string name;
        std::uint32_t monitor = PA_INVALID_INDEX;
    };
    std::optional<DefaultSink> default_sink();
    // Requests sent together without waiting between them, as a settings
    // panel or a device that vanishes and comes back looks to clients; true
    // once the server took every one. Through this connection too: a client
    // made for them would be one more bind of the metadata (see above).
    // Sets each sink the default in turn.
    bool set_defaults_pipelined(const std::vector<std::string> &sinks);
    // Unloads a module, loads module-null-sink with these arguments and makes
    // `sink` the default.
    bool reload_pipelined(std::uint32_t module, const std::string &load_args,
                          const std::string &sink);
    // How many server changes (a new default sink among them) this
    // connection has been told of since it connected, up to its last answer.
    std::uint64_t server_changes() const { return server_changes_; }

  private:
    // Runs the main loop until `done` or a deadline; false on a timeout or a
    // lost connection.
    bool wait_for(const bool &done);
    // Waits for the answer `op` gives through `done`, then lets go of it;
    // false when there was no request or no answer in time.
    bool ask(pa_operation *op, const bool &done);
    // Requests sent together, answered through one count.
    struct Pipelined;
    bool wait_all(Pipelined &requests);
    void iterate();
    static void finish(pa_operation *op);
    void disconnect();

    pa_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    std::uint64_t server_changes_ = 0;
};

} // namespace drel::test
