// Browser test of the dashboard page against the real server. It starts the stock-dashboard
// executable on a port the kernel picks, in a fresh temporary working directory (so the
// database starts empty, with templates/ linked in) and talks to it over loopback only. It drives Debian's
// headless Chromium over the DevTools protocol on a pipe (--remote-debugging-pipe; the one npm
// package, axe-core, is put into the page from --modules) and checks what a person would see: the empty list offers quick picks,
// a quick pick refreshes through the page, stocks refreshed over HTTP appear in the list with
// rises red and falls green, sorting works, selecting a stock draws every day with MA,
// volume, RSI and MACD panes, the crosshair shows the day's values, the quote panel reads the
// newest two days, financials show their empty state (the market model's figures under
// SIMULATION=market), search finds a stock by part of its name, an unknown symbol gets plain empty
// states, the page fits a phone, and no script error is raised; then the faults users
// tripped over and the features they expect, one check each; the server is stopped and
// started again on its port for the outage, and a second one, its database filled with
// 5,000 stocks by SQL, serves the checks of a whole market. Screenshots (light, dark,
// phone light and dark, and one at a failure) go into the --out folder for a person to look
// at. Chromium is found through $CHROMIUM or on PATH; without it the test exits 77, which
// CTest counts as skipped.
//
//   node dashboard_test.mjs --server build/stock-dashboard --templates templates \
//     --modules build/tests/browser/modules/node_modules --out build

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { axeFaults, axeSource, focusLook, focusRing, layoutShiftRecorder, layoutShiftScore, sidewaysOverflow } from './measures.mjs';

const SKIP = 77;
// The page asks for a year of trading days. A classic refresh stores 100 calendar days; the
// market model (SIMULATION=market, passed on to the server) stores 260 trading days.
const CHART_DAYS = 250;
const MARKET = process.env.SIMULATION === 'market';
const STORED_DAYS = MARKET ? CHART_DAYS : 100;
const STEP_TIMEOUT_MS = 15000;
const WATCHDOG_MS = 200000;

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || argv[i + 1] === undefined) throw new Error('bad argument: ' + argv[i]);
    opts[argv[i].slice(2)] = argv[i + 1];
  }
  for (const need of ['server', 'templates', 'out', 'modules']) {
    if (!opts[need]) throw new Error('missing --' + need);
  }
  return opts;
}

function findChromium() {
  const named = process.env.CHROMIUM;
  if (named) return fs.existsSync(named) ? named : null;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch { /* keep looking */ }
    }
  }
  return null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/* ---------- the server under test ---------- */

// The server is started on PORT=0, a port the kernel picks, and tells it in its start line:
// a port probed free beforehand could be taken by another process before the server bound
// it. The line is written once the server listens, so it answers from then on. A fixed port
// (a restart where the page expects its server) is asked for as it is.
async function startServer(exe, workDir, fixedPort) {
  const proc = spawn(exe, [], { cwd: workDir, env: { ...process.env, PORT: String(fixedPort || 0) }, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = [];
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (text) => log.push(text));
  proc.stderr.on('data', (text) => log.push(text));
  const port = await new Promise((resolve) => {
    let stderr = '';
    const timer = setTimeout(() => resolve(null), 15000);
    const done = (value) => { clearTimeout(timer); proc.stderr.off('data', read); resolve(value); };
    const read = (text) => {
      stderr += text;
      const started = /🚀 服务器启动: http:\/\/localhost:(\d+)\n/.exec(stderr);
      if (started) done(Number(started[1]));
    };
    proc.stderr.on('data', read);
    proc.on('exit', (code, signal) => { log.push('exited: ' + JSON.stringify({ code, signal }) + '\n'); done(null); });
    proc.on('error', (err) => { log.push('failed: ' + String(err) + '\n'); done(null); });
  });
  if (port) return { proc, base: 'http://127.0.0.1:' + port, log, port };
  proc.kill('SIGKILL');
  console.error('server did not start' + (fixedPort ? ' on port ' + fixedPort : '') + ':\n' + log.join(''));
  throw new Error('could not start ' + exe);
}

async function refreshOverHttp(base, symbol) {
  const res = await fetch(base + '/api/refresh/' + encodeURIComponent(symbol));
  const body = await res.text();
  if (res.status !== 200) throw new Error('refresh ' + symbol + ': status ' + res.status + ': ' + body.trim());
  const data = JSON.parse(body);
  if (data.message !== '数据刷新成功' || data.symbol !== symbol) throw new Error('refresh ' + symbol + ': unexpected answer ' + body.trim());
  return data;
}

async function getJSON(base, p) {
  const res = await fetch(base + p);
  if (res.status !== 200) throw new Error(p + ': status ' + res.status);
  return res.json();
}

// Writes to the server's database as another program would, through Debian's sqlite3 shell.
function runSQL(db, statement) {
  return execFileSync('sqlite3', ['-batch', db, statement], { timeout: 10000 }).toString();
}

// Holds the database's write lock from a sqlite3 shell until released, so that a refresh
// waits on it (and fails after the server's 5 s busy timeout).
async function holdWriteLock(db) {
  const proc = spawn('sqlite3', ['-batch', db], { stdio: ['pipe', 'pipe', 'inherit'] });
  const locked = new Promise((resolve) => proc.stdout.on('data', (b) => { if (b.toString().includes('locked')) resolve(); }));
  proc.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
  await Promise.race([locked, sleep(10000).then(() => { throw new Error('sqlite3 did not take the write lock'); })]);
  return () => new Promise((resolve) => { proc.once('exit', resolve); proc.stdin.end('COMMIT;\n'); });
}

/* ---------- a DevTools client over the pipe ---------- */

function launchChromium(exe, userDataDir) {
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-extensions', '--disable-dev-shm-usage', '--hide-scrollbars', '--mute-audio',
    '--user-data-dir=' + userDataDir, '--remote-debugging-pipe', 'about:blank',
  ];
  // The sandbox refuses to start as root; everyone else keeps it.
  if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
  // Its own process group, so that its helper processes can be stopped along with it.
  const proc = spawn(exe, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true });
  const stderr = [];
  proc.stderr.on('data', (b) => { stderr.push(b.toString()); if (stderr.length > 200) stderr.shift(); });
  return { proc, stderr, client: cdpClient(proc.stdio[3], proc.stdio[4]) };
}

function cdpClient(writer, reader) {
  let nextId = 1;
  const pending = new Map();
  let listeners = [];
  let buffered = '';
  reader.on('data', (chunk) => {
    buffered += chunk.toString('utf8');
    let end;
    while ((end = buffered.indexOf('\0')) >= 0) {
      const msg = JSON.parse(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
      if (msg.id && pending.has(msg.id)) {
        const { resolve, reject, method } = pending.get(msg.id);
        pending.delete(msg.id);
        if (msg.error) reject(new Error(method + ': ' + msg.error.message));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const fn of listeners) fn(msg);
      }
    }
  });
  reader.on('close', () => {
    for (const { reject, method } of pending.values()) reject(new Error(method + ': browser closed the pipe'));
    pending.clear();
  });
  return {
    send(method, params, sessionId) {
      const id = nextId++;
      const msg = { id, method, params: params || {} };
      if (sessionId) msg.sessionId = sessionId;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject, method });
        writer.write(JSON.stringify(msg) + '\0');
      });
    },
    on(fn) { listeners.push(fn); },
    off(fn) { listeners = listeners.filter((f) => f !== fn); },
  };
}

async function openPage(client) {
  const { targetId } = await client.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await client.send('Target.attachToTarget', { targetId, flatten: true });
  const send = (method, params) => client.send(method, params, sessionId);
  const problems = [];
  const session = { send, problems };
  client.on((msg) => {
    if (msg.sessionId !== sessionId) return;
    if (msg.method === 'Runtime.exceptionThrown') {
      const d = msg.params.exceptionDetails;
      problems.push('uncaught: ' + ((d.exception && d.exception.description) || d.text));
    } else if (msg.method === 'Runtime.consoleAPICalled' && (msg.params.type === 'error' || msg.params.type === 'assert')) {
      problems.push('console.' + msg.params.type + ': ' + msg.params.args.map((a) => a.value ?? a.description).join(' '));
    } else if (msg.method === 'Log.entryAdded' && msg.params.entry.level === 'error' && msg.params.entry.source !== 'network') {
      // HTTP errors (the expected 404s) are checked through what the page shows instead.
      problems.push('log: ' + msg.params.entry.text);
    }
  });
  session.on = (fn) => {
    const own = (msg) => { if (msg.sessionId === sessionId) fn(msg); };
    client.on(own);
    return () => client.off(own);
  };
  await send('Page.enable');
  await send('Runtime.enable');
  await send('Log.enable');
  return session;
}

function makePage(session) {
  const { send } = session;
  const page = {
    problems: session.problems,
    send,
    async eval(expression) {
      const r = await send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
      if (r.exceptionDetails) throw new Error('page script failed: ' + (r.exceptionDetails.exception?.description || r.exceptionDetails.text));
      return r.result.value;
    },
    async waitFor(expression, label, timeout) {
      const deadline = Date.now() + (timeout || STEP_TIMEOUT_MS);
      let last;
      while (Date.now() < deadline) {
        last = await page.eval(expression);
        if (last) return last;
        await sleep(100);
      }
      // What the page told its user is usually the quickest clue to why it never got there.
      const notice = await page.eval(`document.querySelector('#notice-wrap')?.hidden === false ? document.querySelector('#notice').textContent : ''`);
      throw new Error('timed out waiting for ' + label + ' (last value: ' + JSON.stringify(last) + ')' + (notice ? '; the page says: ' + notice.replace(/\s*×\s*$/, '').trim() : ''));
    },
    async viewport(width, height, mobile) {
      await send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: mobile ? 2 : 1, mobile: Boolean(mobile) });
      await send('Emulation.setTouchEmulationEnabled', { enabled: Boolean(mobile) });
    },
    // Until the page has drawn a frame after what it was sent: what input and scrolls change
    // is painted (and a scroll position set from script reaches the compositor, where the next
    // wheel is aimed) in the frame after them.
    async frameDrawn() {
      await page.eval('new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))');
    },
    async colorScheme(value) {
      await send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value }] });
    },
    async goto(url) {
      // A URL that differs only in its hash would not load the page afresh.
      await send('Page.navigate', { url: 'about:blank' });
      await page.waitFor('location.href === "about:blank"', 'blank page');
      await send('Page.navigate', { url });
      // The page may put the selected stock into the hash as soon as it starts.
      const bare = JSON.stringify(url.split('#')[0]);
      await page.waitFor('document.readyState === "complete" && location.href.split("#")[0] === ' + bare, 'page load of ' + url);
    },
    async center(selector) {
      const box = await page.waitFor(`(() => {
        const node = document.querySelector(${JSON.stringify(selector)});
        if (!node) return null;
        node.scrollIntoView({ block: 'center', inline: 'center' });
        const r = node.getBoundingClientRect();
        return r.width > 0 && r.height > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
      })()`, 'visible ' + selector);
      return box;
    },
    async mouse(type, x, y) {
      await send('Input.dispatchMouseEvent', { type, x, y, button: type === 'mouseMoved' ? 'none' : 'left', clickCount: type === 'mouseMoved' ? 0 : 1 });
    },
    async click(selector) {
      const { x, y } = await page.center(selector);
      await page.mouse('mouseMoved', x, y);
      await page.mouse('mousePressed', x, y);
      await page.mouse('mouseReleased', x, y);
    },
    async type(selector, text) {
      await page.click(selector);
      await send('Input.insertText', { text });
    },
    // Requests whose URL matches fail as if the server could not be reached, until the
    // returned function is called.
    async unreachable(urlPattern) {
      return page.intercept(urlPattern, (requestId) => send('Fetch.failRequest', { requestId, errorReason: 'ConnectionRefused' }));
    },
    // Requests whose URL matches are answered by answer(requestId, request) until the
    // returned function is called.
    async intercept(urlPattern, answer) {
      const off = session.on((msg) => {
        if (msg.method === 'Fetch.requestPaused') answer(msg.params.requestId, msg.params.request).catch(() => {});
      });
      await send('Fetch.enable', { patterns: [{ urlPattern }] });
      return async () => { off(); await send('Fetch.disable'); };
    },
    // What the page asked the server for and what came back, as the network saw it.
    async watchNetwork() {
      const seen = [];
      const extra = new Map();
      session.on((msg) => {
        if (msg.method === 'Network.requestWillBeSent') seen.push({ id: msg.params.requestId, url: msg.params.request.url, status: null });
        // The status on the wire: a revalidated answer reaches the page as the cached 200.
        else if (msg.method === 'Network.responseReceivedExtraInfo') {
          extra.set(msg.params.requestId, msg.params.statusCode);
          const r = seen.find((x) => x.id === msg.params.requestId);
          if (r && r.status !== null) r.status = msg.params.statusCode;
        }
        else if (msg.method === 'Network.responseReceived') {
          const r = seen.find((x) => x.id === msg.params.requestId);
          if (r) r.status = extra.get(msg.params.requestId) || msg.params.response.status;
        }
      });
      await send('Network.enable');
      return {
        asked: (pathStart) => seen.filter((r) => new URL(r.url).pathname.startsWith(pathStart)),
      };
    },
    async tap(x, y) {
      await send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
      await send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    },
    async key(key, code, keyCode, shift) {
      for (const type of ['keyDown', 'keyUp']) {
        await send('Input.dispatchKeyEvent', { type, key, code: code || key, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode, modifiers: shift ? 8 : 0 });
      }
    },
    async screenshot(file) {
      await page.eval('window.scrollTo(0, 0)');
      const { cssContentSize } = await send('Page.getLayoutMetrics');
      const clip = { x: 0, y: 0, width: Math.ceil(cssContentSize.width), height: Math.ceil(cssContentSize.height), scale: 1 };
      const { data } = await send('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true, clip });
      fs.writeFileSync(file, Buffer.from(data, 'base64'));
      console.log('# screenshot: ' + file);
    },
  };
  return page;
}

/* ---------- checks ---------- */

const q = JSON.stringify;
const text = (selector) => `(document.querySelector(${q(selector)})?.textContent || '')`;
const count = (selector) => `document.querySelectorAll(${q(selector)}).length`;
// The value beside a label in one of the page's metric lists.
const metric = (selector, label) => `(Array.from(document.querySelectorAll(${q(selector + ' .metric')})).find((m) => m.querySelector('dt').textContent === ${q(label)})?.querySelector('dd').textContent || '')`;

// Waits for a condition on this side of the pipe (what the network saw, say).
async function until(fn, label, timeout) {
  const deadline = Date.now() + (timeout || STEP_TIMEOUT_MS);
  while (Date.now() < deadline) {
    if (fn()) return;
    await sleep(50);
  }
  throw new Error('timed out waiting for ' + label);
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

const money = (v) => v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

function pointsIn(d) {
  return (d.match(/[ML]/g) || []).length;
}

// The page charts the newest dates, up to a year of them, one candle each, however often the
// stock was refreshed.
async function checkChart(page, symbol, base) {
  const candles = await getJSON(base, '/api/kline/' + encodeURIComponent(symbol) + '?days=' + CHART_DAYS);
  const n = candles.length;
  assert(n === STORED_DAYS, symbol + ': the service has ' + n + ' dates, want ' + STORED_DAYS);
  await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === ${q(symbol)}`, 'detail of ' + symbol);
  // Narrow, the chart opens on fewer days: every day is what is checked here. The range
  // buttons tell only once this chart is drawn: while it loads they still show the last one's.
  await page.waitFor(`(document.querySelector('#kline-svg')?.getAttribute('aria-label') || '').startsWith(${q(symbol + ' ')})`, 'the chart of ' + symbol);
  if (await page.eval(`document.querySelector('#chart-range button[data-range="all"]')?.getAttribute('aria-pressed') !== 'true'`)) {
    await showEveryDay(page, symbol);
  }
  await page.waitFor(`${count('#kline-svg rect.candle')} === ${n} && document.querySelector('#kline-svg').getAttribute('aria-label').startsWith(${q(symbol + ' ')})`, n + ' candles of ' + symbol);
  const drawn = await page.eval(`(() => {
    const svg = document.querySelector('#kline-svg');
    const d = (sel) => svg.querySelector(sel)?.getAttribute('d') || '';
    const rects = svg.querySelectorAll('rect.candle');
    return {
      volumes: svg.querySelectorAll('.pane-volume rect.vol').length,
      ma5: d('path.ma5'), ma10: d('path.ma10'), ma20: d('path.ma20'),
      rsi: d('path.rsi-line'), macd: d('path.macd-line'), signal: d('path.signal-line'),
      hist: svg.querySelectorAll('.pane-macd rect.hist').length,
      firstDate: rects[0].dataset.date, lastDate: rects[rects.length - 1].dataset.date,
      axis: Array.from(svg.querySelectorAll('.date-axis text')).map((t) => t.textContent),
    };
  })()`);
  assert(drawn.volumes === n, 'volume bars: ' + drawn.volumes);
  for (const key of ['ma5', 'ma10', 'ma20', 'rsi', 'macd', 'signal']) {
    assert(pointsIn(drawn[key]) === n, key + ' line has ' + pointsIn(drawn[key]) + ' points');
  }
  assert(drawn.hist === n, 'MACD histogram bars: ' + drawn.hist);
  const newest = candles[0].date;
  const oldest = candles[candles.length - 1].date;
  assert(drawn.lastDate === newest && drawn.firstDate === oldest, 'candles run ' + drawn.firstDate + '..' + drawn.lastDate + ', want ' + oldest + '..' + newest);
  const axisFault = dateAxisFault(drawn.axis, oldest, newest);
  assert(drawn.axis.length >= 4 && !axisFault, 'date axis: ' + drawn.axis.join(' ') + ': ' + axisFault);
  return candles;
}

// A classic refresh makes no financial figures; the market model stores a row of them.
const financialsShown = MARKET ? `document.querySelector('#financials-view') !== null` : `${text('#financials')}.includes('财务数据不存在')`;

// Counts and amounts as Chinese text writes them: in 万, 亿 or 万亿 with two decimals, under
// 万 as a plain number.
function inChineseUnits(v) {
  const unit = [[1e12, '万亿'], [1e8, '亿'], [1e4, '万']].find(([size]) => Math.abs(v) >= size);
  if (unit) return money(v / unit[0]) + unit[1];
  return Math.abs(v) >= 100 ? String(Math.round(v)) : v.toFixed(2);
}

// What the quote panel should read, worked out from the service's days (any number of rows
// a date): the newest date's row and the close of the date before it.
function quoteFigures(candles) {
  const newestDate = candles.reduce((max, c) => (c.date > max ? c.date : max), '');
  const day = candles.find((c) => c.date === newestDate);
  const beforeDate = candles.reduce((max, c) => (c.date < newestDate && c.date > max ? c.date : max), '');
  const before = candles.find((c) => c.date === beforeDate);
  const dash = '—';
  return {
    date: day.date,
    figures: {
      今开: money(day.open),
      昨收: before ? money(before.close) : dash,
      最高: money(day.high),
      最低: money(day.low),
      '成交量(股)': inChineseUnits(day.volume),
      '成交额(估)': inChineseUnits(day.close * day.volume),
      振幅: before ? money((day.high - day.low) / before.close * 100) + '%' : dash,
    },
    volumeTitle: day.volume.toLocaleString('en-US') + ' 股',
    close: day.close,
    previousClose: before ? before.close : null,
  };
}

// The quote panel as a reader finds it: the group named 当日行情 in the detail view, its
// labels and figures.
const quotePanel = `(() => {
  const group = Array.from(document.querySelectorAll('#detail-view [role="group"]')).find((g) => {
    const label = document.getElementById(g.getAttribute('aria-labelledby') || '');
    return label && label.textContent.startsWith('当日行情');
  });
  if (!group) return null;
  const figures = {};
  const titles = {};
  for (const dt of group.querySelectorAll('dt')) {
    const dd = dt.nextElementSibling;
    figures[dt.textContent] = dd ? dd.textContent : null;
    titles[dt.textContent] = dd ? dd.title : null;
  }
  return { label: document.getElementById(group.getAttribute('aria-labelledby')).textContent, text: group.textContent, figures, titles };
})()`;

// Waits for the panel to read what the service's newest days say, and returns those days.
async function checkQuotePanel(page, symbol, base) {
  const candles = await getJSON(base, '/api/kline/' + encodeURIComponent(symbol) + '?days=' + CHART_DAYS);
  const want = quoteFigures(candles);
  try {
    await page.waitFor(`(() => { const p = ${quotePanel}; return p && p.label.includes(${q(want.date)}) && JSON.stringify(p.figures) === ${q(q(want.figures))}; })()`,
      'the quote panel of ' + symbol);
  } catch (err) {
    const seen = await page.eval(quotePanel);
    throw new Error(err.message + ': it reads ' + (seen ? q(seen.label) + ' ' + q(seen.figures) : 'nowhere') + ', want ' + want.date + ' ' + q(want.figures));
  }
  const shown = await page.eval(quotePanel);
  assert(shown.titles['成交量(股)'] === want.volumeTitle, 'the volume in full reads ' + q(shown.titles['成交量(股)']) + ', want ' + q(want.volumeTitle));
  assert(shown.text.includes('按收盘价估算') || /按收盘价估算/.test(shown.titles['成交额(估)']), 'the panel does not say 成交额 is an estimate: ' + q(shown));
  if (MARKET) {
    // The market model's quote is its newest candle: 现价 is the close the panel reads, and
    // the change runs from the close before it.
    const price = await page.eval(`document.querySelector('#detail-view .price-big').textContent`);
    const stock = await getJSON(base, '/api/stock/' + encodeURIComponent(symbol));
    assert(price === money(want.close), '现价 ' + price + ', the newest candle closes at ' + money(want.close));
    assert(want.previousClose === null || Math.abs(stock.current_price - stock.change - want.previousClose) < 0.005,
      'the quote changed ' + stock.change + ' to ' + stock.current_price + ', the close before is ' + want.previousClose);
  }
  return candles;
}

// The axis writes MM-DD, and the whole date on the first tick of a year after the first
// tick's: rebuilt into dates, the ticks must run forward between the oldest and the newest
// day drawn, end on the newest, and carry a year exactly where one begins.
function dateAxisFault(labels, oldest, newest) {
  let year = null;
  let previous = null;
  for (const [i, label] of labels.entries()) {
    let date;
    if (/^\d{4}-\d{2}-\d{2}$/.test(label)) {
      if (i === 0) return 'the first tick ' + label + ' carries its year';
      if (label.slice(0, 4) === year) return label + ' carries the year of the tick before it';
      date = label;
    } else if (/^\d{2}-\d{2}$/.test(label)) {
      // The first tick's year is the oldest day's, or the next one's when the first tick
      // falls after a turn of the year within the days drawn.
      if (year === null) year = oldest.slice(0, 4) + '-' + label < oldest ? newest.slice(0, 4) : oldest.slice(0, 4);
      date = year + '-' + label;
    } else {
      return 'the tick ' + JSON.stringify(label) + ' is neither MM-DD nor YYYY-MM-DD';
    }
    if (date < oldest || date > newest) return date + ' lies outside ' + oldest + '..' + newest;
    if (previous !== null && date <= previous) return date + ' follows ' + previous;
    year = date.slice(0, 4);
    previous = date;
  }
  return previous === newest ? null : 'the last tick is ' + previous + ', want ' + newest;
}

// The date text months calendar months before date, on the same day of the month or the
// shorter month's last (independent of the page's own arithmetic: through UTC days).
function monthsBefore(date, months) {
  const [y, m, d] = date.split('-').map(Number);
  const first = new Date(Date.UTC(y, m - 1 - months, 1));
  const last = new Date(Date.UTC(first.getUTCFullYear(), first.getUTCMonth() + 1, 0)).getUTCDate();
  first.setUTCDate(Math.min(d, last));
  return first.toISOString().slice(0, 10);
}

// A phone's chart opens on as many of the newest days as it can show at a readable width;
// 全部 brings every day in.
async function showEveryDay(page, symbol) {
  await page.waitFor(`(document.querySelector('#kline-svg')?.getAttribute('aria-label') || '').startsWith(${q(symbol + ' ')})`, 'the chart of ' + symbol);
  await page.click('#chart-range button[data-range="all"]');
}

async function run(opts, chromiumPath) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'dashboard-browser-'));
  const workDir = path.join(scratch, 'work');
  fs.mkdirSync(workDir);
  fs.symlinkSync(path.resolve(opts.templates), path.join(workDir, 'templates'));
  fs.mkdirSync(opts.out, { recursive: true });
  const db = path.join(workDir, 'stock.db');
  const shot = (suffix) => path.join(opts.out, 'browser-screenshot' + suffix + '.png');

  let server = null;
  let market = null;
  let browser = null;
  const results = [];
  const exited = (proc, ms) => new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve(true);
    const timer = setTimeout(() => resolve(false), ms);
    proc.once('exit', () => { clearTimeout(timer); resolve(true); });
  });
  // The browser's helpers keep writing the profile until they have gone, so close it properly
  // and stop its whole process group before the scratch folder is removed.
  const cleanup = async () => {
    if (browser) {
      browser.client.send('Browser.close').catch(() => {});
      await exited(browser.proc, 5000);
      try { process.kill(-browser.proc.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    for (const running of [server, market]) {
      if (!running) continue;
      running.proc.kill('SIGKILL');
      await exited(running.proc, 5000);
    }
    try {
      fs.rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (err) {
      console.log('# could not remove ' + scratch + ': ' + err.message);
    }
  };
  const watchdog = setTimeout(async () => {
    console.log('not ok - the whole test took longer than ' + WATCHDOG_MS / 1000 + 's');
    await cleanup();
    process.exit(1);
  }, WATCHDOG_MS);

  let page = null;
  let failed = false;
  async function check(name, body) {
    if (failed) {
      results.push({ name, ok: false, skipped: true });
      console.log('not ok - ' + name + ' # not run after an earlier failure');
      return;
    }
    try {
      await body();
      results.push({ name, ok: true });
      console.log('ok - ' + name);
    } catch (err) {
      failed = true;
      results.push({ name, ok: false });
      console.log('not ok - ' + name + '\n#   ' + String(err.message).replace(/\n/g, '\n#   '));
    }
  }

  try {
    server = await startServer(path.resolve(opts.server), workDir);
    browser = launchChromium(chromiumPath, path.join(scratch, 'profile'));
    page = makePage(await openPage(browser.client));
    await page.viewport(1440, 900, false);
    await page.colorScheme('light');
    const base = server.base;

    await check('an empty database offers the ten known symbols as quick picks', async () => {
      await page.goto(base + '/');
      await page.waitFor(`${count('#quick-picks .chip')} === 10`, 'ten quick picks');
      const picks = await page.eval(`Array.from(document.querySelectorAll('#quick-picks .chip')).map((b) => b.textContent).join(' ')`);
      assert(picks === 'AAPL MSFT GOOGL AMZN NVDA TSLA META JPM V JNJ', 'quick picks: ' + picks);
      assert((await page.eval(text('#detail'))).includes('尚未选择股票'), 'detail should say nothing is selected');
    });

    await check('a quick pick refreshes its symbol and shows the server message', async () => {
      await page.click('#quick-picks .chip[data-symbol="AAPL"]');
      await page.waitFor(`${text('#notice')}.includes('数据刷新成功')`, 'refresh notice');
      await page.waitFor(`${count('.stocks tbody tr[data-symbol="AAPL"]')} === 1`, 'AAPL row');
      await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === 'AAPL'`, 'AAPL opened after its refresh');
    });

    const refreshed = ['MSFT', 'NVDA', 'JPM'];
    await check('stocks refreshed over HTTP are listed, rises red and falls green', async () => {
      for (const sym of refreshed) await refreshOverHttp(base, sym);
      await page.goto(base + '/');
      await page.waitFor(`${count('.stocks tbody tr')} === 4`, 'four rows');
      const rows = await page.eval(`Array.from(document.querySelectorAll('.stocks tbody tr')).map((tr) => {
        const pill = tr.querySelector('.pill');
        const rgb = getComputedStyle(pill).color.match(/[\\d.]+/g).map(Number);
        return { symbol: tr.dataset.symbol, name: tr.children[1].textContent, pct: pill.textContent, cls: pill.className, rgb };
      })`);
      const symbols = rows.map((r) => r.symbol).sort();
      assert(q(symbols) === q(['AAPL', 'JPM', 'MSFT', 'NVDA']), 'rows: ' + symbols.join(','));
      const jpm = rows.find((r) => r.symbol === 'JPM');
      assert(jpm.name === 'JPMorgan Chase & Co.', 'JPM name shown as ' + jpm.name);
      const stocks = await getJSON(base, '/api/stocks');
      for (const r of rows) {
        const s = stocks.find((x) => x.symbol === r.symbol);
        const value = Number(s.change_percent.toFixed(2));
        const [red, green] = r.rgb;
        if (value > 0) assert(r.pct.startsWith('+') && red > green + 60, r.symbol + ' rises but shows ' + r.pct + ' in rgb(' + r.rgb + ')');
        if (value < 0) assert(r.pct.startsWith('-') && green > red + 60, r.symbol + ' falls but shows ' + r.pct + ' in rgb(' + r.rgb + ')');
        assert(r.pct === (value > 0 ? '+' : '') + value.toFixed(2) + '%', r.symbol + ' change percent ' + r.pct + ' for ' + s.change_percent);
      }
    });

    await check('clicking a column header sorts the list both ways', async () => {
      const prices = `Array.from(document.querySelectorAll('.stocks tbody td.price')).map((td) => Number(td.textContent.replace(/,/g, '')))`;
      await page.click('.sort-btn[data-key="current_price"]');
      await page.waitFor(`document.querySelector('.sort-btn[data-key="current_price"]').closest('th').getAttribute('aria-sort') === 'descending'`, 'descending sort');
      const down = await page.eval(prices);
      assert(down.every((v, i) => i === 0 || down[i - 1] >= v), 'not descending: ' + down);
      await page.click('.sort-btn[data-key="current_price"]');
      await page.waitFor(`document.querySelector('.sort-btn[data-key="current_price"]').closest('th').getAttribute('aria-sort') === 'ascending'`, 'ascending sort');
      const up = await page.eval(prices);
      assert(up.every((v, i) => i === 0 || up[i - 1] <= v), 'not ascending: ' + up);
      await page.click('.sort-btn[data-key="symbol"]');
      const syms = await page.eval(`Array.from(document.querySelectorAll('.stocks tbody tr')).map((tr) => tr.dataset.symbol).join(',')`);
      assert(syms === 'AAPL,JPM,MSFT,NVDA', 'by symbol: ' + syms);
    });

    let nvdaCandles = null;
    await check('selecting a stock draws every day with MA, volume, RSI and MACD panes', async () => {
      await page.click('.stocks tbody tr[data-symbol="NVDA"]');
      nvdaCandles = await checkChart(page, 'NVDA', base);
      const detail = await page.eval(text('#detail'));
      assert(detail.includes('NVIDIA Corporation'), 'detail: ' + detail);
      assert(await page.eval(`document.querySelector('.stocks tbody tr[data-symbol="NVDA"]').classList.contains('selected')`), 'NVDA row not marked');
    });

    await check(MARKET ? 'the financials panel shows the market model\'s figures' : 'the financials panel shows its empty state', async () => {
      await page.waitFor(financialsShown, MARKET ? 'the financial figures' : 'financials empty state');
      if (!MARKET) {
        assert(await page.eval(`document.querySelector('#financials [data-state]').dataset.state`) === 'empty', 'financials state is not the empty state');
        return;
      }
      const f = await getJSON(base, '/api/financials/NVDA');
      const shown = await page.eval(`({ revenue: ${metric('#financials-view', '营业收入')}, profit: ${metric('#financials-view', '净利润')}, roe: ${metric('#financials-view', 'ROE')} })`);
      const want = { revenue: inChineseUnits(f.revenue), profit: inChineseUnits(f.profit), roe: money(f.roe) + '%' };
      assert(q(shown) === q(want), 'the financials read ' + q(shown) + ', want ' + q(want));
    });

    await check('the crosshair shows the hovered day\'s values', async () => {
      const newest = nvdaCandles[0];
      // Scrolled into view first: a pointer past the window's edge reaches nothing.
      const pos = await page.center(`#kline-svg rect.candle[data-date="${newest.date}"]`);
      await page.mouse('mouseMoved', pos.x - 30, pos.y);
      await page.mouse('mouseMoved', pos.x, pos.y);
      await page.waitFor(`!document.querySelector('#chart-tooltip').hidden && ${text('#chart-tooltip')}.includes(${q(newest.date)})`, 'tooltip of ' + newest.date);
      const tip = await page.eval(text('#chart-tooltip'));
      for (const key of ['open', 'high', 'low', 'close']) {
        assert(tip.includes(newest[key].toFixed(2)), 'tooltip lacks ' + key + ' ' + newest[key].toFixed(2) + ': ' + tip);
      }
      assert(tip.includes(newest.volume.toLocaleString('en-US')), 'tooltip lacks the grouped volume: ' + tip);
      assert(await page.eval(`document.querySelector('#crosshair').getAttribute('display') !== 'none'`), 'crosshair hidden');
      await page.screenshot(shot(''));
    });

    await check('the dark theme follows the system setting', async () => {
      await page.colorScheme('dark');
      const bg = await page.eval(`getComputedStyle(document.body).backgroundColor.match(/[\\d.]+/g).slice(0, 3).map(Number)`);
      assert(bg.every((c) => c < 60), 'dark background is rgb(' + bg + ')');
      await page.screenshot(shot('-dark'));
      await page.colorScheme('light');
    });

    await check('the quote panel beside the price reads the newest day against the one before, whole on a phone', async () => {
      // Refreshed again: a classic refresh adds a second row for each date, and the panel reads
      // the newest of each as the chart does.
      await page.goto(base + '/#NVDA');
      await checkChart(page, 'NVDA', base);
      await refreshOverHttp(base, 'NVDA');
      await checkQuotePanel(page, 'NVDA', base);
      // One day left: nothing to read 昨收 and 振幅 from.
      await refreshOverHttp(base, 'SOLO');
      runSQL(db, "DELETE FROM klines WHERE symbol = 'SOLO' AND date < (SELECT max(date) FROM klines WHERE symbol = 'SOLO')");
      await page.goto(base + '/#SOLO');
      const solo = await checkQuotePanel(page, 'SOLO', base);
      assert(new Set(solo.map((c) => c.date)).size === 1, 'SOLO kept ' + solo.length + ' rows');
      await page.goto(base + '/#NVDA');
      await checkQuotePanel(page, 'NVDA', base);
      const cut = [];
      for (const [width, height, mobile] of [[320, 700, true], [390, 844, true], [900, 900, false], [1440, 900, false]]) {
        await page.viewport(width, height, mobile);
        const seen = await page.eval(`Array.from(document.querySelectorAll('#detail-view [role="group"] dt, #detail-view [role="group"] dd')).map((n) => ({
          text: n.textContent, cut: n.scrollWidth > n.clientWidth + 1, size: parseFloat(getComputedStyle(n).fontSize) }))`);
        for (const n of seen) if (n.cut || n.size < 12) cut.push(width + 'px: ' + q(n));
      }
      await page.viewport(1440, 900, false);
      assert(cut.length === 0, 'the panel is cut or too small to read:\n' + cut.join('\n'));
    });

    await check('search finds a stock by part of its name and opens it', async () => {
      await page.type('#search-input', 'Micro');
      await page.waitFor(`${count('#search-results .search-item')} > 0`, 'search results');
      const found = await page.eval(`Array.from(document.querySelectorAll('#search-results .search-item')).map((li) => li.dataset.symbol).join(',')`);
      assert(found === 'MSFT', 'search for Micro found ' + found);
      await page.click('#search-results .search-item[data-symbol="MSFT"]');
      await checkChart(page, 'MSFT', base);
      assert(await page.eval(`document.querySelector('#search-results').hidden`), 'results stay open after choosing');
    });

    await check('an unknown symbol gets plain empty states, and refreshing it fills them', async () => {
      await page.goto(base + '/#NOPE');
      await page.waitFor(`${text('#detail')}.includes('股票不存在')`, 'detail 404 state');
      await page.waitFor(`${text('#chart')}.includes('暂无K线数据')`, 'chart empty state');
      await page.waitFor(`${text('#financials')}.includes('财务数据不存在')`, 'financials empty state');
      await page.click('#detail button[data-refresh]');
      await page.waitFor(`${text('#notice')}.includes('数据刷新成功')`, 'refresh notice for NOPE');
      await checkChart(page, 'NOPE', base);
      assert((await page.eval(text('#detail'))).includes('Unknown Company'), 'NOPE should be an Unknown Company');
    });

    await check('a stock refreshed three times the same day still charts every day, the newest refresh of each', async () => {
      for (let i = 0; i < 3; i++) await refreshOverHttp(base, 'TSLA');
      // The 100 newest rows, all from the third refresh, which covers only a third of the
      // dates (the market model stores its days in place of the old ones).
      const rows = await getJSON(base, '/api/kline/TSLA');
      const indicators = await getJSON(base, '/api/indicators/TSLA');
      if (!MARKET) assert(new Set(rows.map((c) => c.date)).size < 50, 'the plain answer already covers every date: ' + rows.length + ' rows');
      await page.goto(base + '/#TSLA');
      const candles = await checkChart(page, 'TSLA', base);
      const drawn = await page.eval(`Array.from(document.querySelectorAll('#kline-svg rect.candle')).map((r) => r.dataset.date)`);
      assert(new Set(drawn).size === candles.length && q(drawn) === q(candles.map((c) => c.date).reverse()), 'TSLA draws the dates ' + drawn.join(' '));
      const meta = await page.eval(text('#chart-meta'));
      assert(meta.includes(candles.length + ' 天') && !meta.includes('/'), 'after three refreshes the chart meta reads ' + q(meta));
      const shown = await page.eval(`({ close: ${text('#pane-value-price')}, ma5: ${metric('#signals-view', 'MA5')} })`);
      assert(shown.close === '收 ' + money(rows[0].close), 'newest close shown as ' + shown.close + ', the newest refresh says ' + money(rows[0].close));
      assert(shown.ma5 === money(indicators[0].ma5), 'latest MA5 shown as ' + shown.ma5 + ', the newest refresh says ' + money(indicators[0].ma5));
    });

    const longSymbol = 'LONGSYMBOL'.repeat(4);
    await check('a 40-character symbol leaves the list readable on a phone and a desktop', async () => {
      await refreshOverHttp(base, longSymbol);
      // On a phone the first cell holds the name over the code, hence its larger cap.
      for (const [width, height, mobile, cap] of [[390, 844, true, 230], [1440, 900, false, 200]]) {
        await page.viewport(width, height, mobile);
        await page.goto(base + '/');
        const row = `.stocks tbody tr[data-symbol="${longSymbol}"]`;
        await page.waitFor(`${count(row)} === 1`, 'the long symbol listed');
        const cell = await page.eval(`(() => {
          const td = document.querySelector(${q(row + ' td.sym')});
          const wrap = document.querySelector('.table-wrap').getBoundingClientRect();
          const price = document.querySelector(${q(row + ' td.price')}).getBoundingClientRect();
          return { width: td.getBoundingClientRect().width, title: td.title, priceVisible: price.right <= wrap.right };
        })()`);
        assert(cell.width <= cap, 'at ' + width + 'px the symbol column takes ' + cell.width + 'px');
        assert(cell.title === longSymbol, 'the cell title is ' + q(cell.title));
        assert(cell.priceVisible, 'at ' + width + 'px the price is scrolled out of sight');
      }
    });

    await check('a refresh that finishes after another stock was chosen leaves that choice alone', async () => {
      await page.goto(base + '/#MSFT');
      await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === 'MSFT'`, 'MSFT detail');
      const release = await holdWriteLock(db);
      try {
        await page.click('#detail-view button[data-refresh]');
        await page.waitFor(`${text('#notice')}.includes('正在刷新 MSFT')`, 'MSFT refreshing');
        await page.click('.stocks tbody tr[data-symbol="TSLA"]');
        await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === 'TSLA'`, 'TSLA detail');
      } finally {
        await release();
      }
      // After its notice the refresh reads the list again and only then chooses what to show:
      // the list's read answered is the moment it has chosen.
      await page.waitFor(`${text('#notice')}.includes('数据刷新成功') && document.querySelector('#list-reload').getAttribute('aria-busy') === 'false'`, 'MSFT refreshed and the list read after it');
      const after = await page.eval(`({ hash: location.hash, shown: document.querySelector('#detail-view')?.dataset.symbol })`);
      assert(after.hash === '#TSLA' && after.shown === 'TSLA', 'after the refresh the page shows ' + after.shown + ' at ' + after.hash);
      await page.eval('history.back()');
      await page.waitFor(`location.hash === '#MSFT' && document.querySelector('#detail-view')?.dataset.symbol === 'MSFT'`, 'Back to MSFT');
    });

    await check('Enter in the search opens the code typed, before or after its results show', async () => {
      await refreshOverHttp(base, 'V');
      // "V" also matches NVIDIA, listed first once its price is the higher.
      runSQL(db, "UPDATE stocks SET current_price = (SELECT max(current_price) FROM stocks) + 1 WHERE symbol = 'NVDA'");
      for (const [typed, waitForResults, want] of [['V', true, 'V'], ['nvda', false, 'NVDA'], ['Micro', true, 'MSFT']]) {
        await page.goto(base + '/#JPM');
        await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === 'JPM'`, 'JPM detail');
        await page.type('#search-input', typed);
        if (waitForResults) await page.waitFor(`${count('#search-results .search-item')} > 0`, 'results for ' + typed);
        await page.key('Enter', 'Enter', 13);
        await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === ${q(want)}`, typed + ' + Enter opening ' + want);
      }
    });

    await check('a code typed in lower case is refreshed in upper case', async () => {
      const refreshes = [
        ['the refresh form', 'amzn', 'AMZN', async () => {
          await page.eval(`document.querySelector('#refresh-symbol').value = ''`);
          await page.type('#refresh-symbol', 'amzn');
          await page.click('#refresh-button');
        }],
        ['the search with no result', 'meta', 'META', async () => {
          await page.type('#search-input', 'meta');
          await page.waitFor(`${text('#search-results .search-note button')} === '生成 META 的行情'`, 'the offer to make META');
          await page.click('#search-results .search-note button');
        }],
      ];
      for (const [where, typed, want, act] of refreshes) {
        await page.goto(base + '/#JPM');
        await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === 'JPM'`, 'JPM detail');
        await act();
        await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === ${q(want)}`, want + ' opened from ' + where);
        const symbols = (await getJSON(base, '/api/stocks')).map((s) => s.symbol);
        assert(symbols.includes(want) && !symbols.includes(typed), where + ' stored ' + symbols.join(','));
      }
    });

    await check('the price axis makes room for its widest label', async () => {
      await refreshOverHttp(base, 'BIG');
      const lift = (cols) => cols.map((c) => c + ' = ' + c + ' + 300000000').join(', ');
      runSQL(db, `UPDATE klines SET ${lift(['open', 'high', 'low', 'close'])} WHERE symbol = 'BIG';
                  UPDATE indicators SET ${lift(['ma5', 'ma10', 'ma20'])} WHERE symbol = 'BIG';`);
      for (const [width, height, mobile] of [[390, 844, true], [1440, 900, false]]) {
        await page.viewport(width, height, mobile);
        await page.goto(base + '/#BIG');
        await showEveryDay(page, 'BIG');
        await page.waitFor(`${count('#kline-svg rect.candle')} === ${STORED_DAYS}`, 'the BIG chart');
        const cut = await page.eval(`(() => {
          const svg = document.querySelector('#kline-svg');
          const right = svg.getBoundingClientRect().right;
          return Array.from(svg.querySelectorAll('.axis-label')).filter((t) => t.getBoundingClientRect().right > right + 0.5).map((t) => t.textContent);
        })()`);
        assert(cut.length === 0, 'at ' + width + 'px these labels are cut: ' + cut.join(' '));
      }
    });

    await check('figures share one unit convention and the volume axis ticks are round', async () => {
      await page.goto(base + '/#JPM');
      await checkChart(page, 'JPM', base);
      const jpm = (await getJSON(base, '/api/stocks')).find((s) => s.symbol === 'JPM');
      const shown = await page.eval(`(() => {
        const cap = Array.from(document.querySelectorAll('#detail-view .metric')).find((m) => m.querySelector('dt').textContent === '市值').querySelector('dd');
        const cell = document.querySelector('.stocks tbody tr[data-symbol="JPM"]').children[5];
        return {
          cap: cap.textContent, capTitle: cap.title, cell: cell.textContent, cellTitle: cell.title,
          ticks: Array.from(document.querySelectorAll('.pane-volume .axis-label')).map((t) => t.textContent),
          volume: document.querySelector('#pane-value-volume').textContent,
        };
      })()`);
      for (const [where, value, title] of [['detail', shown.cap, shown.capTitle], ['list', shown.cell, shown.cellTitle]]) {
        // The service's amounts run from $0B to $999T, written as Chinese text writes them
        // ("5,340亿美元", "50.5万亿美元"); zero has no unit.
        assert(/^(\d{1,3}(,\d{3})*(\.\d{1,2})?(亿|万亿)|0)美元$/.test(value) && title === jpm.market_cap, where + ' shows market cap ' + jpm.market_cap + ' as ' + value + ' (title ' + title + ')');
      }
      // A round tick has at most two significant digits in its unit: 50万, 100万, 2.5万.
      const round = (t) => /^[\d.]+万?$/.test(t) && t.replace(/万$/, '').replace('.', '').replace(/^0+|0+$/g, '').length <= 2;
      assert(shown.ticks.length >= 1 && shown.ticks.every(round), 'volume ticks: ' + shown.ticks.join(' / '));
      assert(/万$/.test(shown.volume) || !shown.volume.includes(','), 'the volume title shows ' + shown.volume);
    });

    await check('rises and falls are read against the previous close, and a change shown as 0.00% is neither', async () => {
      await refreshOverHttp(base, 'EVEN');
      const lift = (cols) => cols.map((c) => c + ' = ' + c + ' + 10000').join(', ');
      runSQL(db, `UPDATE klines SET ${lift(['open', 'high', 'low', 'close'])} WHERE symbol = 'EVEN'`);
      const [today, yesterday] = await getJSON(base, '/api/kline/EVEN?days=' + CHART_DAYS);
      // A hair under yesterday's close, well above its own open: 0.00%, red against the open only.
      const y = yesterday.close;
      runSQL(db, `UPDATE klines SET open = ${y - 5}, high = ${y + 1}, low = ${y - 6}, close = ${y - 0.01} WHERE symbol = 'EVEN' AND date = '${today.date}'`);
      await page.goto(base + '/#EVEN');
      const strip = (key) => `document.querySelector('#ohlc [data-key="${key}"] .val')`;
      await page.waitFor(`${strip('close')}?.textContent === ${q(money(y - 0.01))}`, 'the altered close in the strip');
      const shown = await page.eval(`Object.fromEntries(['open', 'high', 'low', 'close', 'pct'].map((key) => {
        const node = document.querySelector('#ohlc [data-key="' + key + '"] .val');
        return [key, { text: node.textContent, up: node.classList.contains('up'), down: node.classList.contains('down'), rgb: getComputedStyle(node).color }];
      }))`);
      const want = { open: 'down', high: 'up', low: 'down', close: 'down' };
      for (const [key, dir] of Object.entries(want)) {
        assert(shown[key][dir] && !shown[key][dir === 'up' ? 'down' : 'up'], key + ' against the previous close ' + money(y) + ': ' + q(shown[key]));
      }
      assert(shown.pct.text === '0.00%' && !shown.pct.up && !shown.pct.down, 'a change shown as 0.00% is coloured: ' + q(shown.pct));
    });

    await check('an unreachable server is offered 重试, an engine error is explained in Chinese', async () => {
      await page.goto(base + '/');
      await page.waitFor(`${count('.stocks tbody tr')} > 0`, 'the list');
      const reachable = await page.unreachable('*/api/stock/JPM');
      await page.eval(`location.hash = '#JPM'`);
      await page.waitFor(`${text('#detail')}.includes('无法连接服务器')`, 'the unreachable state');
      const offered = await page.eval(`Array.from(document.querySelectorAll('#detail button')).map((b) => b.textContent.trim())`);
      await reachable();
      assert(q(offered) === q(['重试']), 'the unreachable detail offers ' + q(offered));
      await page.click('#detail button');
      await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === 'JPM'`, 'JPM loaded again');
      const release = await holdWriteLock(db);
      try {
        await page.click('#detail-view button[data-refresh]');
        await page.waitFor(`document.querySelector('#notice').classList.contains('error')`, 'the refresh failing on the held lock', 12000);
      } finally {
        await release();
      }
      const notice = await page.eval(text('#notice'));
      assert(notice.includes('database is locked') && notice.includes('另一个程序正在写入数据库'), 'the locked refresh says: ' + notice);
    });

    await check('the chart counts days and labels MACD as DIF, DEA and 2×(DIF−DEA)', async () => {
      const indicators = await getJSON(base, '/api/indicators/JPM');
      const meta = await page.eval(text('#chart-meta'));
      assert(meta.includes(STORED_DAYS + ' 天') && !meta.includes('交易日'), 'chart meta: ' + meta);
      const pane = await page.eval(`document.querySelector('.pane-macd .pane-title').textContent`);
      const bar = Number((2 * (indicators[0].macd - indicators[0].macd_signal)).toFixed(2)) || 0;
      const want = 'DIF ' + money(indicators[0].macd) + ' · DEA ' + money(indicators[0].macd_signal) + ' · MACD ' + (bar > 0 ? '+' : '') + money(bar);
      assert(pane.includes('2×(DIF−DEA)') && pane.endsWith(want), 'MACD pane reads ' + q(pane) + ', want it to end ' + q(want));
      const signals = await page.eval(`[${metric('#signals-view', 'DIF')}, ${metric('#signals-view', 'DEA')}]`);
      assert(signals[0].startsWith(money(indicators[0].macd)) && signals[1] === money(indicators[0].macd_signal), 'latest DIF/DEA: ' + signals);
    });

    await check('the keyboard: one Tab stop for the list, arrows within it and on the chart', async () => {
      await page.goto(base + '/#JPM');
      await checkChart(page, 'JPM', base);
      const stops = await page.eval(`Array.from(document.querySelectorAll('.stocks tbody tr')).filter((tr) => tr.tabIndex === 0).map((tr) => tr.dataset.symbol)`);
      assert(q(stops) === q(['JPM']), 'list rows that are Tab stops: ' + stops.join(','));
      const focusedRow = `(document.activeElement.closest('.stocks tbody tr')?.dataset.symbol || document.activeElement.tagName)`;
      await page.eval(`document.querySelector('.sort-btn[data-key="update_time"]').focus()`);
      await page.key('Tab', 'Tab', 9);
      const focused = await page.eval(focusedRow);
      assert(focused === 'JPM', 'Tab from the last column header lands on ' + focused);
      await page.key('Tab', 'Tab', 9);
      const left = await page.eval(`document.activeElement.closest('.stocks tbody') ? 'a row' : 'out'`);
      await page.key('Tab', 'Tab', 9, true);
      assert(left === 'out', 'a second Tab stays in the list');
      await page.waitFor(`${focusedRow} === 'JPM'`, 'Shift+Tab back to JPM');
      const ring = await page.eval(`getComputedStyle(document.querySelector('.stocks tbody tr[data-symbol="JPM"] td.sym')).boxShadow`);
      assert(/0px 2px 0px 0px inset/.test(ring), 'the pinned cell of the focused row draws no ring: ' + ring);
      // JPM, refreshed first, is listed last: ↑ moves to the row above it.
      const above = await page.eval(`document.querySelector('.stocks tbody tr[data-symbol="JPM"]').previousElementSibling?.dataset.symbol`);
      await page.key('ArrowUp', 'ArrowUp', 38);
      await page.waitFor(`document.activeElement.dataset.symbol === ${q(above)} && document.querySelector('#detail-view')?.dataset.symbol === ${q(above)}`, 'ArrowUp onto ' + above);
      await page.key('ArrowDown', 'ArrowDown', 40);
      await page.waitFor(`document.activeElement.dataset.symbol === 'JPM' && document.querySelector('#detail-view')?.dataset.symbol === 'JPM'`, 'ArrowDown back onto JPM');
      const candles = await checkChart(page, 'JPM', base);
      await page.eval(`document.querySelector('#kline-svg').focus()`);
      for (const [key, code, keyCode, want] of [['ArrowLeft', 'ArrowLeft', 37, candles[1].date], ['ArrowLeft', 'ArrowLeft', 37, candles[2].date], ['ArrowRight', 'ArrowRight', 39, candles[1].date]]) {
        await page.key(key, code, keyCode);
        await page.waitFor(`document.querySelector('#crosshair').getAttribute('display') !== 'none' && document.querySelector('#cross-x text').textContent === ${q(want)}`, key + ' to ' + want);
      }
      await page.type('#search-input', 'Micro');
      await page.click('#search-results .search-item[data-symbol="MSFT"]');
      await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === 'MSFT'`, 'MSFT from the search');
      const after = await page.eval(`document.activeElement.closest('#detail-card') ? 'detail' : document.activeElement.tagName`);
      assert(after === 'detail', 'after choosing a result the focus is on ' + after);
    });

    await check('the first Tab stop skips to the chart', async () => {
      await page.goto(base + '/#JPM');
      await checkChart(page, 'JPM', base);
      // Loaded afresh: where the chart opens on fewer days, checkChart clicked 全部, and Tab
      // would go on from that button.
      await page.goto(base + '/#JPM');
      await page.waitFor(`(document.querySelector('#kline-svg')?.getAttribute('aria-label') || '').startsWith('JPM ')`, 'the JPM chart');
      await page.eval('document.activeElement.blur()');
      await page.key('Tab', 'Tab', 9);
      const first = await page.eval(`({ text: document.activeElement.textContent, top: document.activeElement.getBoundingClientRect().top })`);
      assert(first.text === '跳到K线图' && first.top >= 0, 'the first Tab stop is ' + q(first));
      await page.key('Enter', 'Enter', 13);
      await page.waitFor(`document.activeElement.id === 'kline-svg'`, 'the focus on the chart');
      assert(await page.eval('location.hash') === '#JPM', 'the skip link changed the selected stock');
    });

    await check('a fixed strip above the chart reads out the hovered day', async () => {
      await page.goto(base + '/#JPM');
      const candles = await checkChart(page, 'JPM', base);
      const strip = (key) => `(document.querySelector('#ohlc [data-key="${key}"] .val')?.textContent || '')`;
      const newest = candles[0];
      await page.waitFor(`${strip('close')} === ${q(money(newest.close))}`, 'the newest close in the strip');
      const pos = await page.center(`#kline-svg rect.candle[data-date="${candles[10].date}"]`);
      await page.mouse('mouseMoved', pos.x, pos.y);
      const day = candles[10];
      const pct = Number(((day.close - candles[11].close) / candles[11].close * 100).toFixed(2)) || 0;
      await page.waitFor(`${strip('close')} === ${q(money(day.close))}`, 'the close of ' + day.date);
      const shown = await page.eval(`({ open: ${strip('open')}, high: ${strip('high')}, low: ${strip('low')}, pct: ${strip('pct')}, volume: ${strip('volume')} })`);
      assert(shown.open === money(day.open) && shown.high === money(day.high) && shown.low === money(day.low), 'the strip reads ' + q(shown) + ' for ' + q(day));
      assert(shown.pct === (pct > 0 ? '+' : '') + money(pct) + '%', 'change ' + shown.pct + ', want ' + pct);
      assert(shown.volume.endsWith('万') || day.volume < 1e4, 'volume ' + shown.volume);
    });

    await check('on a phone the top bar scrolls away and a tapped crosshair stays, read out above the chart', async () => {
      await page.viewport(390, 844, true);
      await page.goto(base + '/#JPM');
      await showEveryDay(page, 'JPM');
      const candles = await checkChart(page, 'JPM', base);
      const pos = await page.center(`#kline-svg rect.candle[data-date="${candles[20].date}"]`);
      const bar = await page.eval(`(() => { const r = document.querySelector('.topbar').getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; })()`);
      assert(bar.bottom <= 0 || bar.bottom - Math.max(0, bar.top) <= 64, 'with the chart in view the top bar covers ' + q(bar));
      await page.tap(pos.x, pos.y);
      // What follows a tap (the mouse events and the click the browser makes of it) comes on
      // its own; a page that hid the crosshair on one of them would do so within this time.
      await sleep(300);
      const after = await page.eval(`({
        cross: document.querySelector('#crosshair').getAttribute('display'),
        day: document.querySelector('#cross-x text').textContent,
        tooltip: document.querySelector('#chart-tooltip').hidden,
        close: document.querySelector('#ohlc [data-key="close"] .val').textContent,
      })`);
      assert(after.cross !== 'none' && after.day === candles[20].date, 'after the finger lifts the crosshair is ' + q(after));
      assert(after.tooltip && after.close === money(candles[20].close), 'the phone readout: ' + q(after));
      await page.viewport(1440, 900, false);
    });

    await check('range buttons, the wheel and a drag zoom and pan every pane together', async () => {
      await page.goto(base + '/#JPM');
      const candles = (await checkChart(page, 'JPM', base)).slice().reverse();
      const shown = `(() => {
        const svg = document.querySelector('#kline-svg');
        const rects = svg.querySelectorAll('rect.candle');
        const points = (sel) => ((svg.querySelector(sel)?.getAttribute('d') || '').match(/[ML]/g) || []).length;
        return { n: rects.length, first: rects[0].dataset.date, last: rects[rects.length - 1].dataset.date,
          vol: svg.querySelectorAll('.pane-volume rect.vol').length, ma5: points('path.ma5'), rsi: points('path.rsi-line'), hist: svg.querySelectorAll('.pane-macd rect.hist').length };
      })()`;
      const panesAgree = (v) => v.vol === v.n && v.ma5 === v.n && v.rsi === v.n && v.hist === v.n;
      const newest = candles[candles.length - 1].date;
      const inMonth = candles.filter((c) => c.date > monthsBefore(newest, 1)).length;
      await page.click('#chart-range button[data-range="1"]');
      await page.waitFor(`${count('#kline-svg rect.candle')} === ${inMonth}`, inMonth + ' candles for 1月');
      let v = await page.eval(shown);
      assert(v.last === newest && panesAgree(v), '1月 shows ' + q(v));
      await page.click('#chart-range button[data-range="all"]');
      await page.waitFor(`${count('#kline-svg rect.candle')} === ${candles.length}`, '全部');
      const mid = await page.center(`#kline-svg rect.candle[data-date="${candles[candles.length >> 1].date}"]`);
      await page.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: mid.x, y: mid.y, deltaX: 0, deltaY: -300 });
      await page.waitFor(`${count('#kline-svg rect.candle')} < ${candles.length}`, 'the wheel zooming in');
      v = await page.eval(shown);
      assert(panesAgree(v) && v.first > candles[0].date && v.last < newest, 'zoomed around the middle: ' + q(v));
      // Dragging to the right brings older days in from the left.
      const from = await page.center('#kline-svg rect.candle');
      await page.mouse('mousePressed', from.x, from.y);
      for (let dx = 20; dx <= 200; dx += 20) await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: from.x + dx, y: from.y, button: 'left', buttons: 1 });
      await page.mouse('mouseReleased', from.x + 200, from.y);
      const panned = await page.eval(shown);
      assert(panned.n === v.n && panned.first < v.first && panesAgree(panned), 'after the drag: ' + q(panned) + ', before: ' + q(v));
    });

    await check('the wheel: the page scrolls past the chart at its limit, a trackpad zooms by how far it moved, a sideways swipe pans', async () => {
      await page.goto(base + '/#JPM');
      const candles = (await checkChart(page, 'JPM', base)).slice().reverse();
      const mid = await page.center(`#kline-svg rect.candle[data-date="${candles[candles.length >> 1].date}"]`);
      const wheel = (deltaX, deltaY) => page.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: mid.x, y: mid.y, deltaX, deltaY });
      const y0 = await page.eval('scrollY');
      for (let i = 0; i < 5; i++) await wheel(0, 100);
      await page.waitFor(`scrollY > ${y0 + 100}`, 'the page scrolling on past the chart showing every day');
      assert(await page.eval(count('#kline-svg rect.candle')) === candles.length, 'the wheel down zoomed out past every day');
      const at = await page.center(`#kline-svg rect.candle[data-date="${candles[candles.length >> 1].date}"]`);
      // A 36 px swipe on a trackpad comes as a dozen small steps.
      for (let i = 0; i < 12; i++) await page.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY: -3 });
      await page.frameDrawn();
      const zoomed = await page.eval(count('#kline-svg rect.candle'));
      assert(zoomed < candles.length && zoomed >= candles.length * 0.8, 'a 36 px swipe leaves ' + zoomed + ' of ' + candles.length + ' days');
      const first = `document.querySelector('#kline-svg rect.candle').dataset.date`;
      const before = await page.eval(first);
      for (let i = 0; i < 6; i++) await page.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: -40, deltaY: 0 });
      await page.waitFor(`${first} < ${q(before)}`, 'a sideways swipe bringing older days in');
      assert(await page.eval(count('#kline-svg rect.candle')) === zoomed, 'the swipe changed the zoom');
    });

    await check('two fingers moving apart on a phone zoom the chart in', async () => {
      await page.viewport(390, 844, true);
      await page.goto(base + '/#JPM');
      await showEveryDay(page, 'JPM');
      const candles = await checkChart(page, 'JPM', base);
      const mid = await page.center(`#kline-svg rect.candle[data-date="${candles[candles.length >> 1].date}"]`);
      const fingers = (spread) => [{ x: mid.x - spread, y: mid.y, id: 1 }, { x: mid.x + spread, y: mid.y, id: 2 }];
      await page.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: fingers(30) });
      for (const spread of [50, 70, 90, 110]) await page.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: fingers(spread) });
      await page.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      await page.waitFor(`${count('#kline-svg rect.candle')} < ${candles.length * 0.6}`, 'the pinch zooming in');
      await page.viewport(1440, 900, false);
    });

    await check('a starred stock stays starred after a reload, and 自选 lists only the starred', async () => {
      await page.goto(base + '/');
      await page.waitFor(`${count('.stocks tbody tr')} > 2`, 'the list');
      await page.click('.stocks tbody tr[data-symbol="NVDA"] .star');
      await page.waitFor(`document.querySelector('.stocks tbody tr[data-symbol="NVDA"] .star').getAttribute('aria-pressed') === 'true'`, 'NVDA starred');
      await page.goto(base + '/');
      await page.waitFor(`${count('.stocks tbody tr')} > 2`, 'the list again');
      const starred = await page.eval(`Array.from(document.querySelectorAll('.stocks tbody .star[aria-pressed="true"]')).map((b) => b.dataset.symbol)`);
      assert(q(starred) === q(['NVDA']), 'starred after the reload: ' + starred.join(','));
      await page.click('#watch-filter');
      await page.waitFor(`${count('.stocks tbody tr')} === 1 && ${count('.stocks tbody tr[data-symbol="NVDA"]')} === 1`, 'only NVDA under 自选');
      await page.click('.stocks tbody tr[data-symbol="NVDA"] .star');
      await page.waitFor(`${text('#stock-list')}.includes('还没有自选股')`, 'the empty watchlist');
      await page.click('#watch-filter');
      await page.waitFor(`${count('.stocks tbody tr')} > 2`, 'every stock listed again');
    });

    // A price changed in the database by another program comes through no change stream: a
    // page polling (轮询) reads it on its own. The stream is refused for these two.
    const refuseStream = () => page.intercept('*/api/stream*', (requestId) => page.send('Fetch.fulfillRequest', {
      requestId, responseCode: 503, body: Buffer.from('too many streams').toString('base64'),
      responseHeaders: [{ name: 'Retry-After', value: '5' }, { name: 'Content-Type', value: 'text/plain' }],
    }));
    let streamRefused = null;
    await check('the page reloads on its own and shows a price changed from outside, making no data', async () => {
      streamRefused = await refuseStream();
      await page.goto(base + '/#NVDA');
      await page.waitFor(`document.querySelector('#live-mode')?.textContent === '轮询'`, 'the page polling');
      await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === 'NVDA'`, 'NVDA detail');
      const rowsBefore = runSQL(db, 'SELECT count(*) FROM klines; SELECT count(*) FROM indicators;');
      runSQL(db, "UPDATE stocks SET current_price = 4321.5 WHERE symbol = 'NVDA'");
      const price = `document.querySelector('.stocks tbody tr[data-symbol="NVDA"] td.price')`;
      // Once seen, the new price flashes; either the list or the detail may answer first.
      await page.waitFor(`${price}.textContent === '4,321.50' && ${price}.classList.contains('flash')`, 'the new price in the list', 15000);
      await page.waitFor(`document.querySelector('#detail-view .price-big').textContent === '4,321.50'`, 'the new price in the detail', 15000);
      await page.waitFor(`/更新于 \\d+ 秒前|刚刚更新/.test(${text('#list-meta')})`, 'how long ago the list was read');
      assert(runSQL(db, 'SELECT count(*) FROM klines; SELECT count(*) FROM indicators;') === rowsBefore, 'the live reload made data');
    });

    await check('the live reload pauses while the tab is hidden and catches up when it is seen', async () => {
      // Headless Chromium has no tab to hide, so the page is told what a hidden tab is told.
      const seen = (visibility) => page.eval(`(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => ${q(visibility)} });
        document.dispatchEvent(new Event('visibilitychange'));
      })()`);
      const price = `document.querySelector('.stocks tbody tr[data-symbol="NVDA"] td.price').textContent`;
      await seen('hidden');
      runSQL(db, "UPDATE stocks SET current_price = 1234.5 WHERE symbol = 'NVDA'");
      // Past two of the live reload's 5 s rounds: a read it should not have made leaves no
      // event to wait for.
      await sleep(11000);
      const hidden = await page.eval(price);
      await seen('visible');
      assert(hidden === '4,321.50', 'while hidden the list showed ' + hidden);
      await page.waitFor(`${price} === '1,234.50'`, 'the list caught up', 3000);
      await streamRefused();
      streamRefused = null;
    });
    if (streamRefused) await streamRefused();

    await check('on a phone the list shows 名称 over 代码, 现价 and 涨跌幅, without a sideways scroll', async () => {
      await page.viewport(390, 844, true);
      await page.goto(base + '/');
      await page.waitFor(`${count('.stocks tbody tr')} > 2`, 'the list');
      const list = await page.eval(`(() => {
        const visible = (node) => node.getClientRects().length > 0;
        const row = document.querySelector('.stocks tbody tr[data-symbol="JPM"]');
        const cells = Array.from(row.children).filter(visible);
        const name = Array.from(cells[0].querySelectorAll('span')).find((s) => visible(s) && s.textContent === 'JPMorgan Chase & Co.');
        const code = Array.from(cells[0].querySelectorAll('span')).find((s) => visible(s) && s.textContent === 'JPM');
        const wrap = document.querySelector('.table-wrap');
        return {
          heads: Array.from(document.querySelectorAll('.stocks thead th')).filter(visible).map((th) => th.querySelector('.sort-btn').innerText.replace(/[↕▲▼]/g, '').trim()),
          cells: cells.map((td) => td.className),
          stacked: Boolean(name && code) && name.getBoundingClientRect().bottom <= code.getBoundingClientRect().top + 1,
          sideways: wrap.scrollWidth - wrap.clientWidth,
        };
      })()`);
      assert(q(list.heads) === q(['名称/代码', '现价', '涨跌幅']), 'phone columns: ' + q(list.heads));
      assert(list.cells.length === 3 && list.stacked, 'the JPM row: ' + q(list));
      assert(list.sideways <= 0, 'the list scrolls ' + list.sideways + 'px sideways');
      await page.viewport(1440, 900, false);
      await page.waitFor(`${count('.stocks thead th')} === 10 && Array.from(document.querySelectorAll('.stocks thead th')).every((th) => th.getClientRects().length > 0)`, 'every column on a desktop');
    });

    await check('MA lines and lower panes can be hidden, and stay hidden after a reload', async () => {
      await page.goto(base + '/#JPM');
      await checkChart(page, 'JPM', base);
      const drawn = `({ ma5: ${count('#kline-svg path.ma5')}, ma10: ${count('#kline-svg path.ma10')}, macd: ${count('#kline-svg .pane-macd')}, rsi: ${count('#kline-svg .pane-rsi')}, height: Number(document.querySelector('#kline-svg').getAttribute('height')) })`;
      const before = await page.eval(drawn);
      await page.click('#chart-toggles button[data-toggle="ma5"]');
      await page.click('#chart-toggles button[data-toggle="macd"]');
      await page.waitFor(`${count('#kline-svg .pane-macd')} === 0`, 'the MACD pane hidden');
      await page.goto(base + '/#JPM');
      await page.waitFor(`(document.querySelector('#kline-svg')?.getAttribute('aria-label') || '').startsWith('JPM ') && ${count('#kline-svg rect.candle')} > 0`, 'JPM drawn again');
      const hidden = await page.eval(drawn);
      const legend = await page.eval(text('#chart-legend'));
      assert(/MA10[\d.,]+/.test(legend) && !legend.includes('MA5'), 'the legend with MA5 hidden: ' + legend);
      assert(hidden.ma5 === 0 && hidden.macd === 0 && hidden.ma10 === 1 && hidden.rsi === 1 && hidden.height < before.height, 'after the reload: ' + q(hidden) + ', before: ' + q(before));
      await page.click('#chart-toggles button[data-toggle="ma5"]');
      await page.click('#chart-toggles button[data-toggle="macd"]');
      await page.waitFor(`${count('#kline-svg .pane-macd')} === 1 && ${count('#kline-svg path.ma5')} === 1`, 'both shown again');
    });

    // What a K-line reader reaches for, each computed by the page from the days the service gives.
    const oldestFirst = (rows) => rows.slice().reverse();
    const rectOf = (date) => `(() => { const r = document.querySelector('#kline-svg rect.candle[data-date="${date}"]')?.getBoundingClientRect(); return r ? { x: r.left, w: r.width, y: r.top, h: r.height } : null; })()`;
    const viewDates = `Array.from(document.querySelectorAll('#kline-svg rect.candle')).map((r) => r.dataset.date)`;
    const painted = 'new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))))';
    const hooks = `({ redraws: window.__dashboard.chartFullRedraws, layers: window.__dashboard.chartLayers, frames: window.__dashboard.chartFrames, view: window.__dashboard.chartView })`;

    await check('a drag moves the candles with the pointer by the pixel and draws the chart whole only when it ends', async () => {
      await page.viewport(1440, 900, false);
      await page.goto(base + '/#JPM');
      const days = oldestFirst(await checkChart(page, 'JPM', base));
      await page.click('#chart-range button[data-range="1"]');
      await page.waitFor(`${count('#kline-svg rect.candle')} < 40`, 'a month in view');
      const probe = days[days.length - 6].date;
      const at = await page.center(`#kline-svg rect.candle[data-date="${probe}"]`);
      // Measured over up to 20 candles (a month of trading days has fewer): a candle's box is
      // snapped to whole pixels, so one band read off two neighbours is a pixel out on some
      // widths, a twentieth of one over twenty.
      const reach = Math.min(20, (await page.eval(count('#kline-svg rect.candle'))) - 7);
      const start = await page.eval(`({ box: ${rectOf(probe)}, far: ${rectOf(days[days.length - 6 - reach].date)}, hooks: ${hooks}, dates: ${viewDates} })`);
      const band = (start.box.x - start.far.x) / reach;
      await page.mouse('mousePressed', at.x, at.y);
      // Steps that are no whole number of candles: a view moving a candle at a time can't follow them.
      for (const dx of [9, 23, 41, 64, 87]) {
        await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: at.x + dx, y: at.y, button: 'left', buttons: 1 });
        await page.eval(painted);
        const now = await page.eval(`({ box: ${rectOf(probe)}, view: window.__dashboard.chartView })`);
        assert(now.box && Math.abs(now.box.x - start.box.x - dx) <= 1, 'dragged ' + dx + ' px, the candle of ' + probe + ' moved ' + (now.box && (now.box.x - start.box.x).toFixed(1)) + ' px');
        const want = start.hooks.view.start - dx / band;
        assert(Math.abs(now.view.start - want) < 0.05, 'dragged ' + dx + ' px, the view starts at ' + now.view.start + ', want ' + want.toFixed(3));
      }
      const during = await page.eval(hooks);
      await page.mouse('mouseReleased', at.x + 87, at.y);
      await page.eval(painted);
      const after = await page.eval(`({ hooks: ${hooks}, dates: ${viewDates} })`);
      assert(during.redraws === start.hooks.redraws && during.layers === start.hooks.layers + 1 && during.frames >= start.hooks.frames + 3,
        'five moves of a drag: ' + q(during) + ' after ' + q(start.hooks));
      // Let go, the view rests on whole candles, as many as before, older by the distance dragged.
      const moved = Math.round(87 / band);
      assert(after.hooks.redraws === during.redraws + 1 && after.dates.length === start.dates.length && after.dates[0] === days[days.indexOf(days.find((d) => d.date === start.dates[0])) - moved].date,
        'after the drag the view runs ' + after.dates[0] + '.. (' + after.dates.length + '), before ' + start.dates[0] + '.. (' + start.dates.length + '), ' + moved + ' candles back');
    });

    await check('the chart keys: ←/→ step and carry the view past its edge, ↑/↓ zoom, Home and End', async () => {
      await page.goto(base + '/#JPM');
      const days = oldestFirst(await checkChart(page, 'JPM', base));
      const newest = days[days.length - 1].date;
      await page.click('#chart-range button[data-range="1"]');
      await page.waitFor(`${count('#kline-svg rect.candle')} < 40`, 'a month in view');
      const span = await page.eval(count('#kline-svg rect.candle'));
      await page.eval(`document.querySelector('#kline-svg').focus()`);
      const seen = `({ dates: ${viewDates}, cross: document.querySelector('#crosshair').getAttribute('display') !== 'none' ? document.querySelector('#cross-x text').textContent : null, focused: document.activeElement.id })`;
      const press = async (key, keyCode) => { await page.key(key, key, keyCode); return page.eval(seen); };
      let v = await press('Home', 36);
      assert(v.dates.length === span && v.dates[0] === days[0].date && v.cross === days[0].date && v.focused === 'kline-svg', 'Home: ' + q(v));
      v = await press('End', 35);
      assert(v.dates.length === span && v.dates[span - 1] === newest && v.cross === newest, 'End: ' + q(v));
      // From the newest, ← walks to the first day in view, then keeps going into older days.
      for (let i = 0; i < span - 1; i++) v = await press('ArrowLeft', 37);
      assert(v.cross === v.dates[0] && v.dates[0] === days[days.length - span].date, 'at the left edge: ' + q(v));
      for (let i = 0; i < 3; i++) v = await press('ArrowLeft', 37);
      assert(v.dates.length === span && v.dates[0] === days[days.length - span - 3].date && v.cross === v.dates[0], 'three ← past the edge: ' + q(v));
      v = await press('ArrowRight', 39);
      assert(v.dates[0] === days[days.length - span - 3].date && v.cross === v.dates[1], '→ back inside the view: ' + q(v));
      const zoomedIn = await press('ArrowUp', 38);
      assert(zoomedIn.dates.length < span && zoomedIn.dates.includes(v.cross) && zoomedIn.cross === v.cross, '↑ about ' + v.cross + ': ' + q(zoomedIn));
      const zoomedOut = await press('ArrowDown', 40);
      assert(zoomedOut.dates.length > zoomedIn.dates.length && zoomedOut.cross === v.cross, '↓: ' + q(zoomedOut));
    });

    // The test's own grouping: a week from Monday, a month by its number.
    const monday = (date) => {
      const t = new Date(date + 'T00:00:00Z');
      t.setUTCDate(t.getUTCDate() - ((t.getUTCDay() + 6) % 7));
      return t.toISOString().slice(0, 10);
    };
    const groupDays = (days, keyOf) => {
      const groups = new Map();
      for (const d of days) {
        const key = keyOf(d.date);
        if (!groups.has(key)) groups.set(key, []);
        groups.get(key).push(d);
      }
      return Array.from(groups.values()).map((g) => ({
        date: g[g.length - 1].date, open: g[0].open, close: g[g.length - 1].close,
        high: Math.max(...g.map((d) => d.high)), low: Math.min(...g.map((d) => d.low)),
        volume: g.reduce((sum, d) => sum + d.volume, 0), days: g.length,
      }));
    };
    const strip = (key) => `(document.querySelector('#ohlc [data-key="${key}"] .val')?.textContent || '')`;

    await check('周K and 月K are built from the days and the choice is remembered', async () => {
      await page.goto(base + '/#JPM');
      const days = oldestFirst(await checkChart(page, 'JPM', base));
      for (const [period, keyOf, unit] of [['week', monday, '周'], ['month', (date) => date.slice(0, 7), '月']]) {
        const periods = groupDays(days, keyOf);
        await page.click(`#chart-period button[data-period="${period}"]`);
        await page.goto(base + '/#JPM');
        await page.waitFor(`${count('#kline-svg rect.candle')} === ${periods.length} && document.querySelector('#chart-period button[data-period="${period}"]').getAttribute('aria-pressed') === 'true'`, periods.length + ' candles of ' + period + ' after a reload');
        const meta = await page.eval(text('#chart-meta'));
        assert(meta.includes(periods.length + ' ' + unit), period + ': the chart meta reads ' + q(meta));
        // A whole period in the middle, and the newest, most likely cut short.
        for (const p of [periods[periods.length - 2], periods[periods.length - 1]]) {
          const pos = await page.center(`#kline-svg rect.candle[data-date="${p.date}"]`);
          await page.mouse('mouseMoved', pos.x - 3, pos.y);
          await page.mouse('mouseMoved', pos.x, pos.y);
          await page.waitFor(`${strip('close')} === ${q(money(p.close))}`, 'the close of the ' + period + ' to ' + p.date);
          const shown = await page.eval(`({ open: ${strip('open')}, high: ${strip('high')}, low: ${strip('low')}, tip: ${text('#chart-tooltip')} })`);
          assert(shown.open === money(p.open) && shown.high === money(p.high) && shown.low === money(p.low) && shown.tip.includes(p.volume.toLocaleString('en-US')),
            'the ' + period + ' to ' + p.date + ' (' + p.days + ' days) reads ' + q(shown) + ', want ' + q(p));
        }
      }
      await page.click('#chart-period button[data-period="day"]');
      await page.waitFor(`${text('#chart-meta')}.includes(' 天 ')`, 'back to 日K');
    });

    // The test's own BOLL(20, 2) and KDJ(9, 3, 3) over the days, oldest first.
    const bollOf = (days, i) => {
      const closes = days.slice(i - 19, i + 1).map((d) => d.close);
      const mean = closes.reduce((a, b) => a + b, 0) / 20;
      const sd = Math.sqrt(closes.reduce((a, c) => a + (c - mean) * (c - mean), 0) / 20);
      return { mid: mean, up: mean + 2 * sd, low: mean - 2 * sd };
    };
    const kdjOf = (days, i) => {
      let k = 50;
      let d = 50;
      for (let t = 8; t <= i; t++) {
        const window = days.slice(t - 8, t + 1);
        const hi = Math.max(...window.map((x) => x.high));
        const lo = Math.min(...window.map((x) => x.low));
        const rsv = hi === lo ? 50 : (days[t].close - lo) / (hi - lo) * 100;
        k = k * 2 / 3 + rsv / 3;
        d = d * 2 / 3 + k / 3;
      }
      return { k, d, j: 3 * k - 2 * d };
    };

    await check('BOLL(20,2) over the candles and KDJ(9,3,3) in a pane of its own, their values at the crosshair, their toggles remembered', async () => {
      await page.goto(base + '/#JPM');
      const days = oldestFirst(await checkChart(page, 'JPM', base));
      await page.click('#chart-toggles button[data-toggle="boll"]');
      await page.click('#chart-toggles button[data-toggle="kdj"]');
      await page.goto(base + '/#JPM');
      await page.waitFor(`${count('#kline-svg path.boll-mid')} === 1 && ${count('#kline-svg .pane-kdj')} === 1`, 'BOLL and KDJ after a reload');
      await showEveryDay(page, 'JPM');
      await page.waitFor(`${count('#kline-svg rect.candle')} === ${days.length}`, 'every day of JPM');
      const lines = await page.eval(`Object.fromEntries(['boll-up', 'boll-mid', 'boll-low', 'kdj-k', 'kdj-d', 'kdj-j'].map((c) => [c, (document.querySelector('#kline-svg path.' + c).getAttribute('d').match(/[ML]/g) || []).length]))`);
      // The first full windows: BOLL's 20th day, KDJ's 9th.
      assert(['boll-up', 'boll-mid', 'boll-low'].every((c) => lines[c] === days.length - 19) && ['kdj-k', 'kdj-d', 'kdj-j'].every((c) => lines[c] === days.length - 8), 'points drawn: ' + q(lines));
      for (const i of [19, 63]) {
        const pos = await page.center(`#kline-svg rect.candle[data-date="${days[i].date}"]`);
        await page.mouse('mouseMoved', pos.x, pos.y);
        await page.waitFor(`${strip('close')} === ${q(money(days[i].close))}`, 'the crosshair on ' + days[i].date);
        const shown = await page.eval(`({ legend: ${text('#chart-legend')}, kdj: ${text('#kline-svg .pane-kdj .pane-title')} })`);
        const b = bollOf(days, i);
        const k = kdjOf(days, i);
        const wantBoll = 'BOLL(20,2)中 ' + money(b.mid) + '上 ' + money(b.up) + '下 ' + money(b.low);
        const wantKdj = 'KDJ(9,3,3)K ' + money(k.k) + ' · D ' + money(k.d) + ' · J ' + money(k.j);
        assert(shown.legend.includes(wantBoll) && /MA5[\d.,]+.*MA10[\d.,]+.*MA20[\d.,]+/.test(shown.legend), 'on ' + days[i].date + ' the legend reads ' + q(shown.legend) + ', want ' + q(wantBoll));
        assert(shown.kdj === wantKdj, 'on ' + days[i].date + ' the KDJ pane reads ' + q(shown.kdj) + ', want ' + q(wantKdj));
      }
      await page.click('#chart-toggles button[data-toggle="boll"]');
      await page.click('#chart-toggles button[data-toggle="kdj"]');
      await page.waitFor(`${count('#kline-svg path.boll-mid')} === 0 && ${count('#kline-svg .pane-kdj')} === 0`, 'BOLL and KDJ hidden again');
    });

    await check('the last price is marked on the price axis, the highest and lowest in view with their values', async () => {
      await page.goto(base + '/#JPM');
      const days = oldestFirst(await checkChart(page, 'JPM', base));
      const newest = days[days.length - 1];
      for (const range of ['all', '1']) {
        await page.click(`#chart-range button[data-range="${range}"]`);
        await page.waitFor(`document.querySelector('#chart-range button[data-range="${range}"]').getAttribute('aria-pressed') === 'true'`, range + ' in view');
        const shown = await page.eval(`(() => {
          const box = (node) => { const r = node.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
          const mark = (kind) => { const g = document.querySelector('#kline-svg .hl-mark[data-kind="' + kind + '"]'); return g && { text: g.textContent, date: g.dataset.date, y: box(g.querySelector('line')).top }; };
          const tag = document.querySelector('#kline-svg .last-tag');
          const newest = document.querySelector('#kline-svg rect.candle[data-date=${q(newest.date)}]');
          return { dates: ${viewDates}, high: mark('high'), low: mark('low'), tag: tag && { text: tag.textContent, box: box(tag) },
            line: box(document.querySelector('#kline-svg .last-line')).top, frame: box(document.querySelector('.pane-price .pane-frame')), candle: box(newest) };
        })()`);
        const inView = days.filter((d) => shown.dates.includes(d.date));
        const top = (d) => Math.max(d.high, d.open, d.close);
        const bottom = (d) => Math.min(d.low, d.open, d.close);
        const hi = inView.reduce((a, d) => (top(d) > top(a) ? d : a));
        const lo = inView.reduce((a, d) => (bottom(d) < bottom(a) ? d : a));
        assert(shown.high && shown.high.text === money(top(hi)) && shown.high.date === hi.date, range + ': the high is marked ' + q(shown.high) + ', want ' + money(top(hi)) + ' on ' + hi.date);
        assert(shown.low && shown.low.text === money(bottom(lo)) && shown.low.date === lo.date, range + ': the low is marked ' + q(shown.low) + ', want ' + money(bottom(lo)) + ' on ' + lo.date);
        assert(shown.tag && shown.tag.text === money(newest.close) && shown.tag.box.left >= shown.frame.right - 1, range + ': the last price tag ' + q(shown.tag) + ' beside a plot ending at ' + shown.frame.right);
        // The close is the top of a rising candle's body and the bottom of a falling one's.
        const closeY = newest.close >= newest.open ? shown.candle.top : shown.candle.bottom;
        assert(Math.abs(shown.line - closeY) <= 1.5, range + ': the last price line at ' + shown.line + ', the close drawn at ' + closeY);
      }
    });

    await check('up candles can be drawn hollow, red still, and the choice is remembered', async () => {
      await page.goto(base + '/#JPM');
      await checkChart(page, 'JPM', base);
      const paint = `(() => {
        const rgb = (v) => (v.match(/[\\d.]+/g) || []).slice(0, 3).map(Number);
        const of = (dir) => { const s = getComputedStyle(document.querySelector('#kline-svg rect.candle.' + dir)); return { fill: rgb(s.fill), stroke: s.stroke === 'none' ? null : rgb(s.stroke) }; };
        return { up: of('up'), down: of('down'), card: rgb(getComputedStyle(document.querySelector('#chart-card')).backgroundColor), pressed: document.querySelector('#chart-hollow').getAttribute('aria-pressed') };
      })()`;
      const red = (c) => c && c[0] > c[1] + 60;
      const green = (c) => c && c[1] > c[0] + 60;
      const solid = await page.eval(paint);
      assert(red(solid.up.fill) && green(solid.down.fill) && solid.pressed === 'false', 'solid candles: ' + q(solid));
      await page.click('#chart-hollow');
      await page.goto(base + '/#JPM');
      await checkChart(page, 'JPM', base);
      const hollow = await page.eval(paint);
      assert(hollow.pressed === 'true' && q(hollow.up.fill) === q(hollow.card) && red(hollow.up.stroke) && green(hollow.down.fill), 'hollow after a reload: ' + q(hollow));
      await page.click('#chart-hollow');
      await page.waitFor(`document.querySelector('#chart-hollow').getAttribute('aria-pressed') === 'false'`, 'solid again');
      assert(red((await page.eval(paint)).up.fill), 'the up candles filled again');
    });

    await check('on a phone the chart opens on the newest days at candles 4 px wide or more; 全部 shows every day', async () => {
      await page.viewport(390, 844, true);
      await page.goto(base + '/#JPM');
      await page.waitFor(`(document.querySelector('#kline-svg')?.getAttribute('aria-label') || '').startsWith('JPM ')`, 'the JPM chart');
      const days = oldestFirst(await getJSON(base, '/api/kline/JPM?days=' + CHART_DAYS));
      const shown = await page.eval(`({ dates: ${viewDates}, widths: Array.from(document.querySelectorAll('#kline-svg rect.candle')).map((r) => r.getBoundingClientRect().width) })`);
      assert(shown.dates.length >= 10 && shown.dates.length < days.length && shown.dates[shown.dates.length - 1] === days[days.length - 1].date, 'a phone opens on ' + shown.dates.length + ' days ending ' + shown.dates[shown.dates.length - 1]);
      assert(Math.min(...shown.widths) >= 4, 'the narrowest candle is ' + Math.min(...shown.widths) + ' px');
      await showEveryDay(page, 'JPM');
      await checkChart(page, 'JPM', base);
      await page.viewport(1440, 900, false);
    });

    await check('the page fits a phone-sized screen', async () => {
      await page.viewport(390, 844, true);
      await page.goto(base + '/#AAPL');
      await showEveryDay(page, 'AAPL');
      await checkChart(page, 'AAPL', base);
      const overflow = await page.eval(`document.documentElement.scrollWidth - window.innerWidth`);
      assert(overflow <= 0, 'page is ' + overflow + 'px wider than the screen');
      await page.screenshot(shot('-phone'));
      await page.colorScheme('dark');
      await page.screenshot(shot('-phone-dark'));
      await page.colorScheme('light');
    });

    const wideSymbol = 'W'.repeat(30) + '1234567890'.repeat(3) + 'XY';
    const layouts = [['a desktop', 1440, 900, false], ['a phone', 390, 844, true]];
    const schemes = ['light', 'dark'];
    const axe = axeSource(opts.modules);

    await check('axe-core finds no fault in light or dark, on a desktop or a phone, a whole list loaded and a stock chosen', async () => {
      // Eighteen stocks, a 62-character code among them.
      for (const symbol of [wideSymbol, 'GOOGL', 'JNJ', 'KO', 'PEP', 'DIS', 'XOM']) {
        if ((await getJSON(base, '/api/stocks')).length >= 18) break;
        await refreshOverHttp(base, symbol);
      }
      const total = (await getJSON(base, '/api/stocks')).length;
      const faults = [];
      for (const [where, width, height, mobile] of layouts) {
        await page.viewport(width, height, mobile);
        for (const scheme of schemes) {
          await page.colorScheme(scheme);
          await page.goto(base + '/#JPM');
          await checkChart(page, 'JPM', base);
          await page.waitFor(`${count('.stocks tbody tr[data-symbol]')} === ${total} && ${text('#financials')} !== '' && document.querySelector('#signals-view') !== null`, 'every card filled');
          for (const f of await axeFaults(page, axe)) faults.push(where + ', ' + scheme + ': ' + f);
          // The 自选 button pressed, over a list of the starred only.
          await page.click('.stocks tbody tr[data-symbol="JPM"] .star');
          await page.click('#watch-filter');
          await page.waitFor(`${count('.stocks tbody tr[data-symbol]')} === 1`, 'the watchlist shown');
          for (const f of await axeFaults(page, axe, '#list-card')) faults.push(where + ', ' + scheme + ', 自选 on: ' + f);
          await page.click('#watch-filter');
          await page.click('.stocks tbody tr[data-symbol="JPM"] .star');
          await page.waitFor(`${count('.stocks tbody .star[aria-pressed="true"]')} === 0 && ${count('.stocks tbody tr[data-symbol]')} === ${total}`, 'the watchlist emptied');
        }
      }
      await page.colorScheme('light');
      await page.viewport(1440, 900, false);
      assert(faults.length === 0, 'axe-core reports:\n' + faults.join('\n'));
    });

    await check('the keyboard\'s focus ring is 2 px or more at 3:1 against what is around it; a pointer draws none', async () => {
      const weak = [];
      for (const scheme of schemes) {
        await page.colorScheme(scheme);
        await page.goto(base + '/#JPM');
        await checkChart(page, 'JPM', base);
        await page.eval('document.activeElement.blur()');
        const seen = new Set();
        for (let i = 0; i < 60; i++) {
          await page.key('Tab', 'Tab', 9);
          const ring = await page.eval(focusRing);
          if (!ring || seen.has(ring.label)) continue;
          seen.add(ring.label);
          if (ring.width < 2 || ring.contrast < 3) weak.push(scheme + ': ' + ring.label + ' draws ' + ring.kind + ' ' + ring.width + 'px at ' + ring.contrast.toFixed(2) + ':1');
        }
        assert(seen.size >= 20, scheme + ': only ' + seen.size + ' Tab stops were reached');
      }
      await page.colorScheme('light');
      assert(weak.length === 0, 'weak focus rings:\n' + weak.join('\n'));
      // Clicked, a control takes the focus but draws no frame: its look is the one it has unfocused.
      const framed = [];
      for (const selector of ['#kline-svg', '#chart-heading', '.stocks tbody tr[data-symbol="MSFT"]', '#chart-range button[data-range="all"]', '#list-reload']) {
        await page.goto(base + '/#JPM');
        await checkChart(page, 'JPM', base);
        await page.click(selector);
        await page.waitFor(`document.activeElement !== document.body`, 'the focus after clicking ' + selector);
        const clicked = await page.eval(focusLook);
        const plain = await page.eval(`(() => { const n = document.activeElement; n.blur(); const look = ${focusLook.replace('document.activeElement', 'n')}; return look; })()`);
        if (clicked !== plain) framed.push(selector + ': ' + clicked + ' against ' + plain);
      }
      assert(framed.length === 0, 'a click draws a frame:\n' + framed.join('\n'));
    });

    await check('on a phone every button, star and field is at least 24×24 px', async () => {
      await page.viewport(390, 844, true);
      await page.goto(base + '/#JPM');
      await checkChart(page, 'JPM', base);
      const small = await page.eval(`Array.from(document.querySelectorAll('button, a[href], input, [tabindex="0"]')).filter((n) => {
        const r = n.getBoundingClientRect();
        return n.getClientRects().length > 0 && !n.closest('[hidden]') && getComputedStyle(n).visibility !== 'hidden' && (r.width < 24 || r.height < 24);
      }).map((n) => (n.id || n.className || n.tagName) + ' ' + (n.textContent || '').trim().slice(0, 10) + ' ' + Math.round(n.getBoundingClientRect().width) + '×' + Math.round(n.getBoundingClientRect().height)).slice(0, 12)`);
      await page.viewport(1440, 900, false);
      assert(small.length === 0, 'too small to tap: ' + small.join('; '));
    });

    await check('nothing moves while the page loads: layout shift at most 0.1 on a desktop and a phone', async () => {
      // Over loopback every answer is in before the first paint; a real network brings them one
      // by one. The list comes last, or first with the cards after it.
      const slow = [
        ['the list last', { '/api/stocks': 900, '/api/stock/': 200, '/api/financials/': 100, '/api/kline/': 450, '/api/indicators/': 450 }],
        ['the cards last', { '/api/stocks': 150, '/api/stock/': 600, '/api/financials/': 300, '/api/kline/': 900, '/api/indicators/': 900 }],
      ];
      let delays = {};
      const release = await page.intercept('*/api/*', (requestId, request) => {
        const p = new URL(request.url).pathname;
        const key = Object.keys(delays).find((k) => p === k || (k.endsWith('/') && p.startsWith(k)));
        return sleep(key ? delays[key] : 0).then(() => page.send('Fetch.continueRequest', { requestId }));
      });
      const { identifier } = await page.send('Page.addScriptToEvaluateOnNewDocument', { source: layoutShiftRecorder });
      const scores = [];
      try {
        for (const [where, width, height, mobile] of layouts) {
          await page.viewport(width, height, mobile);
          for (const [order, wait] of slow) {
            for (const hash of ['', '#NVDA']) {
              delays = wait;
              await page.goto(base + '/' + hash);
              await page.waitFor(`${count('.stocks tbody tr[data-symbol]')} > 5 && document.querySelector('#kline-svg') && document.querySelector('#signals-view') && ${financialsShown}` +
                (hash ? ` && document.querySelector('#detail-view')?.dataset.symbol === 'NVDA'` : ` && document.querySelector('#detail-view')`), 'every card filled');
              // A shift is reported once its frame is drawn, and a late one (a font, a chart
              // laid out again) has no event of its own: the score is read a while after.
              await sleep(300);
              const shift = await page.eval(layoutShiftScore);
              console.log('# layout shift on ' + where + ', ' + order + ', opening /' + hash + ': ' + shift.score.toFixed(3));
              if (shift.score > 0.1) scores.push(where + ', ' + order + ', /' + hash + ': ' + shift.score.toFixed(3) + ' from ' + shift.shifts.join(' | '));
            }
          }
        }
      } finally {
        delays = {};
        await page.send('Page.removeScriptToEvaluateOnNewDocument', { identifier });
        await release();
        await page.viewport(1440, 900, false);
      }
      assert(scores.length === 0, 'layout shift over 0.1:\n' + scores.join('\n'));
    });

    await check('no box traps the wheel, and on a phone the K-line is a tap away from the top', async () => {
      // On a desktop the list scrolls in a box; at its end the wheel goes on to the page.
      await page.goto(base + '/');
      await page.waitFor(`${count('.stocks tbody tr[data-symbol]')} > 5`, 'the list');
      const box = await page.eval(`(() => {
        const wrap = document.querySelector('.table-wrap');
        wrap.scrollTop = wrap.scrollHeight;
        window.scrollTo(0, 0);
        const r = wrap.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2, boxed: wrap.scrollHeight > wrap.clientHeight };
      })()`);
      await page.frameDrawn();
      for (let i = 0; i < 3; i++) await page.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: box.x, y: box.y, deltaX: 0, deltaY: 120 });
      await page.waitFor('scrollY > 100', 'the page scrolling on past the end of the list (' + (box.boxed ? 'a box of its own' : 'no box') + ')', 3000);
      await page.viewport(390, 844, true);
      await page.goto(base + '/#JPM');
      await checkChart(page, 'JPM', base);
      await page.eval('window.scrollTo(0, 0)');
      const link = await page.eval(`(() => {
        const a = Array.from(document.querySelectorAll('a[href="#chart-card"]')).find((n) => n.getClientRects().length && n.getBoundingClientRect().top >= 0 && n.getBoundingClientRect().bottom <= innerHeight);
        if (!a) return null;
        const r = a.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2, top: r.top };
      })()`);
      assert(link, 'no link to the K-line on the first screen of a phone');
      await page.tap(link.x, link.y);
      await page.waitFor(`(() => { const t = document.querySelector('#chart-card').getBoundingClientRect().top; return t >= -1 && t < 80; })()`, 'the K-line at the top of the screen', 3000);
      const after = await page.eval(`({ hash: location.hash, shown: document.querySelector('#detail-view')?.dataset.symbol })`);
      await page.viewport(1440, 900, false);
      assert(after.hash === '#JPM' && after.shown === 'JPM', 'the link to the K-line changed the stock to ' + q(after));
    });

    await check('no sideways scroll from 320 to 1920 px, a 62-character symbol listed and chosen', async () => {
      if (!(await getJSON(base, '/api/stocks')).some((st) => st.symbol === wideSymbol)) await refreshOverHttp(base, wideSymbol);
      await page.goto(base + '/#' + wideSymbol);
      await checkChart(page, wideSymbol, base);
      const wide = [];
      // A plain window of each width: a phone's emulation would widen its viewport to the page.
      for (const width of [320, 375, 390, 600, 761, 800, 900, 1024, 1080, 1100, 1180, 1280, 1440, 1920]) {
        await page.viewport(width, 900, false);
        await page.waitFor(`(() => { const svg = document.querySelector('#kline-svg'); return svg && Math.abs(svg.getBoundingClientRect().width - document.querySelector('#chart').clientWidth) < 1 && innerWidth === ${width}; })()`, 'the chart redrawn at ' + width + 'px');
        await page.waitFor(`${count(`.stocks tbody tr[data-symbol="${wideSymbol}"].selected`)} === 1`, 'the long symbol drawn at ' + width + 'px');
        const o = await page.eval(sidewaysOverflow);
        if (o.page > 0 || o.out.length || o.list > 0) wide.push(width + 'px: the page ' + o.page + 'px too wide, the list ' + o.list + 'px; ' + o.out.join(', '));
      }
      await page.viewport(1440, 900, false);
      assert(wide.length === 0, 'sideways:\n' + wide.join('\n'));
    });

    const net = await page.watchNetwork();
    const listed = `Array.from(document.querySelectorAll('.stocks tbody tr[data-symbol]')).map((tr) => tr.dataset.symbol)`;
    const rowPrice = (symbol) => `(document.querySelector('.stocks tbody tr[data-symbol="${symbol}"] td.price')?.textContent || '')`;
    const mode = `(document.querySelector('#live-mode')?.textContent || '')`;

    await check('a refresh from another client shows at once through the change stream, and the list is not read again while it is open', async () => {
      await page.viewport(1440, 900, false);
      await page.goto(base + '/#MSFT');
      await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === 'MSFT'`, 'MSFT detail');
      await page.waitFor(`${mode} === '实时'`, 'the page saying 实时');
      // Read the list now, so that no timed read can fall within the second measured.
      const before = net.asked('/api/stocks').length;
      await page.click('#list-reload');
      await until(() => net.asked('/api/stocks').length > before, 'the list read');
      const readAt = Date.now();
      await page.waitFor(`document.querySelector('#list-reload').getAttribute('aria-busy') === 'false'`, 'the list read answered');
      const reads = net.asked('/api/stocks').length;
      const charts = net.asked('/api/kline/MSFT').length;
      for (const symbol of ['JPM', 'MSFT']) {
        const started = Date.now();
        const price = money((await refreshOverHttp(base, symbol)).price);
        await page.waitFor(`${rowPrice(symbol)} === ${q(price)}`, symbol + ' at ' + price + ' in the list', 1000);
        console.log('# ' + symbol + ' shown ' + (Date.now() - started) + ' ms after its refresh');
        if (symbol === 'MSFT') {
          await page.waitFor(`document.querySelector('#detail-view .price-big').textContent === ${q(price)}`, 'the new quote in the detail', 1000);
        }
      }
      await until(() => net.asked('/api/kline/MSFT').length > charts, 'the chart read again for the selected stock', 3000);
      // The quote panel comes with the chart read again: the refreshed days, not the old ones.
      await checkQuotePanel(page, 'MSFT', base);
      // The stream carries every refresh stored by any process sharing the database, so the
      // whole list is read again only on a resync or a reconnect, not now and then.
      // Two of the polling's 5 s rounds and more: a read that should not come marks nothing.
      await sleep(Math.max(0, readAt + 13000 - Date.now()));
      const polled = net.asked('/api/stocks').length - reads;
      assert(polled === 0, 'with the stream open the page read the list ' + polled + ' times in 13 s');
    });

    await check('refused the stream, the page says 轮询 and reads every few seconds', async () => {
      const refuse = await refuseStream();
      try {
        await page.goto(base + '/');
        await page.waitFor(`${count('.stocks tbody tr[data-symbol="JPM"]')} === 1`, 'the list');
        await page.waitFor(`${mode} === '轮询'`, 'the page saying 轮询 without a stream', 3000);
        const price = money((await refreshOverHttp(base, 'JPM')).price);
        await page.waitFor(`${rowPrice('JPM')} === ${q(price)}`, 'the refresh read by polling', 7000);
      } finally {
        await refuse();
      }
    });

    await check('unchanged reads are revalidated: the service answers 304', async () => {
      const seen = net.asked('/api/stocks').map((r) => r.status);
      assert(seen.includes(304), 'the list was read with the statuses ' + seen.join(','));
    });

    await check('a refresh elsewhere moves no row: the list is by code, or by the column chosen, remembered', async () => {
      await page.goto(base + '/');
      await page.waitFor(`${count('.stocks tbody tr[data-symbol]')} > 5`, 'the list');
      const sortedOf = (syms) => syms.slice().sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
      const before = await page.eval(listed);
      assert(q(before) === q(sortedOf(before)), 'the list is not by code: ' + before.join(','));
      const price = money((await refreshOverHttp(base, 'MSFT')).price);
      await page.waitFor(`${rowPrice('MSFT')} === ${q(price)}`, 'the refreshed MSFT', 7000);
      const after = await page.eval(listed);
      assert(q(after) === q(before), 'after a refresh of MSFT the rows run ' + after.join(','));
      await page.click('.sort-btn[data-key="change_percent"]');
      await page.goto(base + '/');
      await page.waitFor(`${count('.stocks tbody tr[data-symbol]')} > 5`, 'the list again');
      const sorted = await page.eval(`document.querySelector('.sort-btn[data-key="change_percent"]').closest('th').getAttribute('aria-sort')`);
      // Back to the order by code: descending, ascending, then none.
      await page.click('.sort-btn[data-key="change_percent"]');
      await page.click('.sort-btn[data-key="change_percent"]');
      assert(sorted === 'descending', 'after a reload the chosen sort is ' + sorted);
      assert(q(await page.eval(listed)) === q(before), 'the third click leaves the rows as ' + (await page.eval(listed)).join(','));
    });

    await check('no search runs while a pinyin composition is open', async () => {
      await page.click('#search-input');
      await page.eval(`document.querySelector('#search-input').value = ''`);
      await page.send('Input.imeSetComposition', { text: "mao'tai", selectionStart: 7, selectionEnd: 7 });
      // Past the search's 250 ms delay: a search that should not run leaves nothing to wait for.
      await sleep(700);
      const during = await page.eval(`({ open: !document.querySelector('#search-results').hidden, text: ${text('#search-results')} })`);
      assert(!during.open, 'while composing the search shows ' + q(during.text));
      await page.send('Input.insertText', { text: '茅台' });
      await page.waitFor(`${text('#search-results')}.includes('没有找到与“茅台”匹配的股票')`, 'the search for the word composed');
      await page.key('Escape', 'Escape', 27);
    });

    await check('the 自选 filter counts what it shows and is remembered', async () => {
      await page.goto(base + '/');
      await page.waitFor(`${count('.stocks tbody tr[data-symbol]')} > 5`, 'the list');
      const total = (await getJSON(base, '/api/stocks')).length;
      await page.click('.stocks tbody tr[data-symbol="AAPL"] .star');
      await page.click('#watch-filter');
      await page.goto(base + '/');
      await page.waitFor(`${count('.stocks tbody tr[data-symbol]')} === 1`, 'only AAPL after a reload');
      const meta = await page.eval(text('#list-meta'));
      assert(meta.startsWith('自选 1 / 共 ' + total + ' 只'), 'with the filter on the list says ' + q(meta));
      await page.click('.stocks tbody tr[data-symbol="AAPL"] .star');
      await page.waitFor(`${text('#stock-list')}.includes('还没有自选股')`, 'the empty watchlist');
      const empty = await page.eval(`({ text: ${text('#stock-list')}, stars: ${count('#stock-list .star')}, buttons: Array.from(document.querySelectorAll('#stock-list button')).map((b) => b.textContent) })`);
      // It must not point at a ☆ that is nowhere on screen without a way to bring the list back.
      assert(empty.stars > 0 || empty.buttons.includes('显示全部'), 'the empty watchlist offers ' + q(empty));
      await page.click('#stock-list button');
      await page.waitFor(`${count('.stocks tbody tr[data-symbol]')} > 5 && document.querySelector('#watch-filter').getAttribute('aria-pressed') === 'false'`, 'every stock listed again');
    });

    await check('while the server is down a banner says so and prices go grey; back up, every card recovers', async () => {
      await page.goto(base + '/#JPM');
      await checkChart(page, 'JPM', base);
      server.proc.kill('SIGKILL');
      await exited(server.proc, 5000);
      await page.eval(`location.hash = '#MSFT'`);
      await page.waitFor(`${text('#detail')}.includes('无法连接服务器')`, 'the detail failing');
      await page.waitFor(`document.querySelector('#outage')?.hidden === false`, 'the outage banner', 8000);
      const down = await page.eval(`(() => {
        const rgb = (node) => getComputedStyle(node).color.match(/[\\d.]+/g).slice(0, 3).map(Number);
        return { banner: ${text('#outage')}, pills: Array.from(document.querySelectorAll('.stocks tbody .pill')).map(rgb) };
      })()`);
      assert(/无法连接服务器/.test(down.banner) && /\d\d:\d\d:\d\d/.test(down.banner), 'the banner reads ' + q(down.banner));
      assert(down.pills.length > 0 && down.pills.every(([r, g]) => Math.abs(r - g) < 40), 'while down the changes are coloured ' + q(down.pills));
      server = await startServer(path.resolve(opts.server), workDir, server.port);
      await page.waitFor(`document.querySelector('#outage').hidden`, 'the banner gone', 15000);
      await checkChart(page, 'MSFT', base);
      await page.waitFor(`${financialsShown} && document.querySelector('#signals-view') !== null`, 'financials and signals back');
      assert(!(await page.eval(`document.body.classList.contains('stale')`)), 'the prices stay grey after the recovery');
    });

    await check('a market of 5,000 stocks: rows drawn near the screen only, changed in place, sorted and searched quickly', async () => {
      const marketDir = path.join(scratch, 'market');
      fs.mkdirSync(marketDir);
      fs.symlinkSync(path.resolve(opts.templates), path.join(marketDir, 'templates'));
      market = await startServer(path.resolve(opts.server), marketDir);
      const marketDb = path.join(marketDir, 'stock.db');
      runSQL(marketDb, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
        INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, pe_ratio, roe, debt_ratio, update_time)
        SELECT printf('S%04d', i), printf('Company %d Holdings', (i * 7919) % 5000), 10 + (i * 37) % 900, ((i * 13) % 21) - 10, (((i * 13) % 21) - 10) / 3.0,
               printf('$%dB', 1 + i % 900), 5 + i % 40, (i % 30) - 5, i % 90, printf('2026-01-%02d 10:00:00', 1 + i % 28) FROM n;`);
      const mb = market.base;
      await page.goto(mb + '/');
      await page.waitFor(`${count('.stocks tbody tr[data-symbol]')} > 5`, 'the 5,000-stock list', 20000);
      const drawn = await page.eval(count('.stocks tbody tr[data-symbol]'));
      assert(drawn < 200, drawn + ' rows drawn for 5,000 stocks');
      // Scrolled halfway down, a row there is chosen; a reload with new figures keeps all of it.
      await page.eval(`document.querySelector('.table-wrap').scrollTop = 2495 * document.querySelector('.stocks tbody tr[data-symbol]').getBoundingClientRect().height`);
      await page.waitFor(`${count('.stocks tbody tr[data-symbol="S2500"]')} === 1`, 'rows halfway down drawn');
      await page.click('.stocks tbody tr[data-symbol="S2500"]');
      await page.waitFor(`document.querySelector('#detail-view')?.dataset.symbol === 'S2500'`, 'S2500 chosen');
      const scrolled = await page.eval(`(() => { const row = document.querySelector('.stocks tbody tr[data-symbol="S2500"]'); row.__kept = true; return document.querySelector('.table-wrap').scrollTop; })()`);
      runSQL(marketDb, "UPDATE stocks SET current_price = 777.25 WHERE symbol = 'S2500'");
      await page.click('#list-reload');
      await page.waitFor(`${rowPrice('S2500')} === '777.25'`, 'the new price of S2500', 10000);
      const kept = await page.eval(`(() => {
        const row = document.querySelector('.stocks tbody tr[data-symbol="S2500"]');
        return { same: row.__kept === true, selected: row.classList.contains('selected'), scroll: document.querySelector('.table-wrap').scrollTop };
      })()`);
      assert(kept.same && kept.selected && Math.abs(kept.scroll - scrolled) < 2, 'after the reload: ' + q(kept) + ', scrolled to ' + scrolled + ' before');
      // A sort is a click's work, not seconds of it (the bench times it closely; this catches a rebuild).
      for (const key of ['name', 'change_percent']) {
        const ms = await page.eval(`(() => {
          const t = performance.now();
          document.querySelector('.sort-btn[data-key="${key}"]').click();
          void document.querySelector('.stocks').offsetHeight;
          return performance.now() - t;
        })()`);
        console.log('# sorting 5,000 rows by ' + key + ': ' + ms.toFixed(1) + ' ms');
        assert(ms < 250, 'sorting 5,000 rows by ' + key + ' took ' + ms.toFixed(0) + ' ms');
      }
      await page.type('#search-input', '6');
      await page.waitFor(`${count('#search-results .search-item')} > 0`, 'results for 6');
      const results = await page.eval(`({ items: ${count('#search-results .search-item')}, more: ${text('#search-results .search-more')} })`);
      assert(results.items <= 50 && /还有 \d+ 只/.test(results.more), 'searching 6 in 5,000 shows ' + q(results));
      await page.key('Escape', 'Escape', 27);
    });

    await check('the page raised no script error', async () => {
      assert(page.problems.length === 0, page.problems.join('\n'));
    });
  } catch (err) {
    results.push({ name: 'test setup', ok: false });
    console.log('not ok - test setup\n#   ' + err.message);
  } finally {
    if (page && results.some((r) => !r.ok)) {
      try { await page.screenshot(shot('-failure')); } catch { /* the browser may be gone */ }
      if (page.problems.length) console.log('# page errors:\n#   ' + page.problems.join('\n#   '));
      if (server) console.log('# server log:\n' + server.log.join('').replace(/^/gm, '#   '));
    }
    clearTimeout(watchdog);
    await cleanup();
  }
  const passed = results.filter((r) => r.ok).length;
  console.log(passed + ' passed, ' + (results.length - passed) + ' failed');
  return passed === results.length ? 0 : 1;
}

const opts = parseArgs(process.argv.slice(2));
const chromiumPath = findChromium();
if (!chromiumPath) {
  console.log('SKIP: Chromium is not installed (set CHROMIUM or install Debian\'s chromium package)');
  process.exit(SKIP);
}
process.exit(await run(opts, chromiumPath));
