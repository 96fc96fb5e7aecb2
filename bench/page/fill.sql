-- Fills the service's SQLite database (its schema already made by a first start) with
-- :stocks stocks, each with 100 days of candles and indicators ending today (local time), as
-- a refresh would have left them: the ten companies the simulator knows first, then made-up
-- symbols. Prices follow a smooth path per stock so the chart has something to draw; every
-- figure stays in the ranges a refresh writes.
--
--   sqlite3 stock.db ".parameter set :stocks 5000" ".read bench/page/fill.sql"
PRAGMA journal_mode = WAL;
BEGIN;
DELETE FROM klines;
DELETE FROM indicators;
DELETE FROM financials;
DELETE FROM stocks;

CREATE TEMP TABLE known (i INTEGER PRIMARY KEY, symbol TEXT, name TEXT);
INSERT INTO known VALUES
  (0, 'AAPL', 'Apple Inc.'), (1, 'MSFT', 'Microsoft Corporation'), (2, 'GOOGL', 'Alphabet Inc.'),
  (3, 'AMZN', 'Amazon.com Inc.'), (4, 'NVDA', 'NVIDIA Corporation'), (5, 'TSLA', 'Tesla Inc.'),
  (6, 'META', 'Meta Platforms Inc.'), (7, 'JPM', 'JPMorgan Chase & Co.'), (8, 'V', 'Visa Inc.'),
  (9, 'JNJ', 'Johnson & Johnson');

-- One row per stock: its symbol, name and the price its path is drawn round.
CREATE TEMP TABLE pick AS
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :stocks)
  SELECT n.i AS i,
         coalesce(known.symbol, 'S' || printf('%04d', n.i)) AS symbol,
         coalesce(known.name, 'Company ' || n.i || ' Holdings') AS name,
         100 + (n.i * 37) % 400 AS base
  FROM n LEFT JOIN known ON known.i = n.i;

-- close(i, k): the close k days back of stock i.
CREATE TEMP TABLE path AS
  WITH RECURSIVE d(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM d WHERE k + 1 < 101)
  SELECT pick.i AS i, pick.symbol AS symbol, d.k AS k,
         pick.base * (1 + 0.08 * sin((d.k + pick.i) / 6.0) + 0.03 * sin(d.k / 2.3 + pick.i)) AS close
  FROM pick, d;
CREATE INDEX temp.path_ik ON path(i, k);

INSERT INTO klines (symbol, date, open, high, low, close, volume)
  SELECT t.symbol, date('now', 'localtime', '-' || t.k || ' days'), y.close,
         max(y.close, t.close) * (1 + (abs(random()) % 1500) / 100000.0),
         min(y.close, t.close) * (1 - (abs(random()) % 1500) / 100000.0),
         t.close, 100000 + abs(random()) % 9000000
  FROM path t JOIN path y ON y.i = t.i AND y.k = t.k + 1
  WHERE t.k < 100
  ORDER BY t.i, t.k;

INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time)
  SELECT p.symbol, date('now', 'localtime', '-' || p.k || ' days'),
         50 + 20 * sin(p.k / 5.0 + p.i), 2 * sin(p.k / 8.0 + p.i), 2 * sin((p.k + 2) / 8.0 + p.i),
         pick.base * (1 + 0.07 * sin((p.k + 2 + p.i) / 6.0)),
         pick.base * (1 + 0.06 * sin((p.k + 5 + p.i) / 6.0)),
         pick.base * (1 + 0.04 * sin((p.k + 10 + p.i) / 6.0)),
         datetime('now', 'localtime')
  FROM path p JOIN pick ON pick.i = p.i
  WHERE p.k < 100
  ORDER BY p.i, p.k;

-- The newest first in the list (it is ordered by update_time), a second apart.
INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, pe_ratio,
                    roe, debt_ratio, update_time)
  SELECT pick.symbol, pick.name, t.close, t.close - y.close, (t.close - y.close) / y.close * 100,
         '$' || (pick.i % 900 + 1) || (CASE pick.i % 7 WHEN 0 THEN 'T' ELSE 'B' END),
         5 + (abs(random()) % 4000) / 100.0, (abs(random()) % 3000) / 100.0,
         (abs(random()) % 8000) / 100.0,
         datetime('now', 'localtime', '-' || pick.i || ' seconds')
  FROM pick JOIN path t ON t.i = pick.i AND t.k = 0 JOIN path y ON y.i = pick.i AND y.k = 1
  ORDER BY pick.i;
COMMIT;
