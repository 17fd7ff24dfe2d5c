// Where a capture's record streams sit, counted on the server rather than
// taken from the library.
#pragma once

#include "private_server.h"

#include <cstddef>
#include <string>

namespace drel::test {

// Waits until the server holds `want` record streams, each on the default
// sink's monitor (a sink named `sink`, when one is named), and has held them
// so, with no server change, for half a second (a session manager may still
// be working through changes); says how long that took, or fails the test
// with what the server holds. Polls through the server's probe, which adds
// no client while the session manager works (see server_probe.h). True when
// it settled.
bool expect_streams(PrivateServer &server, std::size_t want, const char *when,
                    const std::string &sink = {});

} // namespace drel::test
