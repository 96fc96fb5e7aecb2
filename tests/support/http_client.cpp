/*
 * Speaks blocking HTTP/1.1 over Asio sockets and turns what Beast parses into HttpReply. Requests
 * are built as plain text and go through the same builder and reader, whether the connection
 * serves one request or several in a row. A failed connect, write or read gives a default reply
 * with status 0. Raw byte exchanges go through RawConnection instead, and a captured byte stream
 * can be cut into replies afterwards.
 */
#include "tests/support/http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/http_client_beast.h"
#include "tests/support/raw_connection.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string buildRequest(std::string_view method, std::string_view target, std::string_view body,
                         const Headers& extra, bool close) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  for (const auto& [name, value] : extra) text.append(name).append(": ").append(value).append("\r\n");
  // A body "ab" gives "Content-Length: 2"; an empty body gives no such header at all.
  if (!body.empty()) text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (close) text.append("Connection: close\r\n");
  text.append("\r\n").append(body);
  return text;
}

HttpReply readReply(tcp::socket& socket, beast::flat_buffer& buffer, bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(kReplyBodyLimit);
  // A reply to HEAD may announce a Content-Length but carries no body, so without this the read
  // would wait for bytes that never come.
  parser.skip(head);
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  return toHttpReply(parser.get());
}

bool connectTo(tcp::socket& socket, int port, std::string_view from = {}) {
  beast::error_code ec;
  if (!from.empty()) {
    const auto address = asio::ip::make_address(std::string(from), ec);
    // Binding needs an open socket, so it is opened here; without a from address, connect opens it
    // itself. Port 0 lets the system pick the source port.
    if (!ec) socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(address, 0), ec);
    if (ec) return false;
  }
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

}  // namespace

HttpReply toHttpReply(const http::response<http::string_body>& res) {
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = res.body();
  return reply;
}

std::string HttpReply::header(std::string_view name) const {
  // Repeated headers stay separate entries in arrival order, so the first one wins. An empty value
  // looks like an absent header here; hasHeader tells them apart.
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return "";
}

bool HttpReply::hasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return true;
  }
  return false;
}

HttpReply httpRequest(int port, std::string_view method, std::string_view target,
                      std::string_view body, const Headers& extra) {
  asio::io_context ctx;
  tcp::socket socket(ctx);
  if (!connectTo(socket, port)) return {};
  const std::string text = buildRequest(method, target, body, extra, true);
  beast::error_code ec;
  asio::write(socket, asio::buffer(text), ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  return readReply(socket, buffer, method == "HEAD");
}

// The socket is built from ctx and must be destroyed before it, so ctx stays first. The buffer
// lives as long as the connection because a read may take in bytes beyond the current reply, which
// the next one needs.
struct HttpConnection::Impl {
  asio::io_context ctx;
  tcp::socket socket{ctx};
  beast::flat_buffer buffer;
  bool connected = false;
};

HttpConnection::HttpConnection(int port, std::string_view from) : impl_(std::make_unique<Impl>()) {
  impl_->connected = connectTo(impl_->socket, port, from);
}

// Defined here because unique_ptr can only delete Impl where the type is complete.
HttpConnection::~HttpConnection() = default;

bool HttpConnection::connected() const { return impl_->connected; }

HttpReply HttpConnection::request(std::string_view method, std::string_view target) {
  const std::string text = buildRequest(method, target, {}, {}, false);
  beast::error_code ec;
  asio::write(impl_->socket, asio::buffer(text), ec);
  if (ec) return {};
  return readReply(impl_->socket, impl_->buffer, method == "HEAD");
}

std::string rawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  RawConnection conn(port);
  if (conn.fd() < 0) return {};
  conn.send(bytes);
  return conn.receiveUntilClosed(timeout).bytes;
}

std::vector<HttpReply> splitReplies(std::string_view bytes, bool& complete) {
  std::vector<HttpReply> replies;
  complete = true;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(kReplyBodyLimit);
    beast::error_code ec;
    std::size_t used = 0;
    // A reply whose body runs until the connection closes never becomes done here, as the parser
    // isn't told of the end; it counts as incomplete.
    while (!parser.is_done() && !ec && used < bytes.size()) {
      used += parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    }
    if (ec || !parser.is_done()) {
      complete = false;
      break;
    }
    replies.push_back(toHttpReply(parser.get()));
    // Drops only the bytes this reply used, so the next parser starts at the following status
    // line.
    bytes.remove_prefix(used);
  }
  return replies;
}
