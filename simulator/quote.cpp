/*
 * Makes up a stock quote: the name comes from a table scan, the price from the clock and the other
 * figures from the shared random generator. fetchQuote() calls one function per figure in a fixed
 * sequence, so a replaced random source and coin give repeatable figures.
 */
#include "simulator/quote.h"

#include <cstdio>

#include "simulator/clock.h"
#include "simulator/random.h"

namespace {

struct Company {
  std::string_view symbol;
  std::string_view name;
};

// The views point at string literals, which live as long as the process.
constexpr Company kCompanies[] = {
    {"AAPL", "Apple Inc."},
    {"MSFT", "Microsoft Corporation"},
    {"GOOGL", "Alphabet Inc."},
    {"AMZN", "Amazon.com Inc."},
    {"NVDA", "NVIDIA Corporation"},
    {"TSLA", "Tesla Inc."},
    {"META", "Meta Platforms Inc."},
    {"JPM", "JPMorgan Chase & Co."},
    {"V", "Visa Inc."},
    {"JNJ", "Johnson & Johnson"},
};

// The market-cap letter, indexed by the coin.
constexpr const char* kSegments[] = {"B", "T"};

double uniform() { return randFloat64(0, 1); }

}  // namespace

std::string getCompanyName(std::string_view symbol) {
  for (const Company& c : kCompanies) {
    if (c.symbol == symbol) return std::string(c.name);
  }
  return "Unknown Company";
}

// Second 1234 gives 234 + 100 = 334; every symbol quoted within one second gets the same price.
double getRandomPrice() { return static_cast<double>(nowSeconds() % 500 + 100); }

double getRandomChange() { return uniform() * 10 - 5; }
double getRandomChangePercent() { return uniform() * 10 - 5; }
double getRandomPERatio() { return 10 + 40 * uniform(); }
double getRandomROE() { return 5 + 30 * uniform(); }
double getRandomDebtRatio() { return 20 + 80 * uniform(); }

std::string getRandomMarketCap() {
  const double u = uniform();
  // The coin indexes kSegments directly, so a source given to setCoinSource must return only 0 or
  // 1. With u = 0.5 and coin 1 the text is "$500T".
  const int coin = tossCoin();
  const int amount = static_cast<int>(u * 1000);  // truncates toward zero: 0 to 999
  char text[32];
  const int n = std::snprintf(text, sizeof text, "$%d%s", amount, kSegments[coin]);
  return std::string(text, static_cast<std::size_t>(n));
}

Stock fetchQuote(std::string_view symbol) {
  Stock s;
  s.Symbol = std::string(symbol);
  // One statement per figure: the order of the draws is part of the contract.
  s.Name = getCompanyName(symbol);
  s.CurrentPrice = getRandomPrice();
  s.Change = getRandomChange();
  s.ChangePercent = getRandomChangePercent();
  s.MarketCap = getRandomMarketCap();
  s.PERatio = getRandomPERatio();
  s.ROE = getRandomROE();
  s.DebtRatio = getRandomDebtRatio();
  // Reads the clock again, so the stamp can be a second later than the one that set the price.
  s.UpdateTime = nowUpdateTimeText();
  return s;
}
