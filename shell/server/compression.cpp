#include "shell/server/compression.h"

#include <libdeflate.h>

#include <memory>

namespace {

constexpr int kLevel = 1;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A compressor holds its tables (some hundreds of KiB): one per thread, made on first use.
libdeflate_compressor* compressor() {
  thread_local const std::unique_ptr<libdeflate_compressor, FreeCompressor> c(
      libdeflate_alloc_compressor(kLevel));
  return c.get();
}

}  // namespace

std::size_t gzipBound(std::size_t bytes) {
  return libdeflate_gzip_compress_bound(compressor(), bytes);
}

std::string gzip(std::string_view bytes) {
  std::string out(gzipBound(bytes.size()), '\0');
  out.resize(libdeflate_gzip_compress(compressor(), bytes.data(), bytes.size(), out.data(),
                                      out.size()));
  out.shrink_to_fit();
  return out;
}
