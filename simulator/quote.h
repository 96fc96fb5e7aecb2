// The simulated quote: a company name from a fixed table, a price that follows the clock
// and the other figures from seededRand.
#pragma once

#include <string>
#include <string_view>

#include "store/records.h"

// The table's name for exactly this symbol (case and blanks count), else "Unknown Company".
std::string getCompanyName(std::string_view symbol);

// A whole number from 100 to 599: the Unix second modulo 500, plus 100. Draws nothing.
double getRandomPrice();

// One draw each.
double getRandomChange();         // [-5, 5)
double getRandomChangePercent();  // [-5, 5)
double getRandomPERatio();        // [10, 50)
double getRandomROE();            // [5, 35)
double getRandomDebtRatio();      // [20, 100)

// "$" + an amount from 0 to 999 + "B" or "T": one draw, then one coin toss.
std::string getRandomMarketCap();

// A Stock for symbol (kept unchanged), ID 0, stamped with the current local time. Exactly
// six draws in the order change, change percent, market cap, P/E, ROE, debt ratio, and the
// coin between the third and the fourth. Never fails.
Stock fetchQuote(std::string_view symbol);
