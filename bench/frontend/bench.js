'use strict';
// Page figures in Debian's Chromium at the window size 393 x 852, on the demo backend:
//  - time to first paint and first contentful paint of the home screen (fresh browser context
//    per load, so nothing is cached), and when the home screen's first frame was produced;
//  - drawing time of the leather texture (drawLeather), both as recorded by the canvas and
//    including rasterisation (forced by reading one pixel back).
// Usage: bash bench/frontend/run.sh [loads] [draws]

const path = require('node:path');
const tests = path.resolve(__dirname, '../../frontend/tests');
const {chromium} = require(path.join(tests, 'node_modules/playwright-core'));
const {startServer, CHROMIUM} = require(path.join(tests, 'harness.js'));

const LOADS = Number(process.argv[2] || 15);
const DRAWS = Number(process.argv[3] || 40);
const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', '--no-first-run'];

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return `median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, ` +
      `min ${v[0].toFixed(1)} ms (n=${v.length})`;
}

// Notes when the home screen enters the document and when the frame holding it was made.
function watchHome() {
  window.__home = {};
  new MutationObserver((_, obs) => {
    if (!document.querySelector('.screen.home #power')) return;
    obs.disconnect();
    window.__home.inserted = performance.now();
    requestAnimationFrame(() => setTimeout(() => (window.__home.framed = performance.now()), 0));
  }).observe(document, {childList: true, subtree: true});
}

async function main() {
  const {server, base} = await startServer();
  const browser = await chromium.launch({executablePath: CHROMIUM, headless: true, args: ARGS});
  const fp = [];
  const fcp = [];
  const inserted = [];
  const framed = [];
  for (let i = 0; i < LOADS + 1; i++) {
    const context = await browser.newContext({viewport: {width: 393, height: 852}});
    const page = await context.newPage();
    await page.addInitScript(watchHome);
    await page.goto(base);
    await page.waitForFunction(() => window.__home.framed &&
        performance.getEntriesByName('first-contentful-paint').length > 0);
    const t = await page.evaluate(() => ({
      fp: performance.getEntriesByName('first-paint')[0]?.startTime,
      fcp: performance.getEntriesByName('first-contentful-paint')[0].startTime,
      ...window.__home,
    }));
    await context.close();
    if (i === 0) continue;  // the first load warms the browser's own caches
    if (t.fp !== undefined) fp.push(t.fp);
    fcp.push(t.fcp);
    inserted.push(t.inserted);
    framed.push(t.framed);
  }

  const results = {};
  for (const scale of [1, 2]) {
    const context = await browser.newContext({viewport: {width: 393, height: 852},
                                              deviceScaleFactor: scale});
    const page = await context.newPage();
    await page.goto(base);
    await page.waitForSelector('.screen.home #power');
    results[scale] = await page.evaluate((n) => {
      const canvas = document.querySelector('.home canvas.leather');
      const g = canvas.getContext('2d');
      const recorded = [];
      const flushed = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        drawLeather(canvas);
        const t1 = performance.now();
        g.getImageData(0, 0, 1, 1);
        const t2 = performance.now();
        recorded.push(t1 - t0);
        flushed.push(t2 - t0);
      }
      return {recorded, flushed, grains: Math.floor(canvas.clientWidth * canvas.clientHeight / 80),
              buffer: `${canvas.width}x${canvas.height}`};
    }, DRAWS);
    await context.close();
  }
  await browser.close();
  server.close();

  const version = require('node:child_process').execFileSync(CHROMIUM, ['--version'], {stdio: ['ignore', 'pipe', 'ignore']}).toString().trim();
  console.log(`page benchmark, ${version}, window 393 x 852, demo backend`);
  console.log(`home, first paint:              ${stats(fp)}`);
  console.log(`home, first contentful paint:   ${stats(fcp)}`);
  console.log(`home screen in the document:    ${stats(inserted)}`);
  console.log(`home screen's first frame done: ${stats(framed)}`);
  for (const scale of [1, 2]) {
    const r = results[scale];
    console.log(`leather at ratio ${scale} (${r.buffer} px, ${r.grains} grains):`);
    console.log(`  recorded:                     ${stats(r.recorded)}`);
    console.log(`  with rasterisation:           ${stats(r.flushed)}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
