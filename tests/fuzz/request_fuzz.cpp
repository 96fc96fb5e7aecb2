// Request framing: the same bytes, fed whole or in pieces of any size, frame the same requests
// and are refused alike (or, at the end of the input, one may still wait where the other has
// refused already), the reader never holds more than a limit's worth of unparsed bytes,
// and nothing it is fed throws. Pipelined requests are framed one after another, as the
// server does. The Accept-Encoding and If-None-Match of every request framed are read as
// plain references read them (negotiation_reference.h).
//
// Input: one byte that seeds the piece sizes, then the request bytes, in which 0xFF followed
// by n repeats the byte before it (n + 1) * 64 times, so that short inputs reach the limits.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/server/accept_encoding.h"
#include "shell/server/conditional.h"
#include "shell/server/request_reader.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/negotiation_reference.h"

namespace {

std::string expand(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (static_cast<unsigned char>(in[i]) == 0xFF && i + 1 < in.size() && !out.empty()) {
      out.append((static_cast<unsigned char>(in[i + 1]) + 1u) * 64u, out.back());
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The fields as the server hands them on, against the references: the weights, and
// If-None-Match against a tag of its own list (so that matches are reached) and one of none.
void checkNegotiation(const RequestParser::value_type& req, std::string_view input) {
  namespace http = boost::beast::http;
  const auto accepts = fieldLines(req, http::field::accept_encoding);
  const CodingWeights got = codingWeights(accepts);
  const CodingWeights want = referenceWeights(accepts);
  fuzzRequire(got.gzip == want.gzip && got.identity == want.identity,
              "Accept-Encoding weighs as the reference does", input);
  const auto held = fieldLines(req, http::field::if_none_match);
  std::vector<std::string> tags = {"\"0123456789abcdef\""};
  if (held) {
    for (const auto& token : referenceTokens(*held)) {
      if (token.kind == ReferenceToken::Tag) tags.push_back(token.quoted);
    }
  }
  for (const std::string& tag : tags) {
    fuzzRequire(noneMatchHolds(held, tag) == referenceNoneMatch(held, tag),
                "If-None-Match matches as the reference does", input);
  }
}

// What the reader made of a stream: each request framed, then a refusal or the wait for more.
std::string frame(std::string_view bytes, std::uint32_t seed, std::string_view input) {
  std::string outcome;
  boost::beast::flat_buffer buffer;
  auto reader = std::make_unique<RequestReader>();
  std::size_t fed = 0;
  for (;;) {
    const Framing f = reader->advance(buffer);
    if (f == Framing::Header) continue;
    if (f == Framing::Complete) {
      const auto& req = reader->request();
      checkNegotiation(req, input);
      outcome += "request ";
      outcome += req.method_string();
      outcome += ' ';
      outcome += req.target();
      outcome += '\n';
      reader = std::make_unique<RequestReader>();
      continue;
    }
    // Which refusal may differ: the parser finds some faults (a bare CR, say) only in bytes
    // it has whole, and with fewer of them in hand reports the header's limit first.
    if (f == Framing::Rejected) return outcome + "refused";
    fuzzRequire(buffer.size() <= kHeaderLimit + kChunkLineLimit + 16 + 4096,
                "the unparsed bytes stay within the limits", input);
    if (fed == bytes.size()) return outcome + "waiting";
    std::size_t piece = bytes.size();
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      piece = (seed >> 16) % 8 == 0 ? 4096 : 1 + (seed >> 16) % 64;
    }
    piece = std::min(piece, bytes.size() - fed);
    const auto space = buffer.prepare(piece);
    std::memcpy(space.data(), bytes.data() + fed, piece);
    buffer.commit(piece);
    fed += piece;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string bytes = expand(input.substr(1));
  const std::string whole = frame(bytes, 0, input);
  const std::string pieces = frame(bytes, data[0] | 1u, input);
  // The parser checks a start line it holds whole at once, but one that came in pieces only
  // once the header's end is in: refused there with more bytes, or waiting for them.
  const auto requests = [](const std::string& outcome) {
    return std::string_view(outcome).substr(0, outcome.rfind('\n') + 1);
  };
  const bool waiting = whole.ends_with("waiting") || pieces.ends_with("waiting");
  fuzzRequire(whole == pieces || (waiting && requests(whole) == requests(pieces)),
              "pieces of any size frame what the whole frames", input);
  return 0;
}
