// The Node.js peer of the benchmark: /api/stocks and /api/kline/:symbol answered by node:http
// with better-sqlite3, one worker per core through node:cluster, running the service's SQL on
// every request. Its answers are the service's bytes except where JSON.stringify writes
// otherwise: it escapes neither <, >, & nor U+2028/U+2029, writes -0 as 0, and turns invalid
// UTF-8 into U+FFFD as it decodes; bench/run.sh compares the bytes with that allowed for.
//
//   PORT=8080 DB=stock.db WORKERS=7 node bench/peers/node_peer.js
'use strict';
const cluster = require('node:cluster');
const http = require('node:http');
const path = require('node:path');

const port = Number(process.env.PORT || 8080);
const workers = Number(process.env.WORKERS || 1);

if (cluster.isPrimary) {
  for (let i = 0; i < workers; i++) cluster.fork();
  cluster.on('exit', (worker, code) => {
    console.error(`worker ${worker.process.pid} ended (${code})`);
    process.exit(1);
  });
} else {
  const Database = require(path.join(__dirname, 'node_modules', 'better-sqlite3'));
  const db = new Database(process.env.DB || 'stock.db', { fileMustExist: true });
  const stocks = db.prepare('SELECT * FROM stocks ORDER BY update_time DESC');
  const klines = db.prepare(
    'SELECT date, open, high, low, close, volume FROM klines ' +
      'WHERE symbol = ? ORDER BY date DESC LIMIT 100');

  // The service writes an empty list as null, and ends its answers with a newline.
  const list = (rows) => (rows.length === 0 ? 'null' : JSON.stringify(rows)) + '\n';
  const send = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  };

  http
    .createServer((req, res) => {
      const url = req.url;
      if (url === '/api/stocks') return send(res, 200, list(stocks.all()));
      if (url.startsWith('/api/kline/')) {
        const symbol = decodeURIComponent(url.slice('/api/kline/'.length));
        // The service's record has the symbol key first, left empty by this query.
        const rows = klines.all(symbol).map((r) => ({
          symbol: '', date: r.date, open: r.open, high: r.high, low: r.low, close: r.close, volume: r.volume,
        }));
        return send(res, 200, list(rows));
      }
      send(res, 404, '{"error":"not found"}');
    })
    .listen(port, '127.0.0.1');
}
