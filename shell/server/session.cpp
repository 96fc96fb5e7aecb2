#include "shell/server/session.h"

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "shell/server/access_log.h"
#include "shell/server/admin_room.h"
#include "shell/server/http_date.h"
#include "shell/server/send_watch.h"
#include "shell/server/stream_session.h"
#include "shell/server/answer_memory.h"
#include "shell/server/lifecycle.h"
#include "shell/server/metrics.h"
#include "shell/http/reply.h"
#include "shell/server/request_reader.h"
#include "shell/http/target.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The connection as its answers need it: who the client is for the budget, and the limits.
struct Connection {
  ClientKey client;
  const SessionLimits& limits;
  std::string_view address;  // as the access log shows it; empty while the log is off
};

// Kernel bytes not yet sent past which the socket stops taking more: with it, what a client
// has acknowledged shows within this much of what we wrote, and a client that stops reading
// leaves at most this much more in the kernel.
constexpr int kUnsentLowWater = 64 * 1024;
constexpr std::size_t kReadSize = 4096;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

void writeHead(std::string& head, const Response& res, bool keepAlive, bool http10) {
  char digits[24];
  head.clear();
  head += "HTTP/1.1 ";
  head.append(digits, std::to_chars(digits, digits + sizeof digits, res.status).ptr);
  head += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(res.status)));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  // A field the answer has: one set to an empty value is not written.
  const auto field = [&head](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    head.append(name).append(": ").append(value).append("\r\n");
  };
  field("Content-Type", res.contentType);
  if (res.noSniff) field("X-Content-Type-Options", "nosniff");
  field("Location", res.location);
  field("Retry-After", res.retryAfter);
  field("Content-Encoding", res.contentEncoding);
  if (res.varyEncoding) field("Vary", "Accept-Encoding");
  field("ETag", res.etag);
  field("Cache-Control", res.cacheControl);
  field("Date", httpDate());
  // A 304 has no body, and a length it carried would have to be the 200's (RFC 9110 §8.6).
  if (res.status != 304) {
    head += "Content-Length: ";
    head.append(digits, std::to_chars(digits, digits + sizeof digits, res.body.size()).ptr);
    head += "\r\n";
  }
  if (!keepAlive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
}

Response rejectionReply(int status) {
  switch (status) {
    case 431: return errorReply("431 Request Header Fields Too Large", 431);
    case 413: return errorReply("413 Request Entity Too Large", 413);
    default: return errorReply("400 Bad Request", 400);
  }
}

// Writes the answer (send_watch.h). bodySent: the bytes of the body that went out, all of
// them unless ec.
asio::awaitable<void> writeResponse(beast::tcp_stream& stream, std::string& head,
                                    const Response& res, const Connection& conn, bool keepAlive,
                                    bool http10, bool withBody, beast::error_code& ec,
                                    std::size_t& bodySent) {
  writeHead(head, res, keepAlive, http10);
  const std::size_t held = head.capacity() + res.body.capacity();
  const HeldAnswer holding(held);
  const std::size_t body = withBody ? res.body.size() : 0;
  std::size_t written = 0;
  ec = co_await writeWatched(stream, {asio::buffer(head), asio::buffer(res.body.data(), body)},
                             held, conn.client, conn.limits, written);
  // The head goes first: what is left unwritten is the body's end.
  const std::size_t total = head.size() + body;
  bodySent = body - std::min(total - written, body);
}

// One line of the access log (when it is on: client not empty) for an answer written, with
// the body bytes sent and whether the write ended early. A refused request may lack its
// method and target: the parser holds what it had read.
void logAnswer(std::string_view client, const RequestParser::value_type& req, int status,
               std::size_t bodySent, const beast::error_code& ec,
               std::chrono::steady_clock::time_point start) {
  if (client.empty()) return;
  logAccess({.client = client,
             .method = req.method_string(),
             .target = req.target(),
             .status = status,
             .bytes = bodySent,
             .cut = static_cast<bool>(ec),
             .took = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - start)});
}

// Sends a rejection and closes without resetting the connection: the client may still be
// sending the rest of a request, and closing on unread data would discard our answer.
asio::awaitable<void> rejectAndClose(beast::tcp_stream& stream, std::string& head,
                                     const Response& res, const Connection& conn,
                                     const RequestParser::value_type& req) {
  const auto start = std::chrono::steady_clock::now();
  beast::error_code ec;
  std::size_t sent = 0;
  co_await writeResponse(stream, head, res, conn, false, false, true, ec, sent);
  logAnswer(conn.address, req, res.status, sent, ec, start);
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  std::size_t drained = 0;
  stream.expires_after(conn.limits.linger);
  while (drained < 2 * kBodyLimit) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asTuple);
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
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), asTuple);
    if (ec) co_return Framing::NeedMore;
    buffer.commit(n);
  }
}

}  // namespace

// The peer's address as the access log shows it (IPv4 peers of the dual-stack socket without
// their ::ffff: prefix).
std::string clientAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "-";
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

asio::awaitable<void> session(tcp::socket socket, const Dispatcher& dispatcher,
                              const SessionLimits& limits,
                              [[maybe_unused]] ConnectionSlot slot) {  // held while it lives
  const std::optional<OpenConnection> open =
      dispatcher.mainPort ? std::optional<OpenConnection>(std::in_place) : std::nullopt;
  const std::string client = accessLogEnabled() ? clientAddress(socket) : std::string();
  boost::system::error_code peerError;
  const auto peer = socket.remote_endpoint(peerError);
  const Connection conn{peerError ? ClientKey{} : clientKey(peer.address()), limits, client};
  // A fixed send buffer bounds what the kernel holds for a client that stops reading (the
  // budget counts it), and the unsent bound makes writes complete as the client takes bytes.
  socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), peerError);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater,
               sizeof kUnsentLowWater);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  std::string head;
  std::string path;
  for (bool first = true;; first = false) {
    // On the admin port, a connection still short of its request gives its place to a newer
    // one past the cap (admin_room.h), rejected requests included: their linger holds it too.
    std::optional<WaitingConnection> waiting;
    if (!dispatcher.mainPort) waiting.emplace([&stream] { stream.close(); });
    if (buffer.size() == 0) {
      // Once the listener has closed, a stop closes the main port's connections that wait
      // here with nothing sent for a while (those busy with a request finish it first); the
      // admin port goes on answering probes until the process ends.
      if (buffer.capacity() > 2 * kHeaderLimit) buffer.shrink_to_fit();
      stream.expires_after(first ? limits.firstByte : limits.idle);
      std::optional<IdleConnection> idle;
      if (dispatcher.mainPort) {
        idle.emplace(stream.socket().native_handle(), [&stream] { stream.cancel(); });
      }
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), asTuple);
      if (ec) co_return;
      buffer.commit(n);
    }
    RequestReader reader;
    stream.expires_after(limits.header);
    Framing framing = co_await readFraming(stream, buffer, reader);
    if (framing == Framing::Header) {
      // HTTP/1.0 knows no interim answers, so its expectation is ignored (RFC 9110 §10.1.1).
      if (reader.request().version() >= 11 &&
          beast::iequals(reader.request()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(limits.sendWindow);
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), asTuple);
        if (cec) co_return;
      }
      stream.expires_after(limits.body);
      framing = co_await readFraming(stream, buffer, reader);
    }
    // A peer that went away or stalled is closed without a word: nobody would read it.
    if (framing == Framing::NeedMore) co_return;
    if (framing == Framing::Rejected) {
      if (dispatcher.mainPort) countRejected(reader.rejection());
      co_await rejectAndClose(stream, head, rejectionReply(reader.rejection()), conn,
                              reader.request());
      co_return;
    }

    const auto& req = reader.request();
    std::string_view query;
    if (!decodeTarget(req.target(), path, query)) {
      if (dispatcher.mainPort) countRejected(400);
      co_await rejectAndClose(stream, head, errorReply("400 Bad Request", 400), conn, req);
      co_return;
    }
    waiting.reset();
    // Only the access log wants the time; dispatch reads its own for the metrics.
    const auto start = client.empty() ? std::chrono::steady_clock::time_point()
                                      : std::chrono::steady_clock::now();
    const AnswerPreferences preferences{fieldLines(req, http::field::accept_encoding),
                                        fieldLines(req, http::field::if_none_match)};
    const Response res = co_await dispatch(dispatcher, req.method_string(), path, query,
                                           preferences,
                                           {conn.client, stream.socket().native_handle()});
    // A refresh whose client had gone was not run: there is nobody to answer, or to log.
    if (res.status == kClientGone) co_return;

    const bool withBody = req.method() != http::verb::head;
    if (res.eventStream) {
      std::size_t sent = 0;
      co_await serveEventStream(stream, conn.client, limits, withBody, req["Last-Event-ID"],
                                sent);
      logAnswer(client, req, res.status, sent, {}, start);
      co_return;
    }
    // Once the service stops, every answer is the connection's last.
    const bool keepAlive = req.keep_alive() && !(dispatcher.mainPort && stopping());
    beast::error_code ec;
    std::size_t sent = 0;
    co_await writeResponse(stream, head, res, conn, keepAlive, req.version() == 10, withBody, ec,
                           sent);
    logAnswer(client, req, res.status, sent, ec, start);
    if (ec) co_return;
    if (!keepAlive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}
