// The page's live figures in headless Chromium through the DevTools protocol (puppeteer-core):
// long tasks while the list reloads itself, frames per second while dragging the chart and
// while wheeling through the list (at full speed and on a 4x slowed CPU), and the tab's
// memory after a long stay. Another client refreshes one stock every few seconds throughout,
// as on a shared service, so every live reload has something new to show.
//
//   node live.mjs --url http://127.0.0.1:PORT/ --chromium /usr/bin/chromium
//
// Prints one line per figure: "ROW<TAB>figure<TAB>value<TAB>target<TAB>verdict", and lines
// starting "NOTE" with what was seen along the way. Environment: SOAK_SECONDS (time on the
// page before memory is read, from the first load, 300), RELOAD_SECONDS (the long-task
// window, 30), FPS_SECONDS (each drag or scroll, 10), REFRESH_EVERY_MS (5000).

import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const seconds = (name, fallback) => Number(process.env[name] || fallback);
const SOAK_S = seconds('SOAK_SECONDS', 300);
const RELOAD_S = seconds('RELOAD_SECONDS', 30);
const FPS_S = seconds('FPS_SECONDS', 10);
const REFRESH_MS = seconds('REFRESH_EVERY_MS', 5000);
const SYMBOLS = ['AAPL', 'MSFT', 'GOOGL', 'AMZN', 'NVDA', 'TSLA', 'META', 'JPM', 'V', 'JNJ'];
const SELECTED = 'AAPL';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const base = new URL(args.url);
const row = (figure, value, target, ok) =>
  console.log(['ROW', figure, value, target, ok === undefined ? '-' : ok ? 'ok' : 'MISSED'].join('\t'));
const note = (text) => console.log('NOTE ' + text);

// The browser may reach the service and nothing else: every other host name fails to resolve.
const browser = await puppeteer.launch({
  executablePath: args.chromium,
  headless: true,
  args: [
    ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    '--no-proxy-server', '--disable-quic', '--disable-dev-shm-usage', '--enable-precise-memory-info',
  ],
  defaultViewport: { width: 1440, height: 900, deviceScaleFactor: 1 },
});
let refresher = null;
try {
  const page = (await browser.pages())[0] || (await browser.newPage());
  const cdp = await page.createCDPSession();
  page.on('pageerror', (err) => note('page error: ' + String(err.message || err).split('\n')[0]));
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (u.protocol !== 'data:' && u.host !== base.host) note('the page asked another host: ' + req.url());
  });
  let listReads = 0;
  page.on('requestfinished', (req) => { if (new URL(req.url()).pathname === '/api/stocks') listReads++; });

  // Long tasks are kept from the first script on, each with when it started.
  await page.evaluateOnNewDocument(() => {
    window.__benchLong = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__benchLong.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  });

  const loadedAt = Date.now();
  const firstList = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/stocks', { timeout: 120000 });
  const firstChart = page.waitForResponse((r) => new URL(r.url()).pathname.startsWith('/api/kline/'), { timeout: 120000 });
  await page.goto(new URL('/#' + SELECTED, base).href, { waitUntil: 'load', timeout: 120000 });
  await Promise.all([firstList, firstChart]);
  await settle(page);
  note('page ready ' + ((Date.now() - loadedAt) / 1000).toFixed(1) + ' s after navigation');

  // Another client refreshes one known stock at a time, the selected one among them.
  let turn = 0;
  let refreshes = 0;
  refresher = setInterval(async () => {
    const symbol = SYMBOLS[turn++ % SYMBOLS.length];
    try {
      const res = await fetch(new URL('/api/refresh/' + symbol, base));
      await res.arrayBuffer();
      if (res.ok) refreshes++;
    } catch { /* the service is stopping */ }
  }, REFRESH_MS);

  // --- long tasks over a few live reloads -------------------------------------------------
  {
    const reads0 = listReads;
    const hooks0 = await pageHooks(page);
    const t0 = await page.evaluate(() => performance.now());
    await sleep(RELOAD_S * 1000);
    const tasks = await page.evaluate((from) => window.__benchLong.filter((t) => t.start >= from), t0);
    const reads = listReads - reads0;
    const worst = tasks.reduce((m, t) => Math.max(m, t.duration), 0);
    const blocked = tasks.reduce((s, t) => s + Math.max(0, t.duration - 50), 0);
    note(`long-task window: ${RELOAD_S} s, ${reads} list reads by the page, ${refreshes} refreshes by another client`);
    const hooks1 = await pageHooks(page);
    if (hooks0 && hooks1) {
      const moved = Object.keys(hooks1).filter((k) => hooks1[k] !== hooks0[k]).map((k) => `${k} ${hooks0[k]} -> ${hooks1[k]}`);
      note('window.__dashboard over the window: ' + (moved.join(', ') || 'unchanged'));
    }
    row(`long tasks over 50 ms, ${RELOAD_S} s of live reload`, String(tasks.length), '0', tasks.length === 0);
    row('  longest task (ms)', worst.toFixed(0), '<= 50', worst <= 50);
    row('  blocking time past 50 ms, per reload (ms)', reads ? (blocked / reads).toFixed(0) : '-', '-');
  }

  // --- frames per second while dragging the chart and wheeling through the list ------------
  for (const rate of [1, 4]) {
    await cdp.send('Emulation.setCPUThrottlingRate', { rate });
    const label = rate === 1 ? '' : `, CPU ${rate}x slower`;
    const drag = await dragChart(page, FPS_S);
    if (drag) {
      row('chart drag fps' + label, drag.fps.toFixed(1), '>= 55', drag.fps >= 55);
      row('  longest frame (ms)' + label, drag.worst.toFixed(0), '-');
    } else {
      row('chart drag fps' + label, 'no chart', '>= 55', false);
    }
    const scroll = await scrollList(page, FPS_S);
    if (scroll) {
      row('list scroll fps' + label, scroll.fps.toFixed(1), '>= 55', scroll.fps >= 55);
      row('  longest frame (ms)' + label, scroll.worst.toFixed(0), '-');
      note(`list scroll${label}: ${scroll.moved.toFixed(0)} px moved in ${scroll.scroller}`);
    } else {
      row('list scroll fps' + label, 'no list', '>= 55', false);
    }
  }
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });

  // --- memory after the stay ---------------------------------------------------------------
  const left = SOAK_S * 1000 - (Date.now() - loadedAt);
  if (left > 0) await sleep(left);
  const stayed = (Date.now() - loadedAt) / 1000;
  const renderer = rendererMemory(browser.process().pid);
  const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
  const heap = await cdp.send('Runtime.getHeapUsage');
  await cdp.send('HeapProfiler.collectGarbage');
  const heapAfterGc = await cdp.send('Runtime.getHeapUsage');
  const mb = (bytes) => bytes / 1048576;
  note(`stayed ${stayed.toFixed(0)} s: ${listReads} list reads by the page, ${refreshes} refreshes by another client`);
  if (renderer) {
    row(`tab memory after ${stayed.toFixed(0)} s (renderer PSS, MB)`, mb(renderer.pss).toFixed(0), '< 300', mb(renderer.pss) < 300);
    row('  renderer resident (MB)', mb(renderer.rss).toFixed(0), '-');
  } else {
    row(`tab memory after ${stayed.toFixed(0)} s (renderer PSS, MB)`, 'not found', '< 300', false);
  }
  row('  JS heap used (MB)', mb(heap.usedSize).toFixed(1), '-');
  row('  JS heap used after a forced GC (MB)', mb(heapAfterGc.usedSize).toFixed(1), '-');
  row('  DOM elements in the document', String(elements), '-');
  const hooks = await pageHooks(page);
  if (hooks) note('window.__dashboard at the end: ' + JSON.stringify(hooks));
} finally {
  if (refresher) clearInterval(refresher);
  await browser.close();
}

// The page's own read-only counters, where it has them.
function pageHooks(page) {
  return page.evaluate(() => {
    try { return window.__dashboard === undefined ? null : JSON.parse(JSON.stringify(window.__dashboard)); } catch { return null; }
  });
}

// Until the main thread has been quiet for a moment (at most 20 s).
async function settle(page) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const busy = await page.evaluate(() => new Promise((resolve) => {
      const t = performance.now();
      setTimeout(() => resolve(performance.now() - t > 150), 100);
    }));
    if (!busy || Date.now() > deadline) return;
  }
}

// Counts animation frames in the page while `drive` runs; the figure is frames over time and
// the longest gap between two of them.
async function countFrames(page, drive) {
  await page.evaluate(() => {
    window.__benchFrames = [];
    const tick = (t) => { if (window.__benchFrames) { window.__benchFrames.push(t); requestAnimationFrame(tick); } };
    requestAnimationFrame(tick);
  });
  const extra = await drive();
  const frames = await page.evaluate(() => { const f = window.__benchFrames; window.__benchFrames = null; return f; });
  if (frames.length < 2) return { fps: 0, worst: Infinity, ...extra };
  let worst = 0;
  for (let i = 1; i < frames.length; i++) worst = Math.max(worst, frames[i] - frames[i - 1]);
  const fps = ((frames.length - 1) * 1000) / (frames[frames.length - 1] - frames[0]);
  return { fps, worst, ...extra };
}

// The chart's drawing surface: the largest canvas or svg on the page.
async function chartBox(page) {
  return page.evaluate(() => {
    let best = null;
    for (const el of document.querySelectorAll('canvas, svg')) {
      const r = el.getBoundingClientRect();
      if (!best || r.width * r.height > best.area) best = { el, area: r.width * r.height };
    }
    if (!best || best.area < 10000) return null;
    best.el.scrollIntoView({ block: 'center' });
    const r = best.el.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  });
}

// A mouse drag across the chart, back and forth, one move per frame's time.
async function dragChart(page, durationS) {
  // With every day in view a drag has nothing to pan: a month in view leaves the rest to
  // pan through (on a page without the range buttons, the drag as it is).
  await page.evaluate(() => document.querySelector('#chart-range button[data-range="1"]')?.click());
  await sleep(300);
  const box = await chartBox(page);
  if (!box) return null;
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height * 0.3;
  const reach = box.width / 3;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  const result = await countFrames(page, async () => {
    const t0 = Date.now();
    for (let t = 0; t < durationS * 1000; t = Date.now() - t0) {
      await page.mouse.move(cx + reach * Math.sin(t / 700), cy);
      await sleep(16);
    }
    return {};
  });
  await page.mouse.up();
  return result;
}

// Wheels through the stock list where it scrolls (a box of its own, or the page), turning
// back at either end. The box is looked up again on every read: a reload may replace it.
async function scrollList(page, durationS) {
  const spot = await page.evaluate(() => {
    window.__benchScroller = () => {
      const list = ['#stock-list', '[role=grid]', 'table'].map((q) => document.querySelector(q)).find(Boolean);
      if (!list) return null;
      const scrolls = (el) => /(auto|scroll)/.test(getComputedStyle(el).overflowY) && el.scrollHeight > el.clientHeight + 1;
      for (const el of [list, ...list.querySelectorAll('*')]) if (scrolls(el)) return { el, list, inner: true };
      for (let el = list.parentElement; el && el !== document.body; el = el.parentElement) if (scrolls(el)) return { el, list, inner: true };
      return { el: document.scrollingElement, list, inner: false };
    };
    const found = window.__benchScroller();
    if (!found) return null;
    const shown = found.inner ? found.el : found.list;
    shown.scrollIntoView({ block: 'start' });
    const r = shown.getBoundingClientRect();
    const top = Math.max(0, r.top);
    const bottom = Math.min(innerHeight, r.bottom);
    return { x: r.left + r.width / 2, y: (top + bottom) / 2, scroller: found.inner ? 'its own box' : 'the page' };
  });
  if (!spot) return null;
  await page.mouse.move(spot.x, spot.y);
  const position = () => page.evaluate(() => window.__benchScroller().el.scrollTop);
  return countFrames(page, async () => {
    let moved = 0;
    let direction = 1;
    let last = await position();
    const t0 = Date.now();
    while (Date.now() - t0 < durationS * 1000) {
      await page.mouse.wheel({ deltaY: 100 * direction });
      await sleep(16);
      const now = await position();
      moved += Math.abs(now - last);
      if (now === last) direction = -direction;
      last = now;
    }
    return { moved, scroller: spot.scroller };
  });
}

// The proportional and resident memory of the browser's renderer processes, added up (one
// tab is open, so they are its own), read from /proc.
function rendererMemory(browserPid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(path.join('/proc', entry, 'stat'), 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  let pss = 0;
  let rss = 0;
  let found = false;
  const walk = (pid) => {
    for (const child of children.get(pid) || []) {
      try {
        const cmdline = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8');
        if (cmdline.includes('--type=renderer')) {
          const rollup = fs.readFileSync(`/proc/${child}/smaps_rollup`, 'utf8');
          pss += 1024 * Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
          rss += 1024 * Number(/^Rss:\s+(\d+)/m.exec(rollup)[1]);
          found = true;
        }
      } catch { /* gone */ }
      walk(child);
    }
  };
  walk(browserPid);
  return found ? { pss, rss } : null;
}
