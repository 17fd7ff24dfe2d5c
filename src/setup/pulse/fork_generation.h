// Which process a connection belongs to, across fork().
//
// A fork child inherits the parent's captures as copies of memory only: the
// connection threads did not come along, the sockets are the parent's, and
// libpulse refuses every new context in a child once the parent used it. So
// a child must neither wait on an inherited connection (no thread would ever
// answer) nor touch it (its socket is shared with the parent's live one), and
// cannot connect anew.
#pragma once

#include <cstdint>

namespace drel::pulse {

// How many forks lie between the process that first connected and this one:
// 0 in that process (and in any process before its first connection). The
// first call arranges the counting; later forks count from then on.
std::uint64_t fork_generation();

} // namespace drel::pulse
