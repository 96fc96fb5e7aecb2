// The CPU cost and the ratio of gzip over whole answers, with zlib and with libdeflate at a few
// levels, for choosing the service's library and level (bench/README.md has the figures).
//
//   bench-gzip FILE...   one line per file, library and level: bytes in, bytes out, ratio,
//                        median CPU microseconds per answer
#include <libdeflate.h>
#include <zlib.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double threadMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

std::size_t zlibGzip(const std::string& in, std::string& out, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const std::size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

std::size_t libdeflateGzip(const std::string& in, std::string& out, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  out.resize(libdeflate_gzip_compress_bound(c, in.size()));
  const std::size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  return n;
}

// The median of runs, each a fresh compression of the whole answer, as the service does one.
template <typename Compress>
void measure(const char* name, const std::string& file, const std::string& in, int level,
             Compress compress) {
  std::string out;
  std::vector<double> runs;
  const double until = threadMicros() + 1e6;
  std::size_t bytes = 0;
  while (runs.size() < 5 || (threadMicros() < until && runs.size() < 2000)) {
    const double t0 = threadMicros();
    bytes = compress(in, out, level);
    runs.push_back(threadMicros() - t0);
  }
  std::nth_element(runs.begin(), runs.begin() + static_cast<long>(runs.size() / 2), runs.end());
  std::printf("%-24s %-10s %5d %10zu %10zu %7.2f %10.0f\n", file.c_str(), name, level, in.size(),
              bytes, static_cast<double>(in.size()) / static_cast<double>(bytes),
              runs[runs.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("%-24s %-10s %5s %10s %10s %7s %10s\n", "answer", "library", "level", "bytes",
              "gzip", "ratio", "cpu_us");
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string name = argv[i];
    name = name.substr(name.find_last_of('/') + 1);
    for (int level : {1, 6}) measure("zlib", name, in, level, zlibGzip);
    for (int level : {1, 6}) measure("libdeflate", name, in, level, libdeflateGzip);
  }
}
