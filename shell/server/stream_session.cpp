#include "shell/server/stream_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "shell/http/stream_hub.h"
#include "shell/server/http_date.h"
#include "shell/server/send_watch.h"

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the hub's wake reaches on the stream's own thread: the wait to cut short, and the
// connection to reset when the stream fell behind (its write may be the thing waiting).
struct StreamWaker {
  asio::steady_timer timer;
  beast::tcp_stream& stream;
  StreamQueue* queue = nullptr;
  bool over = false;  // the loop has ended: nothing here may touch the stream
  bool gone = false;  // the client closed its end, or the connection failed
};

void onWake(StreamWaker& waker) {
  if (waker.over) return;
  waker.timer.cancel();
  if (waker.queue->behindWoken.load()) resetConnection(waker.stream);
}

// A client says nothing on its stream: a read ends only when it closes (or the connection
// fails), which frees the stream's place now rather than at the next comment's write.
asio::awaitable<void> watchForClose(std::shared_ptr<StreamWaker> waker) {
  char sink[512];
  for (;;) {
    auto [ec, n] = co_await waker->stream.socket().async_read_some(asio::buffer(sink), asTuple);
    if (waker->over) co_return;
    if (ec) {
      waker->gone = true;
      waker->timer.cancel();
      co_return;
    }
  }
}

std::string streamHead() {
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n"
      "Date: ";
  head += httpDate();
  // No length and no chunks: the body runs to the close, the stream's end anyway.
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

// Spread over a few seconds, so that a stopping process's clients do not all come back to
// the fleet in the same instant.
std::chrono::milliseconds lastRetry(const SessionLimits& limits) {
  static std::atomic<unsigned> spread{0};
  const auto step = spread.fetch_add(1, std::memory_order_relaxed) % 16;
  return limits.streamRetry + limits.streamRetry * step / 4;
}

}  // namespace

asio::awaitable<void> serveEventStream(beast::tcp_stream& stream, const ClientKey& client,
                                       const SessionLimits& limits, bool withBody,
                                       std::string_view lastEventId, std::size_t& bodySent) {
  bodySent = 0;
  const auto waker = std::make_shared<StreamWaker>(
      StreamWaker{asio::steady_timer(stream.get_executor()), stream});
  const auto executor = stream.get_executor();
  // Woken by its thread's walk of its streams, on this thread: one hand-off from a publisher
  // reaches every stream here.
  StreamMembership member(
      StreamLoop{&executor.context(),
                 [executor](std::chrono::milliseconds delay, std::function<void()> walk) {
                   if (delay.count() <= 0) {
                     asio::post(executor, std::move(walk));
                     return;
                   }
                   // Owned by its own wait: at most one per thread and batch window.
                   auto timer = std::make_shared<asio::steady_timer>(executor, delay);
                   timer->async_wait([timer, walk = std::move(walk)](boost::system::error_code) {
                     walk();
                   });
                 }},
      [weak = std::weak_ptr<StreamWaker>(waker)] {
        if (const auto w = weak.lock()) onWake(*w);
      });
  waker->queue = &member.queue();
  struct EndWaker {
    StreamWaker& w;
    ~EndWaker() { w.over = true; }
  } endWaker{*waker};

  const std::string head = streamHead();
  // Before the first event: the client's wait for when the connection drops.
  std::string text = withBody ? retryText(limits.streamRetry) : std::string();
  std::size_t events = 0;
  if (withBody && !lastEventId.empty() &&
      mayHaveMissed(parseEventId(lastEventId), member.joinedAt())) {
    // The id of where it joined: reconnecting after this, it has missed nothing before it.
    text += eventText("resync", eventIdText(member.joinedAt()), "{}");
    ++events;
  }
  std::size_t written = 0;
  auto ec = co_await writeWatched(stream, {asio::buffer(head), asio::buffer(text)},
                                  head.capacity() + text.capacity(), client, limits, written);
  if (ec) co_return;
  bodySent += text.size();
  countStreamEventsSent(events);
  if (!withBody) co_return;

  asio::co_spawn(executor, watchForClose(waker), asio::detached);
  auto quietUntil = std::chrono::steady_clock::now() + limits.streamHeartbeat;
  for (;;) {
    if (waker->gone) co_return;
    TakenEvents taken = takeEvents(member.queue());
    if (taken.overflowed) {
      resetConnection(stream);
      co_return;
    }
    text = std::move(taken.bytes);
    if (taken.ending) text += retryText(lastRetry(limits));
    const auto now = std::chrono::steady_clock::now();
    if (text.empty() && now >= quietUntil) text = commentText("");
    if (text.empty()) {
      waker->timer.expires_at(quietUntil);
      co_await waker->timer.async_wait(asTuple);
      continue;
    }
    ec = co_await writeWatched(stream, {asio::buffer(text), asio::const_buffer()},
                               text.capacity(), client, limits, written);
    if (ec) co_return;
    bodySent += text.size();
    countStreamEventsSent(taken.count);
    if (taken.ending) {
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      co_return;
    }
    quietUntil = std::chrono::steady_clock::now() + limits.streamHeartbeat;
    // What was published during the write waits for the thread's next walk, which is on its
    // way: taken now, it would make a write per event again under a storm.
    if (!member.queue().woken.load() && !waker->gone) {
      waker->timer.expires_at(quietUntil);
      co_await waker->timer.async_wait(asTuple);
    }
  }
}
