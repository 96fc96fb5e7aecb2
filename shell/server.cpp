#include "shell/server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <pthread.h>
#include <sched.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "shell/answer_memory.h"
#include "shell/log.h"
#include "shell/reply.h"
#include "shell/request_reader.h"
#include "shell/system_error.h"
#include "shell/target.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 60s;    // nothing sent between requests
constexpr auto kHeaderTimeout = 30s;  // from a request's first byte to its last header
constexpr auto kBodyTimeout = 60s;
// A client must take at least kSendQuota bytes of an answer (or all that is left of it) in
// every kSendWindow, about 4 KiB/s: one that reads a byte now and then would otherwise keep
// the whole answer in memory for as long as it likes.
constexpr auto kSendWindow = 30s;
constexpr std::size_t kSendQuota = 120 * 1024;
constexpr auto kLingerTimeout = 2s;   // draining a rejected request before closing
constexpr auto kMemoryWait = 2s;      // for answer memory to free up, before answering 503
constexpr auto kMemoryPoll = 10ms;
constexpr std::size_t kReadSize = 4096;
constexpr int kAcceptBatch = 256;     // connections taken from the backlog per wake-up
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The Date header, formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return {text, length};
}

void writeHead(std::string& head, const Response& res, bool keepAlive, bool http10) {
  char digits[24];
  head.clear();
  head += "HTTP/1.1 ";
  head.append(digits, std::to_chars(digits, digits + sizeof digits, res.status).ptr);
  head += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(res.status)));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  if (!res.contentType.empty()) {
    head += "Content-Type: ";
    head += res.contentType;
    head += "\r\n";
  }
  if (res.noSniff) head += "X-Content-Type-Options: nosniff\r\n";
  if (!res.location.empty()) {
    head += "Location: ";
    head += res.location;
    head += "\r\n";
  }
  if (!res.retryAfter.empty()) {
    head += "Retry-After: ";
    head += res.retryAfter;
    head += "\r\n";
  }
  head += "Date: ";
  head += httpDate();
  head += "\r\nContent-Length: ";
  head.append(digits, std::to_chars(digits, digits + sizeof digits, res.body.size()).ptr);
  head += "\r\n";
  if (!keepAlive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs a thread's event loop until it is stopped. A handler that throws (out of memory, say)
// unwinds run(); the loop is entered again so that the thread's other connections go on.
void runLoop(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      logLine(std::string("event loop: ") + e.what());
    } catch (...) {
      logLine("event loop: unknown exception");
    }
  }
}

Response callHandler(Handler handler, const Request& req) {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here; the request fails alone.
    return errorReply(e.what(), 500);
  } catch (...) {
    return errorReply("unknown failure", 500);
  }
}

// Runs handler(req) on the writer thread and completes on the caller's executor as soon as
// it returns. (co_spawn onto the writer held each completion back behind every refresh
// queued after it, so concurrent refreshes were all answered together when the queue
// emptied: under steady refreshing, never.) req must outlive the operation.
template <typename Token>
auto callOnWriter(asio::io_context& writer, Handler handler, const Request& req, Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [&writer, handler, &req](auto completion) {
        auto home = asio::make_work_guard(asio::get_associated_executor(completion));
        asio::post(writer, [handler, &req, completion = std::move(completion),
                            home = std::move(home)]() mutable {
          Response res = callHandler(handler, req);
          const auto executor = home.get_executor();
          asio::post(executor, [completion = std::move(completion), res = std::move(res),
                                home = std::move(home)]() mutable {
            std::move(completion)(std::move(res));
          });
        });
      },
      token);
}

struct ServerState {
  std::span<const Route> routes;
  asio::io_context& writer;
};

Response rejectionReply(int status) {
  switch (status) {
    case 431: return errorReply("431 Request Header Fields Too Large", 431);
    case 413: return errorReply("413 Request Entity Too Large", 413);
    default: return errorReply("400 Bad Request", 400);
  }
}

// Answers a request that must wait while the answers already held fill the memory budget.
Response busyReply() {
  Response res = errorReply("服务器繁忙，请稍后重试", 503);
  res.retryAfter = "1";
  return res;
}

asio::awaitable<void> writeResponse(beast::tcp_stream& stream, std::string& head,
                                    const Response& res, bool keepAlive, bool http10,
                                    bool withBody, beast::error_code& ec) {
  writeHead(head, res, keepAlive, http10);
  const HeldAnswer held(head.capacity() + res.body.capacity());
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(std::array<asio::const_buffer, 2>{
      asio::buffer(head), asio::buffer(res.body.data(), withBody ? res.body.size() : 0)});
  std::size_t left = beast::buffer_bytes(rest);
  std::size_t windowQuota = std::min(left, kSendQuota);
  stream.expires_after(kSendWindow);
  while (left > 0) {
    auto [wec, n] = co_await stream.async_write_some(rest, tuple);
    if (wec) {
      ec = wec;
      co_return;
    }
    rest.consume(n);
    left -= n;
    if (n >= windowQuota) {
      windowQuota = std::min(left, kSendQuota);
      stream.expires_after(kSendWindow);
    } else {
      windowQuota -= n;
    }
  }
  ec = {};
}

// Sends a rejection and closes without resetting the connection: the client may still be
// sending the rest of a request, and closing on unread data would discard our answer.
asio::awaitable<void> rejectAndClose(beast::tcp_stream& stream, std::string& head,
                                     const Response& res) {
  beast::error_code ec;
  co_await writeResponse(stream, head, res, false, false, true, ec);
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  std::size_t drained = 0;
  stream.expires_after(kLingerTimeout);
  while (drained < 2 * kBodyLimit) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple);
    if (rec) break;
    drained += n;
  }
}

// Reads until the reader has a request, its header, or a rejection; Framing::NeedMore means
// the connection ended or timed out first.
asio::awaitable<Framing> readFraming(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     RequestReader& reader) {
  for (;;) {
    const Framing framing = reader.advance(buffer);
    if (framing != Framing::NeedMore) co_return framing;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), tuple);
    if (ec) co_return Framing::NeedMore;
    buffer.commit(n);
  }
}

// Waits for the answers already held to leave room; false when none came in time.
asio::awaitable<bool> waitForAnswerMemory() {
  if (answerMemoryLeft()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto waited = 0ms; waited < kMemoryWait; waited += kMemoryPoll) {
    timer.expires_after(kMemoryPoll);
    co_await timer.async_wait(tuple);
    if (answerMemoryLeft()) co_return true;
  }
  co_return false;
}

asio::awaitable<Response> dispatch(const ServerState& server, const Request& request) {
  const RouteMatch match = matchRoute(server.routes, request.path, request.query);
  if (!match.location.empty()) co_return redirectReply(match.location);
  if (match.route == nullptr) co_return errorReply("404 page not found", 404);
  if (!co_await waitForAnswerMemory()) co_return busyReply();
  if (match.route->writes) {
    // Writers queue for the one write connection; they wait on their own thread so the
    // readers sharing this connection's thread are not held up.
    co_return co_await callOnWriter(server.writer, match.route->handler, request,
                                    asio::use_awaitable);
  }
  co_return callHandler(match.route->handler, request);
}

asio::awaitable<void> session(tcp::socket socket, const ServerState& server) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  std::string head;
  std::string path;
  for (;;) {
    if (buffer.size() == 0) {
      if (buffer.capacity() > 2 * kHeaderLimit) buffer.shrink_to_fit();
      stream.expires_after(kIdleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), tuple);
      if (ec) co_return;
      buffer.commit(n);
    }
    RequestReader reader;
    stream.expires_after(kHeaderTimeout);
    Framing framing = co_await readFraming(stream, buffer, reader);
    if (framing == Framing::Header) {
      if (beast::iequals(reader.request()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(kSendWindow);
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), tuple);
        if (cec) co_return;
      }
      stream.expires_after(kBodyTimeout);
      framing = co_await readFraming(stream, buffer, reader);
    }
    // A peer that went away or stalled is closed without a word: nobody would read it.
    if (framing == Framing::NeedMore) co_return;
    if (framing == Framing::Rejected) {
      co_await rejectAndClose(stream, head, rejectionReply(reader.rejection()));
      co_return;
    }

    const auto& req = reader.request();
    std::string_view query;
    if (!decodeTarget(req.target(), path, query)) {
      co_await rejectAndClose(stream, head, errorReply("400 Bad Request", 400));
      co_return;
    }
    const Request request{req.method_string(), path, query};
    const Response res = co_await dispatch(server, request);

    const bool keepAlive = req.keep_alive();
    beast::error_code ec;
    co_await writeResponse(stream, head, res, keepAlive, req.version() == 10,
                           req.method() != http::verb::head, ec);
    if (ec) co_return;
    if (!keepAlive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

bool isTransientAcceptError(const boost::system::error_code& ec) {
  // Running out of descriptors or memory passes; so does a peer that gave up before accept.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO;
}

void startSession(tcp::socket socket, asio::io_context& target, const ServerState& server) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  asio::co_spawn(target, session(std::move(socket), server), [](std::exception_ptr failure) {
    // The connection's own failure (memory, descriptors): it ends alone, the others go on.
    if (failure) logLine("connection failed: " + describe(failure));
  });
}

// Waits for one connection, then takes all the others already waiting in the backlog.
// Accepting one per wake-up let a burst of new clients wait a full round of the busy
// threads' queues per connection: of 512 arriving at once, the last were let in hundreds
// of milliseconds later. The wait is an accept, not a wait for readability, because an
// accept tries at once: a readiness signalled while the descriptors had run out is not
// signalled again, and a wait for it would never end.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor,
                                 std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                 const ServerState& server, std::string& failure) {
  std::size_t next = 0;
  asio::steady_timer backoff(acceptor.get_executor());
  beast::error_code ignored;
  acceptor.non_blocking(true, ignored);  // for taking the others without waiting
  for (;;) {
    asio::io_context* target = contexts[next % contexts.size()].get();
    auto [ec, socket] = co_await acceptor.async_accept(*target, tuple);
    // A bounded batch, so that a flood of new connections cannot keep this thread from its
    // own connections.
    for (int taken = 1; !ec; ++taken) {
      startSession(tcp::socket(std::move(socket)), *target, server);
      ++next;
      if (taken == kAcceptBatch) break;
      target = contexts[next % contexts.size()].get();
      socket = acceptor.accept(*target, ec);
    }
    if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (isTransientAcceptError(ec)) {
      backoff.expires_after(50ms);
      co_await backoff.async_wait(tuple);
      continue;
    }
    failure = "accept tcp " + acceptor.local_endpoint().address().to_string() + ": " +
              systemErrorText(ec.value());
    for (auto& ctx : contexts) ctx->stop();
    co_return;
  }
}

std::optional<unsigned short> parsePort(const std::string& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

// One dual-stack socket where the system has IPv6, else IPv4 alone.
std::optional<std::string> openAcceptor(tcp::acceptor& acceptor, unsigned short port) {
  boost::system::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  tcp::endpoint endpoint(tcp::v6(), port);
  if (ec) {
    if (acceptor.is_open()) acceptor.close();
    ec.clear();
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(tcp::v4(), ec);
    if (ec) return "socket: " + systemErrorText(ec.value());
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return "bind: " + systemErrorText(ec.value());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen: " + systemErrorText(ec.value());
  return std::nullopt;
}

// The cores this process may run on (taskset, a cpuset), not all the machine has: a thread
// more than that only adds switches between threads that serve the same load. Empty when
// the system does not say.
std::vector<int> usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int core = 0; core < CPU_SETSIZE; ++core) {
      if (CPU_ISSET(core, &set)) cores.push_back(core);
    }
  }
  return cores;
}

// Keeps the calling thread on one core. Left free to move, two busy threads end up sharing a
// core for whole time slices while another idles, and every connection of both waits.
void pinToCore(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // a hint: failing, it stays free
}

}  // namespace

std::string serve(const std::string& portText, std::span<const Route> routes) {
  const std::string address = "listen tcp :" + portText + ": ";
  const auto port = parsePort(portText);
  if (!port) return address + "invalid port";

  configureAllocator();
  const std::vector<int> cores = usableCores();
  const unsigned threads =
      cores.empty() ? std::max(1u, std::thread::hardware_concurrency()) : unsigned(cores.size());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // A timer makes the context's event queue (three descriptors) now. Made on its first
    // connection instead, at a time the descriptors had run out, it threw inside the accept
    // loop and ended accepting for good.
    asio::steady_timer makeEventQueue(*contexts.back());
  }

  tcp::acceptor acceptor(*contexts[0]);
  if (auto error = openAcceptor(acceptor, *port)) return address + *error;

  asio::io_context writer(1);
  auto writerWork = asio::make_work_guard(writer);
  std::thread writerThread([&writer] { runLoop(writer); });

  const ServerState server{routes, writer};
  std::string failure;
  asio::co_spawn(*contexts[0], acceptLoop(acceptor, contexts, server, failure),
                 [&](std::exception_ptr thrown) {
                   // Without its accept loop the service can't serve: fail as listening does.
                   if (!thrown) return;
                   failure = "accept: " + describe(thrown);
                   for (auto& ctx : contexts) ctx->stop();
                 });

  std::vector<std::thread> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& ctx : contexts) work.push_back(asio::make_work_guard(*ctx));
  // One thread per io_context, each on a core of its own; the writer, started above, is not
  // pinned and goes wherever there is room.
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&ctx = *contexts[i], core = cores.empty() ? -1 : cores[i]] {
      if (core >= 0) pinToCore(core);
      runLoop(ctx);
    });
  }
  if (!cores.empty()) pinToCore(cores[0]);
  runLoop(*contexts[0]);
  // Serving only ends with a failure; the caller exits the process, so the threads are
  // left to die with it.
  for (auto& t : workers) t.detach();
  writerThread.detach();
  return failure.empty() ? "server stopped" : failure;
}
