/*
 * Drives many keep-alive connections as coroutines on one io_context run by a few threads. Each
 * client connects, optionally waits for the others, then sends its requests one at a time and
 * passes each reply to the caller's check. The clients share atomic counters and a short list of
 * failure messages, which runLoad copies into the result once all the threads have finished. A
 * transport error ends its own client only, while a refused answer is counted and the client
 * carries on.
 */
#include "tests/support/load_client.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/http_client_beast.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Makes each awaited operation return its error code as a value, so a failed connect or read is
// handled in place and not thrown.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Holds references to runLoad's arguments, which is enough because runLoad doesn't return before
// the last client has ended.
struct Shared {
  Shared(const LoadOptions& o, const std::function<std::string(int, int)>& n,
         const std::function<std::string(const std::string&, const HttpReply&)>& c)
      : options(o), next(n), check(c) {}

  const LoadOptions& options;
  const std::function<std::string(int, int)>& next;
  const std::function<std::string(const std::string&, const HttpReply&)>& check;
  std::atomic<std::int64_t> connected{0};
  std::atomic<std::int64_t> gaveUp{0};  // connections that failed before sending
  std::atomic<std::int64_t> finished{0};  // connections done with their requests
  std::atomic<std::int64_t> sent{0};
  std::atomic<std::int64_t> answered{0};
  std::atomic<std::int64_t> failures{0};
  std::mutex mutex;
  std::vector<std::string> firstFailures;

  void fail(std::string what) {
    ++failures;
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first ten messages are kept; the counter above still counts the rest.
    if (firstFailures.size() < 10) firstFailures.push_back(std::move(what));
  }
};

// Not inlined: GCC 12 then pairs Asio's frame allocator with the wrong delete and warns.
[[gnu::noinline]] asio::awaitable<void> client(int id, Shared& s) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(s.options.port));
  stream.expires_after(30s);
  auto [cec] = co_await stream.async_connect(server, tuple);
  if (cec) {
    ++s.gaveUp;
    s.fail("connect: " + cec.message());
    co_return;
  }
  ++s.connected;
  // Counted on every way out, so the others' wait below ends even when this one fails.
  struct Finished {
    Shared& s;
    ~Finished() { ++s.finished; }
  };
  // Optional so that it can be reset early, before the final wait; a reset one doesn't count again
  // at the end.
  std::optional<Finished> finished(std::in_place, s);
  asio::steady_timer wait(co_await asio::this_coro::executor);
  // Polls every 5 ms until count() reaches the number of connections, and gives up after 60
  // seconds so that a stuck client can't hold the others forever.
  const auto together = [&](auto count) -> asio::awaitable<void> {
    const auto deadline = Clock::now() + 60s;
    while (count() < s.options.connections && Clock::now() < deadline) {
      wait.expires_after(5ms);
      co_await wait.async_wait(tuple);
    }
  };
  if (s.options.allConnectedFirst) {
    // Failed connects count too: with 1000 connections of which 3 fail, 997 + 3 ends the wait.
    // Without them the rest would sit out the full minute.
    co_await together([&] { return s.connected + s.gaveUp; });
  }
  // Kept across requests, since a read may leave bytes in it that belong to the next reply.
  beast::flat_buffer buffer;
  for (int i = 0;; ++i) {
    // With a count of 3, i = 0, 1 and 2 send and i = 3 stops. With a negative count the i > 0 test
    // lets the first request go out even when until has passed.
    if (s.options.requestsPerConnection >= 0 ? i >= s.options.requestsPerConnection
                                             : i > 0 && Clock::now() >= s.options.until) {
      break;
    }
    const std::string target = s.next(id, i);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost");
    req.keep_alive(true);
    // One deadline covers both the write and the read of this request.
    stream.expires_after(60s);
    // Counted before the write, so sent minus answered is the number of requests that got no
    // complete reply.
    ++s.sent;
    auto [wec, wn] = co_await http::async_write(stream, req, tuple);
    if (wec) {
      s.fail("write " + target + ": " + wec.message());
      co_return;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(kReplyBodyLimit);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, tuple);
    if (rec) {
      s.fail("read " + target + ": " + rec.message());
      co_return;
    }
    ++s.answered;
    std::string wrong = s.check(target, toHttpReply(parser.get()));
    if (!wrong.empty()) s.fail(target + ": " + wrong);
  }
  if (s.options.allConnectedFirst) {
    // ...and every connection stays open until all are done.
    finished.reset();
    co_await together([&] { return s.finished + s.gaveUp; });
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

LoadResult runLoad(const LoadOptions& options, const std::function<std::string(int, int)>& next,
                   const std::function<std::string(const std::string&, const HttpReply&)>& check) {
  Shared shared{options, next, check};
  asio::io_context ctx(options.threads);
  for (int i = 0; i < options.connections; ++i) {
    // A strand each: a connection's timer and socket never run at the same time.
    asio::co_spawn(asio::make_strand(ctx), client(i, shared), [&shared](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        shared.fail(std::string("client: ") + ex.what());
      }
    });
  }
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs the context as well: 4 threads means 3 started
  // here.
  for (int i = 1; i < options.threads; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  ctx.run();
  for (auto& t : threads) t.join();

  LoadResult result;
  result.connected = shared.connected;
  result.sent = shared.sent;
  result.answered = shared.answered;
  result.failures = shared.failures;
  // Needs no lock, as the joined threads can't touch the list any more.
  result.firstFailures = std::move(shared.firstFailures);
  return result;
}
