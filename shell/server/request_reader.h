// Frames one HTTP/1.1 request out of a connection's received bytes, with the service's limits,
// so that what a client can make the server hold or do is decided here, without sockets.
//
//   RequestReader reader;
//   for (;;) {
//     const Framing f = reader.advance(buffer);   // takes what it parsed from buffer
//     if (f == Framing::NeedMore) { read more into buffer; continue; }
//     if (f == Framing::Header) { answer Expect: 100-continue; continue; }
//     break;                                      // Complete, or Rejected: reader.rejection()
//   }
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kHeaderLimit = 8 * 1024;     // the header, and with it the trailers
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;  // a chunk-size line, extensions included
inline constexpr std::uint64_t kBodyLimit = 1024 * 1024;

// Request bodies are read and thrown away: no handler looks at them.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::beast::buffer_bytes(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

using RequestParser = boost::beast::http::request_parser<DiscardBody>;

// A field's lines joined with ", ", as one list (RFC 9110 §5.3); nullopt when the request has
// none.
[[nodiscard]] std::optional<std::string> fieldLines(const RequestParser::value_type& req,
                                                    boost::beast::http::field name);

enum class Framing {
  NeedMore,  // nothing more can be parsed until more bytes arrive
  Header,    // the header has just been parsed and accepted; the body follows
  Complete,  // the whole request has been parsed
  Rejected,  // see rejection(); the connection must be closed after answering it
};

class RequestReader {
 public:
  RequestReader();
  // The parser holds its callbacks by reference, to members of this object.
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses as much of buffer as it can and consumes what it parsed. Header is returned once,
  // before the body is read, only for a request that has a body; NeedMore never leaves more
  // than a limit's worth of unparsed bytes in buffer.
  [[nodiscard]] Framing advance(boost::beast::flat_buffer& buffer);

  // The status a rejected request is answered with (400, 413 or 431).
  int rejection() const { return rejection_; }
  const RequestParser::value_type& request() const { return parser_.get(); }

 private:
  Framing reject(int status);
  std::optional<int> checkHeader() const;
  std::optional<int> checkChunkBoundary(std::string_view pending) const;

  struct ChunkHeader {
    RequestReader* reader;
    void operator()(std::uint64_t size, std::string_view extensions,
                    boost::beast::error_code& ec) const;
  };
  struct ChunkBody {
    RequestReader* reader;
    std::size_t operator()(std::uint64_t remain, std::string_view body,
                           boost::beast::error_code& ec) const;
  };

  ChunkHeader onChunkHeader_{this};
  ChunkBody onChunkBody_{this};
  RequestParser parser_;
  std::size_t headerBytes_ = 0;
  bool headerSeen_ = false;
  bool atChunkBoundary_ = false;  // the next bytes are a chunk-size line (after a CRLF)
  bool firstChunk_ = true;
  std::uint64_t chunkLeft_ = 0;
  int rejection_ = 0;
};
