// Observable stand-ins for the simulator's random sources and clock, installed for one test
// scope: draws come from a script of uniform values (cycled), every draw and toss is logged
// in order, and the clock stands still or ticks on request.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "simulator/clock.h"
#include "simulator/random.h"

inline constexpr double kTwo63 = 9223372036854775808.0;

// Draws as seededRand would give them: exact for the dyadic fractions tests use.
inline std::uint64_t drawFor(double u) { return static_cast<std::uint64_t>(u * kTwo63); }

class ScriptedDraws {
 public:
  // Raw 63-bit draws, cycled; empty: a fixed mix that still spreads over [0, 1).
  explicit ScriptedDraws(std::vector<std::uint64_t> draws = {}, std::vector<int> coins = {0}) {
    draws_ = std::move(draws);
    coins_ = std::move(coins);
    log_.clear();
    nextDraw_ = nextCoin_ = 0;
    onDraw = nullptr;
    setRandSource(&draw);
    setCoinSource(&toss);
  }
  static ScriptedDraws uniforms(const std::vector<double>& us, std::vector<int> coins = {0}) {
    std::vector<std::uint64_t> draws;
    for (double u : us) draws.push_back(drawFor(u));
    return ScriptedDraws(std::move(draws), std::move(coins));
  }
  ~ScriptedDraws() {
    setRandSource(nullptr);
    setCoinSource(nullptr);
  }
  ScriptedDraws(const ScriptedDraws&) = delete;
  ScriptedDraws& operator=(const ScriptedDraws&) = delete;

  // Called before the n-th draw (from 1) is answered, for looking around mid-run.
  static inline void (*onDraw)(std::size_t n) = nullptr;

  // 'r' for each draw from seededRand, 'c' for each coin toss, in the order they happened.
  static const std::string& log() { return log_; }

 private:
  static std::uint64_t draw() {
    log_ += 'r';
    const std::size_t k = nextDraw_++;
    if (onDraw != nullptr) onDraw(k + 1);
    if (draws_.empty()) return (k * 0x9E3779B97F4A7C15ull) >> 1;
    return draws_[k % draws_.size()];
  }
  static int toss() {
    log_ += 'c';
    return coins_[nextCoin_++ % coins_.size()];
  }

  static inline std::vector<std::uint64_t> draws_;
  static inline std::vector<int> coins_;
  static inline std::string log_;
  static inline std::size_t nextDraw_ = 0;
  static inline std::size_t nextCoin_ = 0;
};

// The clock at a fixed second, moving on by tick seconds after every reading.
class FixedClock {
 public:
  explicit FixedClock(std::time_t at, std::time_t tick = 0) {
    now_ = at;
    tick_ = tick;
    setClockSource(&read);
  }
  ~FixedClock() { setClockSource(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
  static void set(std::time_t at) { now_ = at; }

 private:
  static std::time_t read() {
    const std::time_t t = now_;
    now_ += tick_;
    return t;
  }
  static inline std::time_t now_ = 0;
  static inline std::time_t tick_ = 0;
};
