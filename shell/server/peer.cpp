#include "shell/server/peer.h"

#include <poll.h>

bool peerHasGone(int fd) {
  if (fd < 0) return false;
  // POLLRDHUP is the peer's FIN even with our unread request still before it; POLLHUP and
  // POLLERR (a reset) come whether asked for or not.
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
