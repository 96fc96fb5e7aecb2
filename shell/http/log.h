// Time-stamped log lines on standard error ("YYYY/MM/DD HH:MM:SS message"), and the fatal
// form that ends the process with status 1. Lines are handed to a thread of the log's own,
// which writes them, so no caller ever waits on standard error (a full pipe, a stalled
// journal): when more than a bounded amount waits, lines are dropped and counted, and once
// standard error takes lines again a line says how many ("⚠️ 标准错误输出阻塞, 丢弃了 N 行日志").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

void logLine(std::string_view message);

// The stamp every line starts with, "YYYY/MM/DD HH:MM:SS " in local time, written at out,
// which has kLogStampRoom bytes; returns its length.
inline constexpr std::size_t kLogStampRoom = 24;
std::size_t formatLogStamp(std::time_t when, char* out);

// Hands whole lines ("...\n" each, already stamped: the access log's blocks) to the writer
// in one piece, or drops them all when they don't fit.
void logLines(std::string_view lines);

// A line whose place matters (the start line before listening, the stop line and a fatal
// one before the exit): kept even when the writer is full, and waited for, with what was
// handed over before it, for a second at most (standard error may never take it).
void logLineAndWait(std::string_view message);

// Writes the line as logLineAndWait does and exits at once with status 1; nothing is closed
// first.
[[noreturn]] void logFatal(std::string_view message);

// Lines dropped so far: not taken in time, or refused by standard error (a pipe whose
// reader has gone).
[[nodiscard]] std::uint64_t droppedLogLines();
// True when a line was dropped within the last `window`.
[[nodiscard]] bool logDroppedWithin(std::chrono::steady_clock::duration window);
