// bench-real-check COUNT THREADS: the JSON writer's reals against the writer it replaced
// (tests/fuzz/real_reference.h), byte for byte, over COUNT values of each of three kinds:
// random doubles of the magnitudes the integer path takes, short decimals and their nearest
// neighbours (where ties and trailing digits are decided), and any finite bit pattern.
// Prints the count checked and any value that differs; fails when one does.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shell/http/json_real.h"
#include "tests/fuzz/real_reference.h"

namespace {

std::atomic<long> gMismatches{0};
std::mutex gPrint;

void check(double v, std::string& text) {
  text.clear();
  if (!appendJsonReal(text, v)) return;
  if (text == referenceJsonReal(v)) return;
  if (gMismatches++ < 20) {
    std::lock_guard lock(gPrint);
    std::printf("differs: %.17g writes %s, before %s\n", v, text.c_str(), referenceJsonReal(v).c_str());
  }
}

double fromBits(std::uint64_t bits) {
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void run(std::uint64_t seed, long count) {
  std::mt19937_64 random(seed);
  std::string text;
  constexpr std::uint64_t kMantissa = (1ULL << 52) - 1;
  for (long i = 0; i < count; ++i) {
    const std::uint64_t r = random();
    // 1e-3 to 1e9 lie in the binades of biased exponents 1013 to 1053.
    const std::uint64_t biased = 1013 + (r >> 58) % 41;
    check(fromBits((r & kMantissa) | (biased << 52)), text);
    // A decimal of 1 to 17 digits with 0 to 20 fraction digits, and the doubles beside it.
    const std::uint64_t r2 = random();
    std::uint64_t digits = r2 % 100000000000000000ULL;
    digits /= static_cast<std::uint64_t>(std::pow(10.0, static_cast<double>((r2 >> 57) % 17)));
    const int fraction = static_cast<int>((r2 >> 52) % 21);
    const double d = static_cast<double>(digits) / std::pow(10.0, fraction);
    check(d, text);
    check(std::nextafter(d, 0.0), text);
    check(std::nextafter(d, 1e300), text);
    check(-d, text);
    // Any pattern, the non-finite ones skipped by check.
    check(fromBits(random()), text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT THREADS\n", argv[0]);
    return 2;
  }
  const long count = std::atol(argv[1]);
  const int threads = std::atoi(argv[2]);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(run, 0x9E3779B97F4A7C15ULL * (t + 1), count / threads);
  }
  for (auto& w : workers) w.join();
  const long checked = count / threads * threads * 6;
  std::printf("%ld values checked, %ld differ\n", checked, gMismatches.load());
  return gMismatches == 0 ? 0 : 1;
}
