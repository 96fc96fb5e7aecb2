#include "shell/server/dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

#include "shell/server/answer_memory.h"
#include "shell/server/metrics.h"
#include "shell/server/peer.h"
#include "shell/http/reply.h"
#include "store/queries.h"

namespace asio = boost::asio;

namespace {

Response failedReply(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here; the request fails alone.
    return errorReply(e.what(), 500);
  } catch (...) {
    return errorReply("unknown failure", 500);
  }
}

asio::awaitable<Response> callHandler(Handler handler, const Request& req) {
  std::exception_ptr failure;
  try {
    co_return co_await handler(req);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failedReply(failure);
}

// A write is not started for a client that has already gone: nobody would hear its answer,
// and a balancer that gave up on it (its timeout, the client's own) may have sent it to
// another process, or told the client it failed.
asio::awaitable<Response> callWriter(Handler handler, const Request& req, int clientFd) {
  if (peerHasGone(clientFd)) {
    Response gone;
    gone.status = kClientGone;
    co_return gone;
  }
  co_return co_await callHandler(handler, req);
}

// Runs handler(req) on the writer thread and completes on the caller's executor as soon as
// it returns. The answer is sent home from inside the coroutine: co_spawn's own completion
// comes after a post to the writer, behind every refresh queued there since, so concurrent
// refreshes were all answered together when the queue emptied (under steady refreshing,
// never). req must outlive the operation.
template <typename Token>
auto callOnWriter(asio::io_context& writer, Handler handler, const Request& req, int clientFd,
                  Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [&writer, handler, &req, clientFd](auto completion) {
        auto home = asio::make_work_guard(asio::get_associated_executor(completion));
        auto run = [handler, &req, clientFd, completion = std::move(completion),
                    home = std::move(home)]() mutable -> asio::awaitable<void> {
          Response res = co_await callWriter(handler, req, clientFd);
          const auto executor = home.get_executor();
          asio::post(executor, [completion = std::move(completion), res = std::move(res),
                                home = std::move(home)]() mutable {
            std::move(completion)(std::move(res));
          });
        };
        asio::co_spawn(writer, std::move(run), asio::detached);
      },
      token);
}

// Answers a request that must wait while the answers already held fill the memory budget.
Response busyReply() { return unavailableReply("服务器繁忙，请稍后重试"); }

}  // namespace

asio::awaitable<Response> dispatch(const Dispatcher& dispatcher, std::string_view method,
                                   std::string_view path, std::string_view query,
                                   const AnswerPreferences& preferences, const Client& client) {
  const auto start = std::chrono::steady_clock::now();
  const RouteMatch match = matchRoute(dispatcher.routes, path, query);
  const Request request{method, path, query, match.symbol};
  // While a handler waits on the database its thread takes more requests, so answers in
  // the making are counted too, or a thousand of them would all be let in before the first
  // is made: the route's last answer three times (the rows as they arrive in the driver's
  // buffer, the result made of them, and the answer made of that).
  const auto index = match.route != nullptr
                         ? static_cast<std::size_t>(match.route - dispatcher.routes.data())
                         : dispatcher.answerSizes.size();
  std::atomic<std::size_t>* lastSize =
      index < dispatcher.answerSizes.size() ? &dispatcher.answerSizes[index] : nullptr;
  const std::size_t making = lastSize != nullptr ? 3 * lastSize->load(std::memory_order_relaxed) : 0;
  // The admin port's answers are small and few: probes never wait behind the clients.
  bool room = true;
  // A stream holds no answer: its events are counted in its queue's bound.
  if (match.location.empty() && match.route != nullptr && dispatcher.mainPort &&
      !match.route->stream) {
    room = co_await waitForAnswerRoom(client.key, making, dispatcher.memoryWait);
  }
  Response res;
  if (!match.location.empty()) {
    res = redirectReply(match.location);
  } else if (match.route == nullptr) {
    res = errorReply("404 page not found", 404);
  } else if (!room) {
    res = busyReply();
  } else {
    const HeldAnswer held(making);
    if (match.route->writes && storeBlocksThreads()) {
      // Writers queue for the one write connection; they wait on their own thread so the
      // readers sharing this connection's thread are not held up.
      res = co_await callOnWriter(dispatcher.writer, match.route->handler, request, client.socket,
                                  asio::use_awaitable);
    } else if (match.route->writes) {
      res = co_await callWriter(match.route->handler, request, client.socket);
    } else {
      res = co_await callHandler(match.route->handler, request);
    }
    // The size the next answers are made at: before compression, which holds its own room.
    if (lastSize != nullptr) lastSize->store(res.body.size(), std::memory_order_relaxed);
    res.eventStream = match.route->stream && res.status == 200;
    if (res.status == 200 && !match.route->writes && !match.route->stream && dispatcher.mainPort &&
        (method == "GET" || method == "HEAD")) {
      res = represent(preferences, std::move(res));
    }
  }
  if (dispatcher.mainPort && res.status == kClientGone) {
    countAbandonedRefresh();
  } else if (dispatcher.mainPort) {
    countRequest(match.location.empty() ? match.route : nullptr, res.status,
                 std::chrono::steady_clock::now() - start);
  }
  co_return res;
}

