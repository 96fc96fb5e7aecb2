// A client of the change stream for the end-to-end tests: a stream on its own
// connection, read as the test asks, and what arrived cut into its blocks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/raw_connection.h"

// One block of the stream between blank lines, as a client reads it.
struct Block {
  std::string event;
  std::string id;
  std::string data;
  std::string retry;
  bool comment = false;
};

// The blocks complete so far in what followed the head.
inline std::vector<Block> blocksOf(std::string_view body) {
  std::vector<Block> blocks;
  for (auto end = body.find("\n\n"); end != std::string_view::npos; end = body.find("\n\n")) {
    Block b;
    std::string_view lines = body.substr(0, end + 1);
    body.remove_prefix(end + 2);
    while (!lines.empty()) {
      const auto eol = lines.find('\n');
      const std::string_view line = lines.substr(0, eol);
      lines.remove_prefix(eol + 1);
      const auto colon = line.find(':');
      const std::string_view field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (field.empty()) b.comment = true;
      if (field == "event") b.event = value;
      if (field == "id") b.id = value;
      if (field == "data") b.data += value;
      if (field == "retry") b.retry = value;
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// The "symbol" of an event's stock object.
inline std::string symbolOf(std::string_view data) {
  constexpr std::string_view key = "\"symbol\":\"";
  const auto at = data.find(key);
  if (at == std::string_view::npos) return {};
  const auto from = at + key.size();
  return std::string(data.substr(from, data.find('"', from) - from));
}

inline std::size_t countEvents(const std::vector<Block>& blocks, std::string_view name) {
  std::size_t n = 0;
  for (const Block& b : blocks) n += b.event == name ? 1 : 0;
  return n;
}

// A stream opened on its own connection, read as the test asks.
struct Stream {
  RawConnection conn;
  std::string got;
  bool closed = false;

  explicit Stream(int port, std::string_view extraHeaders = {}, int receiveBuffer = 0,
                  std::string_view method = "GET")
      : conn(port, receiveBuffer) {
    conn.send(std::string(method) + " /api/stream HTTP/1.1\r\nHost: x\r\n" +
              std::string(extraHeaders) + "\r\n");
  }
  std::string_view head() const {
    const auto end = got.find("\r\n\r\n");
    return end == std::string::npos ? std::string_view() : std::string_view(got).substr(0, end);
  }
  std::vector<Block> blocks() const {
    const auto end = got.find("\r\n\r\n");
    return end == std::string::npos ? std::vector<Block>{}
                                    : blocksOf(std::string_view(got).substr(end + 4));
  }
  // Reads until enough(blocks) holds, the server closes or the timeout passes.
  bool readUntil(const std::function<bool(const std::vector<Block>&)>& enough,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto r = conn.receive(timeout, [&](std::string_view bytes) {
      const std::string all = got + std::string(bytes);
      const auto end = all.find("\r\n\r\n");
      return end != std::string::npos && enough(blocksOf(std::string_view(all).substr(end + 4)));
    });
    got += r.bytes;
    closed = closed || r.closed;
    return enough(blocks());
  }
  // Until its first block, the retry that comes with the head.
  bool readOpening() {
    return readUntil([](const auto& blocks) { return !blocks.empty(); });
  }
  bool readEvents(std::string_view name, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return readUntil([&](const auto& b) { return countEvents(b, name) >= n; }, timeout);
  }
};
