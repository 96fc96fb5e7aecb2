// The process's random sources: seededRand, the one clock-seeded generator every simulated
// figure comes from, and the independent fair coin of the market-cap letter.
#pragma once

#include <cstdint>

// Seeds seededRand from the clock in nanoseconds, so every start gives another sequence.
// Call once at process start, before anything draws.
void seedGenerators();

// The next uniform integer in [0, 2^63) from seededRand. Safe from any thread: each draw
// takes the generator's lock.
std::uint64_t seededRand();

// Uniform in [min, max) from one or more draws of seededRand (a draw that rounds up to 1
// is drawn again).
double randFloat64(double min, double max);

// 0 or 1 with equal odds, from a system-seeded generator of its own; safe from any thread.
int tossCoin();

// Test seams: while set, seededRand() returns next() and tossCoin() returns toss() instead
// of drawing. nullptr restores the real generator. Set them only while nothing else draws.
void setRandSource(std::uint64_t (*next)());
void setCoinSource(int (*toss)());
