// Plain reference versions of the read answers' field parsing (shell/server/accept_encoding.h,
// conditional.h), written apart from the service's: the codings through a map of names, the
// entity tags through tokens checked afterwards, for the request fuzz target to compare with.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/server/accept_encoding.h"

// Turns an Accept-Encoding value into gzip and identity weights, and an If-None-Match value into a
// yes or no for one entity tag. The weights come from splitting at commas and then semicolons,
// trimming, lowering case and keeping the best weight per name in a map. The tags come from a
// left-to-right scan into tokens, whose order is judged only afterwards. Nothing is shared between
// calls, and malformed text ends in a skipped element or a false answer, not an error.
inline std::string referenceTrim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

inline std::string referenceLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// getline yields no empty part after a final separator: "a," gives one part and "" gives none,
// while ";q=1" still gives an empty first part.
inline std::vector<std::string> referenceSplit(const std::string& s, char on) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, on)) parts.push_back(part);
  return parts;
}

// A qvalue in thousandths, by its digits: "0" or "1", then optionally "." and up to three.
inline std::optional<int> referenceQ(const std::string& text) {
  if (text == "0" || text == "1") return (text[0] - '0') * 1000;
  if (text.size() < 2 || text.size() > 5 || text[1] != '.') return std::nullopt;
  std::string decimals = text.substr(2);
  for (const char c : decimals) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Padding on the right turns the digits into thousandths: "0.5" becomes "500", and "1." becomes
  // "000", so it counts as 1000.
  decimals.resize(3, '0');
  const int fraction = std::stoi(decimals);
  if (text[0] == '0') return fraction;
  // One is the ceiling: "1.000" passes, "1.001" is refused.
  if (text[0] == '1' && fraction == 0) return 1000;
  return std::nullopt;
}

inline CodingWeights referenceWeights(std::optional<std::string_view> field) {
  std::map<std::string, int> best;
  if (field) {
    for (const std::string& element : referenceSplit(std::string(*field), ',')) {
      const std::vector<std::string> parts = referenceSplit(element, ';');
      if (parts.empty()) continue;
      std::string name = referenceLower(referenceTrim(parts[0]));
      if (name.empty()) continue;
      std::optional<int> weight = 1000;
      // A bad weight ends the loop and drops the whole element; of several valid ones the last
      // counts.
      for (std::size_t i = 1; i < parts.size() && weight; ++i) {
        const std::string param = referenceTrim(parts[i]);
        if (referenceLower(param.substr(0, 2)) == "q=") weight = referenceQ(param.substr(2));
      }
      if (!weight) continue;
      if (name == "x-gzip") name = "gzip";
      // Duplicates keep the highest weight, with x-gzip already counted as gzip.
      if (!best.contains(name) || best[name] < *weight) best[name] = *weight;
    }
  }
  // A coding's own entry beats "*", which beats the default: "gzip;q=0.5, *;q=0.2" gives gzip 500
  // and identity 200. With no field, gzip is 0 and identity 1, the smallest weight above refusal.
  const auto pick = [&best](const char* name, int otherwise) {
    if (best.contains(name)) return best[name];
    return best.contains("*") ? best["*"] : otherwise;
  };
  return {.gzip = pick("gzip", 0), .identity = pick("identity", 1)};
}

// The field cut into tokens: a comma, an entity tag (its quoted text, weak or not), or junk.
struct ReferenceToken {
  enum Kind { Comma, Tag, Junk } kind;
  std::string quoted;
};

inline std::vector<ReferenceToken> referenceTokens(std::string_view s) {
  std::vector<ReferenceToken> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == ',') {
      tokens.push_back({ReferenceToken::Comma, ""});
      ++i;
    } else {
      const std::size_t quote = s.substr(i, 2) == "W/" ? i + 2 : i;
      // The search for the closing quote skips over commas, so "a,b" in quotes is one tag.
      const std::size_t close = quote < s.size() && s[quote] == '"' ? s.find('"', quote + 1)
                                                                    : std::string_view::npos;
      if (close == std::string_view::npos) {
        tokens.push_back({ReferenceToken::Junk, ""});
        return tokens;
      }
      // The kept text includes both quotes but not W/, so weak and strong tags compare equal.
      std::string quoted(s.substr(quote, close + 1 - quote));
      for (std::size_t k = 1; k + 1 < quoted.size(); ++k) {
        // Unsigned, so that bytes from 0x80 up pass instead of looking negative.
        const auto u = static_cast<unsigned char>(quoted[k]);
        if (u < 0x21 || u == 0x7F) {
          tokens.push_back({ReferenceToken::Junk, ""});
          return tokens;
        }
      }
      tokens.push_back({ReferenceToken::Tag, quoted});
      i = close + 1;
    }
  }
  return tokens;
}

inline bool referenceNoneMatch(std::optional<std::string_view> field, std::string_view tag) {
  if (!field) return false;
  if (referenceTrim(std::string(*field)) == "*") return true;
  const std::vector<ReferenceToken> tokens = referenceTokens(*field);
  bool matched = false;
  bool afterTag = false;
  for (const ReferenceToken& t : tokens) {
    // No early return on a match: junk further on, or two tags without a comma between them, still
    // makes the whole field match nothing. Extra commas do no harm.
    if (t.kind == ReferenceToken::Junk || (t.kind == ReferenceToken::Tag && afterTag)) return false;
    afterTag = t.kind == ReferenceToken::Tag;
    matched = matched || (afterTag && t.quoted == tag);
  }
  return matched;
}
