// Whether the far end of a connection is still there, asked of its socket without waiting.
#pragma once

// True when the peer has closed the connection, or only its sending side, or the connection
// has failed (reset); false while it is open, and for a descriptor that is no socket.
[[nodiscard]] bool peerHasGone(int fd);
