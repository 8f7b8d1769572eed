'use strict';
// Shared test harness: a loopback static server for frontend/, Debian's Chromium driven by
// playwright-core, and a scripted stand-in for the window shell's bridge.

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const {chromium} = require('playwright-core');

const FRONTEND = path.resolve(__dirname, '..');
const OUT = path.join(__dirname, 'out');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

function startServer() {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname);
    const file = path.resolve(FRONTEND, '.' + rel);
    if (!file.startsWith(FRONTEND + path.sep) || file.includes(`${path.sep}tests${path.sep}`)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await fsp.readFile(file);
      res.writeHead(200, {'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
                          'cache-control': 'no-store'});
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({server, base: `http://127.0.0.1:${server.address().port}/`});
    });
  });
}

async function launch() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: install Debian's chromium`);
  const userDataDir = await fsp.mkdtemp(path.join(os.tmpdir(), 'borvanek-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
    viewport: {width: 393, height: 852},
  });
  return {
    context,
    async close() {
      await context.close();
      await fsp.rm(userDataDir, {recursive: true, force: true});
    },
  };
}

// One browser and one server for a whole test file.
async function setup() {
  const {server, base} = await startServer();
  const browser = await launch();
  return {
    base,
    browser,
    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A complete view in the shape the application sends; tests override what they need.
function makeView(over = {}) {
  const nodes = [
    {id: 'a1', title: 'Россия → Германия', country: 'DE', entry: 'RU', unsupported: false,
     selected: true},
    {id: 'b2', title: 'Нидерланды', country: 'NL', entry: '', unsupported: false, selected: false},
    {id: 'c3', title: 'Финляндия', country: 'FI', entry: '', unsupported: true, selected: false},
  ];
  return {
    status: 'disconnected',
    statusText: 'Отключено',
    busy: false,
    error: '',
    hasSubscription: true,
    nodes,
    selected: nodes[0],
    autoAvailable: true,
    autoActive: false,
    canConnect: true,
    planWarning: '',
    plan: {title: 'Тестовый план', traffic: '1 ГБ из 10 ГБ', expiryLabel: 'Действует до',
           expiryDate: '1 января 2030 г.', updated: '2 мар. 2026 г., 10:00',
           support: 'https://support.example.com/'},
    footer: ['Обновлено 2 мар. 2026 г., 10:00', '1 ГБ из 10 ГБ'],
    upcoming: [{code: 'US', name: 'США'}],
    options: {splitTunnelEnabled: true, russianSitesDirect: true, excludedServices: ['steam'],
              directDomains: ['example.org', '10.0.0.0/8'], proxyDomains: ['a.example.com'],
              blockAds: false},
    exclusions: [
      {id: 'ru', kind: 'russian', title: 'Российские сервисы',
       detail: 'Госуслуги, банки, маркетплейсы и другие российские сайты', monogram: '', tint: ''},
      {id: 'service:steam', kind: 'service', title: 'Steam',
       detail: 'Магазин, загрузки игр, друзья и чат', monogram: 'S', tint: '#1b2838'},
      {id: 'site:example.org', kind: 'site', title: 'example.org', detail: 'Сайт и его поддомены',
       monogram: '', tint: ''},
      {id: 'site:10.0.0.0/8', kind: 'site', title: '10.0.0.0/8', detail: 'IP-адреса', monogram: '',
       tint: ''},
    ],
    version: '1.0 (2)',
    ...over,
  };
}

function makeCatalog() {
  return {
    categories: [{code: 'games', name: 'Игры'}, {code: 'video', name: 'Видео и стримы'},
                 {code: 'other', name: 'Сервисы'}],
    services: [
      {id: 'steam', name: 'Steam', detail: 'Магазин, загрузки игр, друзья и чат',
       category: 'games', monogram: 'S', tint: '#1b2838', search: ['стим', 'steampowered.com']},
      {id: 'dota2', name: 'Dota 2', detail: 'Игра и серверы матчей', category: 'games',
       monogram: 'D2', tint: '#a3271b', search: ['дота']},
      {id: 'ufcfightpass', name: 'UFC Fight Pass', detail: 'Трансляции и архив боёв',
       category: 'video', monogram: 'UFC', tint: '#c8102e', search: []},
      {id: 'apple', name: 'Apple', detail: 'iCloud, App Store', category: 'other', monogram: 'A',
       tint: '#000001', search: ['icloud.com']},
    ],
    russianAliases: ['россия', 'рф', 'госуслуги', 'сбер'],
  };
}

// Runs in the page before app.js: a stand-in for the shell's binding object and runtime that
// records every call and lets the test answer, hold back, and send views.
function fakeShell({view, catalog}) {
  const calls = [];
  const listeners = {};
  const held = {};
  const hold = {};
  const answers = {
    State: () => JSON.parse(JSON.stringify(window.__view)),
    Catalog: () => JSON.parse(JSON.stringify(catalog)),
    Import: () => '',
    Refresh: () => '',
    IsValidInput: (t) => /^[A-Za-z0-9_-]{16,64}$/.test(t) || /^https?:\/\/\S+/i.test(t),
    NormalizeEntry: (t) => t.trim().toLowerCase(),
    Diagnostics: () => 'Борванек 1.0 (2)\nСостояние: Отключено\n',
  };
  window.__view = view;
  window.__calls = calls;
  window.__answers = answers;
  window.__hold = hold;
  window.__held = held;
  window.__clipboard = {text: '', fail: false};
  window.__emit = (v) => {
    window.__view = v;
    for (const fn of listeners.state || []) fn(JSON.parse(JSON.stringify(v)));
  };
  // Releases the oldest held call of a method with the given answer.
  window.__release = (name, answer) => {
    const h = held[name].shift();
    h.resolve(answer === undefined ? answers[name](...h.args) : answer);
  };
  window.__count = (name) => calls.filter((c) => c.name === name).length;
  const names = ['Catalog', 'DismissError', 'Import', 'IsValidInput', 'NormalizeEntry', 'OpenLogs',
                 'OpenURL', 'Quit', 'Refresh', 'RefreshIfStale', 'RemoveExclusion', 'RemoveNode',
                 'Select', 'SelectAuto', 'SetBlockAds', 'SetExclusions', 'SetProxyDomains',
                 'SetSplitTunnel', 'State', 'Toggle', 'Diagnostics', 'MeasureLatency', 'SetVisible'];
  const binding = {};
  for (const name of names) {
    binding[name] = (...args) => {
      calls.push({name, args: JSON.parse(JSON.stringify(args))});
      if (hold[name]) {
        return new Promise((resolve) => (held[name] = held[name] || []).push({args, resolve}));
      }
      return Promise.resolve(answers[name] ? answers[name](...args) : null);
    };
  }
  window.borvanek = binding;
  window.borvanekRuntime = {
    on(event, fn) {
      (listeners[event] = listeners[event] || []).push(fn);
    },
    setClipboardText(text) {
      window.__clipboard.written = text;
      return Promise.resolve();
    },
    clipboardText() {
      if (window.__clipboard.throws) throw new Error('no clipboard');
      return window.__clipboard.fail ? Promise.reject(new Error('no clipboard')) :
                                       Promise.resolve(window.__clipboard.text);
    },
  };
}

// Opens the page. With `shell` the fake bridge is installed; without it the page runs on its
// demo backend.
async function openPage(env, {shell = true, view = makeView(), catalog = makeCatalog(),
                              height = 852, reducedMotion = 'no-preference'} = {}) {
  const page = await env.browser.context.newPage();
  await page.setViewportSize({width: 393, height});
  await page.emulateMedia({reducedMotion});
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (shell) await page.addInitScript(fakeShell, {view, catalog});
  await page.goto(env.base);
  await page.waitForSelector('#stack > .screen.home #power');
  page.errors = errors;
  return page;
}

// The screen on top of the stack (popped screens are marked off-stage at once).
function top(page) {
  return page.locator('#stack > .screen:not(.offstage)').last();
}

async function settle(page, ms = 380) {
  await page.waitForTimeout(ms);
}

async function calls(page, name) {
  return page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
}

async function emit(page, over) {
  await page.evaluate((v) => window.__emit(v), makeView(over));
}

async function shot(page, name) {
  const vp = page.viewportSize();
  const dir = path.join(OUT, `${vp.width}x${vp.height}`);
  await fsp.mkdir(dir, {recursive: true});
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({path: file});
  return file;
}

// Polls a page condition; the browser's own waiting keeps the tests free of fixed sleeps
// where a state can be observed.
async function until(page, fn, arg) {
  await page.waitForFunction(fn, arg, {timeout: 5000});
}

module.exports = {startServer, CHROMIUM, setup, openPage, makeView, makeCatalog, top, settle, calls, emit, shot, until, OUT};
