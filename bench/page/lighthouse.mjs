// Lighthouse's performance audit of the page, on its mobile default and on its desktop preset,
// in headless Chromium that can reach the service and nothing else. Each preset runs RUNS
// times (default 1) and each figure is the median of the runs.
//
//   node lighthouse.mjs --url http://127.0.0.1:PORT/ --chromium /usr/bin/chromium --label "5,000 stocks"
//       [--mobile-target 80] [--out DIR]
//
// Prints one line per figure: "ROW<TAB>figure<TAB>value<TAB>target<TAB>verdict"; with --out,
// every run's report is written there as JSON.

import fs from 'node:fs';
import path from 'node:path';
import * as chromeLauncher from 'chrome-launcher';
import lighthouse from 'lighthouse';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const RUNS = Math.max(1, Number(process.env.RUNS || 1));
const mobileTarget = args['mobile-target'] === undefined ? null : Number(args['mobile-target']);

const row = (figure, value, target, ok) =>
  console.log(['ROW', figure, value, target, ok === undefined ? '-' : ok ? 'ok' : 'MISSED'].join('\t'));

async function audit(preset) {
  const chrome = await chromeLauncher.launch({
    chromePath: args.chromium,
    chromeFlags: [
      '--headless=new',
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--no-proxy-server', '--disable-quic', '--disable-dev-shm-usage',
    ],
  });
  try {
    const flags = { port: chrome.port, output: 'json', logLevel: 'error', onlyCategories: ['performance'] };
    const result = await lighthouse(args.url, flags, preset === 'desktop' ? desktopConfig : undefined);
    return result.lhr;
  } finally {
    await chrome.kill();
  }
}

const median = (values) => {
  const known = values.filter((v) => v !== undefined && v !== null && !Number.isNaN(v)).sort((x, y) => x - y);
  return known.length ? known[Math.floor((known.length - 1) / 2)] : undefined;
};

for (const preset of ['mobile', 'desktop']) {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await audit(preset));
  // Each figure is the median over the runs on its own: the run with the median score can
  // hold an outlying layout shift.
  const figure = (id) => median(runs.map((lhr) => lhr.audits[id] && lhr.audits[id].numericValue));
  const scores = runs.map((lhr) => (lhr.categories.performance.score === null ? undefined : Math.round(lhr.categories.performance.score * 100)));
  const score = median(scores);
  if (args.out) {
    runs.forEach((lhr, i) => {
      const name = `lighthouse-${args.label}-${preset}-${i + 1}.json`.replace(/[^0-9A-Za-z.]+/g, '-').toLowerCase();
      fs.writeFileSync(path.join(args.out, name), JSON.stringify(lhr));
    });
  }
  const title = `Lighthouse ${preset}, ${args.label}: performance` + (RUNS > 1 ? ` (${scores.join(', ')})` : '');
  if (preset === 'mobile' && mobileTarget !== null) {
    row(title, score ?? 'none', '>= ' + mobileTarget, score !== undefined && score >= mobileTarget);
  } else {
    row(title, score ?? 'none', '-');
  }
  const cls = figure('cumulative-layout-shift');
  const clsRuns = RUNS > 1 ? ` (${runs.map((lhr) => lhr.audits['cumulative-layout-shift'].numericValue.toFixed(2)).join(', ')})` : '';
  row('  cumulative layout shift' + clsRuns, cls === undefined ? 'none' : cls.toFixed(3), '<= 0.1', cls !== undefined && cls <= 0.1);
  row('  total blocking time (ms)', (figure('total-blocking-time') ?? NaN).toFixed(0), '-');
  row('  largest contentful paint (ms)', (figure('largest-contentful-paint') ?? NaN).toFixed(0), '-');
  row('  DOM elements', String(figure('dom-size') ?? 'none'), '-');
  for (const lhr of runs) {
    for (const w of lhr.runWarnings || []) console.log(`NOTE Lighthouse ${preset}, ${args.label}: ${w.split('\n')[0]}`);
  }
}
