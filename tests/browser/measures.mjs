// What the browser test measures inside the page, beyond what a person reads off it: axe-core's
// accessibility faults, the focus ring drawn and its contrast, the layout shift of a load and
// whatever sticks out sideways. Each takes the test's page (eval, send) and returns plain
// values for the test to judge.

import fs from 'node:fs';
import path from 'node:path';

// axe-core comes from npm (tests/browser/package.json) and is put into the page by the test,
// so the page itself still asks nothing of any other server.
export function axeSource(modulesDir) {
  const file = path.join(modulesDir, 'axe-core', 'axe.min.js');
  if (!fs.existsSync(file)) throw new Error('axe-core is not installed at ' + file + ' (npm ci in tests/browser)');
  return fs.readFileSync(file, 'utf8');
}

// The faults axe finds under context (a selector, or the whole page), with WCAG 2.2's target
// size among its rules; one line per fault, naming a few of the elements and what it measured.
export async function axeFaults(page, source, context) {
  if (!(await page.eval('typeof window.axe === "object"'))) {
    const r = await page.send('Runtime.evaluate', { expression: source, returnByValue: true });
    if (r.exceptionDetails) throw new Error('axe-core did not load: ' + r.exceptionDetails.text);
  }
  const found = await page.eval(`axe.run(${context ? JSON.stringify(context) : 'document'}, {
      resultTypes: ['violations'],
      rules: { 'target-size': { enabled: true } },
    }).then((r) => r.violations.map((v) => ({
      id: v.id,
      nodes: v.nodes.length,
      sample: v.nodes.slice(0, 4).map((n) => {
        const d = (n.any[0] || n.all[0] || n.none[0] || {}).data || {};
        return n.target.join(' ') + (d.contrastRatio ? ' ' + d.fgColor + ' on ' + d.bgColor + ' ' + d.contrastRatio + ':1' : '');
      }),
    })))`);
  return found.map((v) => v.id + ' (' + v.nodes + '): ' + v.sample.join('; '));
}

// In-page helpers shared by the measurements below: colours as [r, g, b, a] whatever
// notation the computed style uses, alpha compositing, WCAG's contrast ratio, and the
// colour a node sits on (its ancestors' backgrounds laid over the canvas).
const colourKit = `
  const parseColour = (text) => {
    let m = /^rgba?\\(([^)]+)\\)$/.exec(text);
    if (m) {
      const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    }
    m = /^color\\(srgb ([^)]+)\\)$/.exec(text);
    if (m) {
      const p = m[1].split(/[ /]+/).filter(Boolean).map(Number);
      return [p[0] * 255, p[1] * 255, p[2] * 255, p.length > 3 ? p[3] : 1];
    }
    return [0, 0, 0, 0];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const surfaceOf = (node) => {
    const chain = [];
    for (let n = node; n && n.nodeType === 1; n = n.parentElement) chain.push(n);
    let colour = [255, 255, 255, 1];
    for (const n of chain.reverse()) {
      const bg = parseColour(getComputedStyle(n).backgroundColor);
      if (bg[3] > 0) colour = over(bg, colour);
    }
    return colour;
  };
`;

// The ring the focused element draws: an outline, or inset or outer box shadows (on the
// element, the field around an input, or the cells of a row). Its width, colour and the
// contrast against the surface it is drawn on (outside the element, or inside for an inset).
export const focusRing = `(() => {
  ${colourKit}
  const node = document.activeElement;
  if (!node || node === document.body) return null;
  const hosts = [node, node.closest('.field'), ...(node.tagName === 'TR' ? Array.from(node.cells).slice(0, 1) : [])].filter(Boolean);
  const label = (node.id ? '#' + node.id : node.tagName.toLowerCase() + (node.className && typeof node.className === 'string' ? '.' + node.className.trim().split(/\\s+/).join('.') : '')) +
    (node.dataset.symbol ? '[' + node.dataset.symbol + ']' : '') + ' ' + (node.textContent || '').trim().slice(0, 12);
  for (const host of hosts) {
    const cs = getComputedStyle(host);
    const width = parseFloat(cs.outlineWidth) || 0;
    if (cs.outlineStyle !== 'none' && width > 0) {
      const inside = parseFloat(cs.outlineOffset) + width <= 0;
      const colour = parseColour(cs.outlineColor);
      const surface = inside ? surfaceOf(host) : surfaceOf(host.parentElement);
      return { label, kind: 'outline', width, contrast: contrast(over(colour, surface), surface) };
    }
    if (cs.boxShadow && cs.boxShadow !== 'none') {
      // "rgb(…) 0px 2px 0px 0px inset, …": the widest shadow is taken as the ring.
      const shadows = cs.boxShadow.split(/,(?![^(]*\\))/).map((s) => s.trim());
      let best = null;
      for (const s of shadows) {
        const colourText = /^(rgba?\\([^)]*\\)|color\\([^)]*\\))/.exec(s);
        const lengths = s.replace(colourText ? colourText[0] : '', '').match(/-?[\\d.]+px/g) || [];
        const [x, y, blur, spread] = lengths.map(parseFloat).concat([0, 0, 0, 0]);
        const w = Math.max(Math.abs(x), Math.abs(y), spread || 0);
        if (blur > 1 || w <= 0) continue;
        if (!best || w > best.w) best = { w, colour: parseColour(colourText ? colourText[0] : ''), inset: /inset/.test(s) };
      }
      if (best) {
        const surface = best.inset ? surfaceOf(host) : surfaceOf(host.parentElement);
        return { label, kind: 'shadow', width: best.w, contrast: contrast(over(best.colour, surface), surface) };
      }
    }
  }
  return { label, kind: 'none', width: 0, contrast: 1 };
})()`;

// What the focused element looks like (its outline and shadows, and its cells' for a row),
// to compare focused by a click with unfocused.
export const focusLook = `(() => {
  const node = document.activeElement;
  const parts = [node, node.closest('.field'), ...(node.tagName === 'TR' ? Array.from(node.cells) : [])].filter(Boolean);
  return parts.map((n) => { const cs = getComputedStyle(n); return cs.outlineStyle + ' ' + cs.outlineWidth + ' ' + cs.boxShadow; }).join(' | ');
})()`;

// Recorded from the document's start: every shift not caused by input, grouped as browsers
// score them (a session ends after a 1 s gap or at 5 s; the score is the worst session).
export const layoutShiftRecorder = `
  window.__shifts = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      // Each moved node with the box it left and the one it took: what to reserve room for.
      const box = (r) => Math.round(r.y) + '+' + Math.round(r.height);
      if (!e.hadRecentInput) window.__shifts.push({ t: e.startTime, v: e.value,
        nodes: (e.sources || []).map((s) => (s.node ? (s.node.id || s.node.className || s.node.nodeName) : '?') + ' ' + box(s.previousRect) + '→' + box(s.currentRect)) });
    }
  }).observe({ type: 'layout-shift', buffered: true });
`;

export const layoutShiftScore = `(() => {
  let worst = 0, sum = 0, start = -1, last = -1;
  for (const s of window.__shifts) {
    if (start < 0 || s.t - last > 1000 || s.t - start > 5000) { start = s.t; sum = 0; }
    sum += s.v;
    last = s.t;
    worst = Math.max(worst, sum);
  }
  return { score: worst, shifts: window.__shifts.map((s) => Math.round(s.t) + 'ms ' + s.v.toFixed(3) + ' ' + s.nodes.join(',')) };
})()`;

// How far the page reaches past the window's right edge, and which elements do it (those not
// clipped by a box that scrolls or hides its overflow).
export const sidewaysOverflow = `(() => {
  const limit = window.innerWidth;
  const clipped = (n) => {
    for (let p = n.parentElement; p && p !== document.body; p = p.parentElement) {
      const o = getComputedStyle(p).overflowX;
      if (o !== 'visible') return true;
    }
    return false;
  };
  const out = [];
  for (const n of document.body.querySelectorAll('*')) {
    const r = n.getBoundingClientRect();
    if (r.width === 0 || r.right <= limit + 0.5 || clipped(n)) continue;
    out.push((n.id ? '#' + n.id : n.tagName.toLowerCase() + '.' + String(n.className.baseVal ?? n.className).trim().split(/\\s+/).join('.')) + ' to ' + Math.round(r.right));
    if (out.length >= 6) break;
  }
  const wrap = document.querySelector('.table-wrap');
  return { page: document.documentElement.scrollWidth - limit, out, list: wrap ? wrap.scrollWidth - wrap.clientWidth : 0 };
})()`;
