// Lighthouse's performance audit of the page, on its mobile default and on its desktop preset,
// in headless Chromium that can reach the service and nothing else. Each preset runs RUNS
// times (default 1) and the run with the median score is kept.
//
//   node lighthouse.mjs --url http://127.0.0.1:PORT/ --chromium /usr/bin/chromium --label "5,000 stocks"
//       [--mobile-target 80] [--out DIR]
//
// Prints one line per figure: "ROW<TAB>figure<TAB>value<TAB>target<TAB>verdict"; with --out,
// each kept report is written there as JSON.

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

for (const preset of ['mobile', 'desktop']) {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await audit(preset));
  runs.sort((a, b) => (a.categories.performance.score ?? -1) - (b.categories.performance.score ?? -1));
  const lhr = runs[Math.floor((runs.length - 1) / 2)];
  if (args.out) {
    const name = `lighthouse-${args.label.replace(/[^0-9A-Za-z]+/g, '-')}-${preset}.json`.toLowerCase();
    fs.writeFileSync(path.join(args.out, name), JSON.stringify(lhr));
  }
  const value = (id) => lhr.audits[id] && lhr.audits[id].numericValue;
  const score = lhr.categories.performance.score === null ? null : Math.round(lhr.categories.performance.score * 100);
  const scores = RUNS > 1 ? ` (runs: ${runs.map((r) => Math.round((r.categories.performance.score ?? 0) * 100)).join(', ')})` : '';
  const title = `Lighthouse ${preset}, ${args.label}`;
  if (preset === 'mobile' && mobileTarget !== null) {
    row(title + ': performance' + scores, score ?? 'none', '>= ' + mobileTarget, score !== null && score >= mobileTarget);
  } else {
    row(title + ': performance' + scores, score ?? 'none', '-');
  }
  const cls = value('cumulative-layout-shift');
  row('  cumulative layout shift', cls === undefined ? 'none' : cls.toFixed(3), '<= 0.1', cls !== undefined && cls <= 0.1);
  row('  total blocking time (ms)', (value('total-blocking-time') ?? NaN).toFixed(0), '-');
  row('  largest contentful paint (ms)', (value('largest-contentful-paint') ?? NaN).toFixed(0), '-');
  row('  DOM elements', String(value('dom-size') ?? 'none'), '-');
  if (lhr.runWarnings && lhr.runWarnings.length) {
    for (const w of lhr.runWarnings) console.log('NOTE ' + title + ': ' + w.split('\n')[0]);
  }
}
