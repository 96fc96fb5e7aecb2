#include "shell/server/send_watch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>

#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the kernel still holds of what was written to the socket: sent and not yet
// acknowledged, or not sent yet. The rest the client has taken.
std::size_t heldByKernel(int fd) {
  int bytes = 0;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

// Watches an answer its client is slow to take: the client must take at least the quota of
// the window (or all that is left) in every window, counted in bytes it acknowledged, not in
// bytes the kernel accepted; past that, or when the budget needs the room back, the
// connection is closed, which ends the pending write.
struct SendWatch {
  beast::tcp_stream& stream;
  const SessionLimits& limits;
  std::size_t total = 0;    // the answer's bytes
  std::size_t written = 0;  // of them, accepted by the kernel
  bool done = false;        // the write is over: nothing here may touch the stream
  bool cut = false;
};

std::size_t takenSoFar(const SendWatch& watch) {
  const std::size_t kernel = heldByKernel(watch.stream.socket().native_handle());
  return watch.written > kernel ? watch.written - kernel : 0;
}

void cutOff(SendWatch& watch) {
  if (watch.done) return;
  watch.cut = true;
  resetConnection(watch.stream);
}

asio::awaitable<void> watchSend(std::shared_ptr<SendWatch> watch, StalledAnswer& stalled) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto quota = static_cast<std::size_t>(watch->limits.minSendRate) *
                     static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  watch->limits.sendWindow).count()) / 1000;
  // Often enough to see a window's end within a small part of it.
  const auto every = std::clamp<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(watch->limits.sendWindow) / 8, 10ms,
      1s);
  auto windowStart = std::chrono::steady_clock::now();
  std::size_t takenAtStart = takenSoFar(*watch);
  std::size_t takenBefore = takenAtStart;
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(asTuple);
    if (watch->done) co_return;
    const std::size_t taken = takenSoFar(*watch);
    const auto now = std::chrono::steady_clock::now();
    if (taken > takenBefore) stalled.progressed();
    takenBefore = taken;
    if (taken - takenAtStart >= std::min(quota, watch->total - takenAtStart)) {
      windowStart = now;
      takenAtStart = taken;
    } else if (now - windowStart >= watch->limits.sendWindow) {
      cutOff(*watch);
      co_return;
    }
  }
}

}  // namespace

void resetConnection(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream.socket().close(ignored);
}

asio::awaitable<beast::error_code> writeWatched(beast::tcp_stream& stream,
                                                std::array<asio::const_buffer, 2> buffers,
                                                std::size_t heldBytes, const ClientKey& client,
                                                const SessionLimits& limits,
                                                std::size_t& written) {
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  const std::size_t total = beast::buffer_bytes(rest);
  stream.expires_never();
  auto& socket = stream.socket();
  auto [wec, n] = co_await socket.async_write_some(rest, asTuple);
  written = n;
  if (wec || n == total) co_return wec;
  rest.consume(n);
  const auto watch = std::make_shared<SendWatch>(SendWatch{stream, limits, total, n});
  const HeldAnswer kernel(kKernelBytesPerConnection);
  StalledAnswer stalled(client, heldBytes + kKernelBytesPerConnection, socket.get_executor(),
                        [watch] { cutOff(*watch); });
  // The watch ends with this write, however it ends.
  struct EndWatch {
    SendWatch& w;
    ~EndWatch() { w.done = true; }
  } endWatch{*watch};
  asio::co_spawn(socket.get_executor(), watchSend(watch, stalled), asio::detached);
  while (watch->written < total) {
    auto [e, k] = co_await socket.async_write_some(rest, asTuple);
    if (e) {
      written = watch->written;
      co_return watch->cut ? beast::error::timeout : e;
    }
    rest.consume(k);
    watch->written += k;
  }
  written = total;
  co_return beast::error_code{};
}
