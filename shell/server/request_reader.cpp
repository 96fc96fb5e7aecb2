#include "shell/server/request_reader.h"

#include <boost/beast/http/rfc7230.hpp>

#include <exception>
#include <string_view>

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isControl(char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7F; }

// The parser scans a quoted extension value up to its closing quote, past the line's end and
// to the end of what it holds, and waits for more when there is none: a line whose quotes
// don't close within it would have it buffer without bound. Control bytes other than HTAB
// belong in no part of the line (RFC 9112 §7.1.1), so refusing them refuses no valid body.
bool wellFormedChunkLine(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (isControl(line[i])) return false;
    if (quoted && line[i] == '\\') {
      // A quoted pair: the byte after the backslash is taken as it is, a quote included.
      if (++i == line.size() || isControl(line[i])) return false;
    } else if (line[i] == '"') {
      quoted = !quoted;
    }
  }
  return !quoted;
}

// The transfer codings of a request are acceptable only as the single coding "chunked": a
// list such as "gzip, chunked" would have us read a body whose framing we don't apply.
bool onlyChunked(const RequestParser::value_type& req) {
  int codings = 0;
  bool chunked = false;
  const auto [first, last] = req.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    for (const auto& coding : http::token_list(field->value())) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

}  // namespace

std::optional<std::string> fieldLines(const RequestParser::value_type& req, http::field name) {
  std::optional<std::string> joined;
  const auto [first, last] = req.equal_range(name);
  for (auto field = first; field != last; ++field) {
    if (joined) {
      *joined += ", ";
    } else {
      joined.emplace();
    }
    *joined += field->value();
  }
  return joined;
}

void RequestReader::ChunkHeader::operator()(std::uint64_t size, std::string_view,
                                            beast::error_code& ec) const {
  ec = {};
  reader->chunkLeft_ = size;
  reader->atChunkBoundary_ = size == 0;
}

std::size_t RequestReader::ChunkBody::operator()(std::uint64_t, std::string_view body,
                                                 beast::error_code& ec) const {
  ec = {};
  reader->chunkLeft_ -= body.size();
  if (reader->chunkLeft_ == 0) {
    reader->atChunkBoundary_ = true;
    reader->firstChunk_ = false;
  }
  return body.size();
}

RequestReader::RequestReader() {
  parser_.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  parser_.body_limit(kBodyLimit);
  // Chunk data passes through these, which tell where each chunk ends: only at a chunk's end
  // can the next bytes be a chunk-size line or trailers, the two parts of a request the
  // parser would otherwise buffer without bound.
  parser_.on_chunk_header(onChunkHeader_);
  parser_.on_chunk_body(onChunkBody_);
}

Framing RequestReader::reject(int status) {
  rejection_ = status;
  return Framing::Rejected;
}

std::optional<int> RequestReader::checkHeader() const {
  const auto& req = parser_.get();
  // A request without exactly one Host can't say which site it means (RFC 9112 §3.2).
  if (req.version() == 11 && req.count(http::field::host) != 1) return 400;
  // Without a length we can know, the body's bytes would be read as the next request.
  if (req.count(http::field::transfer_encoding) != 0 && !onlyChunked(req)) return 400;
  return std::nullopt;
}

std::optional<int> RequestReader::checkChunkBoundary(std::string_view pending) const {
  std::size_t line = 0;
  if (!firstChunk_) {
    // The CRLF that ends the chunk before; anything else is the parser's to refuse.
    if (pending.size() < kCrlf.size() || pending.substr(0, 2) != kCrlf) return std::nullopt;
    line = kCrlf.size();
  }
  const std::string_view rest = pending.substr(line);
  const std::size_t lineEnd = rest.substr(0, kChunkLineLimit + kCrlf.size()).find(kCrlf);
  if (lineEnd == std::string_view::npos) {
    if (rest.size() >= kChunkLineLimit + kCrlf.size()) return 400;
    return std::nullopt;
  }
  if (!wellFormedChunkLine(rest.substr(0, lineEnd))) return 400;
  // The last chunk: one or more zeros, then its extensions. The trailers behind it are
  // held to the header's limit, counted from the last chunk's line end to the blank line.
  std::size_t digits = 0;
  while (digits < lineEnd && rest[digits] == '0') ++digits;
  if (digits == 0 || (digits < lineEnd && isHexDigit(rest[digits]))) return std::nullopt;
  const std::string_view trailers = rest.substr(lineEnd);
  const std::size_t window = kHeaderLimit + 2 * kCrlf.size();
  if (trailers.substr(0, window).find("\r\n\r\n") != std::string_view::npos) return std::nullopt;
  if (trailers.size() >= window) return 431;
  return std::nullopt;
}

Framing RequestReader::advance(beast::flat_buffer& buffer) {
  if (rejection_ != 0) return Framing::Rejected;
  try {
    // One step of the parser per turn (it is not eager), so that every chunk-size line is
    // checked here before the parser takes it, however many arrived at once.
    for (;;) {
      if (parser_.is_done()) return Framing::Complete;
      const auto data = buffer.data();
      const std::string_view pending(static_cast<const char*>(data.data()), data.size());
      if (headerSeen_ && atChunkBoundary_) {
        if (auto status = checkChunkBoundary(pending)) return reject(*status);
      }
      if (pending.empty()) return Framing::NeedMore;
      beast::error_code ec;
      const std::size_t used = parser_.put(data, ec);
      buffer.consume(used);
      if (!headerSeen_) headerBytes_ += used;
      if (ec == http::error::need_more) return Framing::NeedMore;
      if (ec == http::error::header_limit) return reject(431);
      if (ec == http::error::body_limit) return reject(413);
      if (ec) return reject(400);
      if (used == 0 && !parser_.is_done() && headerSeen_) return Framing::NeedMore;
      if (!headerSeen_ && parser_.is_header_done()) {
        headerSeen_ = true;
        // The parser gives the start line and the fields a limit each when they arrive
        // together, and one between them when they come in pieces: the limit is the whole's.
        if (headerBytes_ > kHeaderLimit) return reject(431);
        if (auto status = checkHeader()) return reject(*status);
        atChunkBoundary_ = parser_.chunked();
        if (!parser_.is_done()) return Framing::Header;
      }
    }
  } catch (const std::exception&) {
    // The parser throws where a field outgrows what its container holds; the request is
    // refused like any other it can't take, and the connection fails alone.
    return reject(400);
  }
}
