// Whether a client that asked for a guest port is still there while its request waits.
#pragma once

namespace ondavel::net {

// InputEnded: the client sent its header and then ended its side. It may still be reading (a
// one-way client, `ondavel-connect HOST 22 </dev/null`) or it may have gone: nothing tells them apart.
enum class Presence { There, InputEnded, Gone };

// A connected TCP socket's client, without reading from it: a failed connection has gone.
Presence PresenceOf(int fd);

}  // namespace ondavel::net
