// What every fuzz target does when a property breaks: print the property and the input, and
// abort, so libFuzzer (or the replay driver) keeps and reports the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

inline void fuzzRequire(bool ok, const char* property, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\ninput (%zu bytes):", property, input.size());
  for (char c : input) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\n");
  std::abort();
}
