'use strict';
// The page in Chromium, driving the real application object through the loopback web shell
// (borvanek-e2e-host): a real HTTPS subscription server on the loopback interface and, as root,
// the real engine in a network namespace of the test's own with a Shadowsocks server behind it.
// Without root there is no privileged helper to start the tunnel, and the test checks the
// message the user then gets.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');
const {describe, it, before, after} = require('node:test');
const {BUILD, OUT, CHROMIUM, playwright, has, isRoot, Lines, ensureOut} = require('./common');

const HOST = path.join(BUILD, 'src/program/borvanek-e2e-host');
const HELPER = path.join(BUILD, 'src/helper/borvanek-helper');
const GOOD_KEY = 'e2eGoodKey0123456789abcd';
const BAD_KEY = 'e2eFailingKey0123456789';
// Servers that cannot carry traffic: nothing listens on the port; the password is wrong (the
// Shadowsocks server then keeps the connection open and silent).
const CLOSED_KEY = 'e2eClosedPortKey01234567';
const WRONG_KEY = 'e2eWrongPasswordKey01234';

// Where the real engine can run: root, network namespaces, and the Shadowsocks server.
function engineMissing() {
  if (!isRoot()) return 'not root: the tunnel cannot be started';
  if (spawnSync('ip', ['netns', 'list'], {stdio: 'ignore'}).status !== 0) return 'no `ip netns`';
  for (const tool of ['ss-server', 'python3', 'curl', 'dnsmasq']) {
    if (!has(tool)) return `${tool} is missing (scripts/setup installs it)`;
  }
  return '';
}

function subscriptionBody(name = 'Германия', password = 'e2e-secret', port = 8388) {
  const user = Buffer.from(`chacha20-ietf-poly1305:${password}`).toString('base64');
  return `ss://${user}@10.210.1.2:${port}#${encodeURIComponent(name)}\n`;
}

describe('the page against the real application', {timeout: 600000}, () => {
  const why = engineMissing();
  const withEngine = why === '';
  const netns = withEngine ? `bve2e${process.pid}` : '';
  let tmp, host, helper, out, browser, page, base;

  const inClient = (args) => (netns ? ['ip', 'netns', 'exec', `${netns}-c`, ...args] : args);
  const curl = () => {
    const argv = inClient(['curl', '-s', '-m', '10', 'http://172.32.0.2/']);
    return spawnSync(argv[0], argv.slice(1), {encoding: 'utf8'}).stdout;
  };
  const status = () => page.locator('.home #status');
  const top = () => page.locator('#stack > .screen:not(.offstage)').last();
  const settle = () => page.waitForTimeout(400);
  // The shell's own test routes, asked from the page (the program's loopback may sit in the
  // client namespace, where only the browser runs).
  const shell = (route, method = 'GET') => page.evaluate(
      async ([url, m]) => (await fetch(url, {method: m})).json(), [base + route, method]);

  before(async () => {
    if (!fs.existsSync(HOST)) throw new Error(`${HOST} is missing: build first (scripts/build)`);
    if (!withEngine) console.log(`# the real engine is left out: ${why}`);
    ensureOut();
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'borvanek-e2e-'));
    if (netns) {
      const up = spawnSync('bash', [path.join(__dirname, 'netns.sh'), 'up', netns],
                           {encoding: 'utf8'});
      assert.equal(up.status, 0, up.stderr);
    }
    const config = {
      dir: path.join(tmp, 'state'),
      keys: {
        [GOOD_KEY]: {
          status: 200,
          body: subscriptionBody(),
          headers: [['profile-title', 'E2E'],
                    ['subscription-userinfo', 'upload=0; download=1073741824; total=10737418240']],
        },
        [BAD_KEY]: {status: 500, body: 'boom'},
        [CLOSED_KEY]: {status: 200, body: subscriptionBody('Польша', 'e2e-secret', 8389)},
        [WRONG_KEY]: {status: 200, body: subscriptionBody('Турция', 'not-the-secret')},
      },
    };
    fs.writeFileSync(path.join(tmp, 'config.json'), JSON.stringify(config));
    // The engine belongs to the privileged helper, as in the installed program; without root
    // there is none, and connecting says so.
    const socket = path.join(tmp, 'helper.sock');
    if (netns) {
      const argv = inClient([HELPER, '--socket', socket, '--allow-uid', '0', '--log',
                             path.join(tmp, 'engine.log')]);
      helper = spawn(argv[0], argv.slice(1), {stdio: ['ignore', 'inherit', 'inherit']});
      for (let i = 0; i < 100 && !fs.existsSync(socket); i++) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      assert.ok(fs.existsSync(socket), 'the helper listens');
    }
    // A damaged state file: the host must load its state from this folder, which keeps the
    // damaged file aside as state.json.broken and starts afresh.
    fs.mkdirSync(config.dir);
    fs.writeFileSync(path.join(config.dir, 'state.json'), '{');
    const argv = inClient([HOST, path.join(tmp, 'config.json')]);
    host = spawn(argv[0], argv.slice(1), {stdio: ['ignore', 'pipe', 'inherit'],
                                          env: {...process.env, BORVANEK_HELPER_SOCKET: socket}});
    out = new Lines(host.stdout);
    const [first] = await out.until((l) => l.length > 0, 'the page address');
    base = JSON.parse(first).url;

    const {chromium} = playwright();
    const userDataDir = path.join(tmp, 'chromium');
    browser = await chromium.launchPersistentContext(userDataDir, {
      executablePath: netns ? path.join(__dirname, 'chromium-in-netns.sh') : CHROMIUM,
      env: {...process.env, BORVANEK_E2E_NETNS: `${netns}-c`, CHROMIUM},
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--no-first-run'],
      viewport: {width: 393, height: 852},
    });
    await browser.grantPermissions(['clipboard-read', 'clipboard-write'],
                                   {origin: new URL(base).origin});
    page = browser.pages()[0] || await browser.newPage();
  });

  after(async () => {
    if (browser) await browser.close();
    if (host && host.exitCode === null) host.kill('SIGTERM');
    if (helper && helper.exitCode === null) {
      const ended = new Promise((resolve) => helper.once('exit', resolve));
      helper.kill('SIGTERM');
      await ended;
    }
    if (netns) spawnSync('bash', [path.join(__dirname, 'netns.sh'), 'down', netns]);
    if (tmp) fs.rmSync(tmp, {recursive: true, force: true});
  });

  it('opens on the home screen, sized by the domReady hook', async () => {
    await page.goto(base);
    await status().filter({hasText: 'Отключено'}).waitFor();
    const win = await shell('window');
    assert.equal(win.visible, true);
    assert.equal(win.width, 393);
    assert.equal(win.height, 852);
    assert.equal(fs.readFileSync(path.join(tmp, 'state/state.json.broken'), 'utf8'), '{',
                 'the host loaded the state from its folder');
  });

  it('imports a pasted key and lists the servers', async () => {
    await page.click('.home #add');
    await settle();
    await page.evaluate((key) => navigator.clipboard.writeText(key), GOOD_KEY);
    await top().locator('#paste').click();
    await page.waitForFunction(() => !document.querySelector('#stack > .screen:last-child #submit')
                                          ?.disabled);
    await top().locator('#submit').click();
    await page.locator('.home #card').filter({hasText: 'Германия'}).waitFor({timeout: 60000});
    await page.click('.home #card');
    await settle();
    const rows = await top().locator('.row').allTextContents();
    assert.ok(rows.some((r) => r.includes('Германия')), JSON.stringify(rows));
    await page.screenshot({path: path.join(OUT, 'servers.png')});
    await top().locator('[data-back]').first().click();
    await settle();
  });

  if (withEngine) {
    it('connects through the real engine and hides on close while connected', async () => {
      assert.equal(curl(), 'from 10.210.1.1', 'before connecting, requests go straight');
      await page.click('.home #power');
      await status().filter({hasText: 'Подключено'}).waitFor({timeout: 90000});
      assert.equal(curl(), 'from 172.32.0.2', 'connected, requests go through the proxy server');
      assert.equal(out.count('tunnel started'), 1);
      // The engine's figures reach the page through the helper: elapsed time and speeds.
      const live = page.locator('.home #live');
      await live.filter({hasText: /^\d+:\d\d · ↓ .+ · ↑ .+/}).waitFor({timeout: 15000});
      await page.screenshot({path: path.join(OUT, 'connected.png')});
      // The servers screen measures each server along its real path, beside the running engine.
      await page.click('.home #card');
      await top().locator('.latency').filter({hasText: /^\d+ мс$/}).first()
          .waitFor({timeout: 30000});
      await settle();
      await page.screenshot({path: path.join(OUT, 'servers-latency.png')});
      await top().locator('[data-back]').first().click();
      await settle();
      assert.equal(curl(), 'from 172.32.0.2', 'the measure left the connection alone');

      const closed = await shell('close', 'POST');
      assert.deepEqual(closed, {closed: false});
      assert.equal((await shell('window')).visible, false);
    });

    it('reconnects once when the exclusions change', async () => {
      await page.click('.home #settings');
      await settle();
      await top().locator('#split').click();
      await settle();
      await top().locator('#add').click();
      await page.waitForSelector('#stack > .screen:last-child [data-toggle="service:steam"]');
      await settle();
      await top().locator('[data-toggle="service:steam"]').click();
      await top().locator('[data-back]').first().click();  // leaving commits the exclusions
      await out.until((l) => l.filter((x) => x === 'tunnel started').length === 2,
                      'the reconnect');
      // The helper held traffic inside the tunnel across the stop and the start.
      assert.equal(out.count('tunnel held'), 1);
      await top().locator('[data-remove="service:steam"]').waitFor();
      for (let i = 0; i < 2; i++) {  // back to the home screen
        await top().locator('[data-back]').first().click();
        await settle();
      }
      await status().filter({hasText: 'Подключено'}).waitFor({timeout: 60000});
      assert.equal(curl(), 'from 172.32.0.2');
    });

    it('disconnects', async () => {
      await page.click('.home #power');
      await status().filter({hasText: 'Отключено'}).waitFor({timeout: 60000});
      assert.equal(curl(), 'from 10.210.1.1');
      assert.equal(out.count('tunnel start'), 2, 'one start, one reconnect');
    });

    // The start waits for the server to carry a question; until then nothing says "Подключено".
    const dead = [
      [CLOSED_KEY, 'Польша', 'Сервер не принимает подключения.', 'closed-port.png'],
      [WRONG_KEY, 'Турция', 'Сервер не отвечает.', 'wrong-password.png'],
    ];
    for (const [key, name, reason, shot] of dead) {
      it(`explains a server that cannot carry traffic (${name})`, async () => {
        await page.click('.home #add');
        await settle();
        await top().locator('#input').fill(key);
        await page.waitForFunction(
            () => !document.querySelector('#stack > .screen:last-child #submit')?.disabled);
        await top().locator('#submit').click();
        await page.locator('.home #card').filter({hasText: name}).waitFor({timeout: 60000});
        await settle();
        await page.evaluate(() => {
          window.sawConnected = false;
          new MutationObserver(() => {
            const now = document.querySelector('.home #status')?.textContent.trim();
            if (now === 'Подключено') window.sawConnected = true;
          }).observe(document.body, {childList: true, characterData: true, subtree: true});
        });
        await page.click('.home #power');
        const alert = page.locator('#alert:not([hidden]) #alert-text');
        await alert.waitFor({timeout: 60000});
        assert.equal(await page.evaluate(() => window.sawConnected), false);
        const text = await alert.textContent();
        assert.ok(text.startsWith(`Не удалось подключиться к серверу.\n\n${reason}`), text);
        await settle();
        await page.screenshot({path: path.join(OUT, shot)});
        await page.click('#alert-ok');
        await page.locator('#alert[hidden]').waitFor({state: 'attached'});
        await status().filter({hasText: 'Отключено'}).waitFor();
        assert.equal(curl(), 'from 10.210.1.1', 'a failed start leaves no route behind');
      });
    }
  } else {
    it('explains that connecting needs the helper service', async () => {
      await page.click('.home #power');
      const alert = page.locator('#alert:not([hidden]) #alert-text');
      await alert.waitFor({timeout: 60000});
      assert.match(await alert.textContent(),
                   /^Не удалось подключиться к серверу\.\n\nНе запущена служба «Борванек»/);
      await settle();
      await page.screenshot({path: path.join(OUT, 'no-rights.png')});
      await page.click('#alert-ok');
      await page.locator('#alert[hidden]').waitFor({state: 'attached'});
      await status().filter({hasText: 'Отключено'}).waitFor();
    });
  }

  it('shows a failing subscription server in the alert', async () => {
    await page.click('.home #add');
    await settle();
    await top().locator('#input').fill(BAD_KEY);
    await page.waitForFunction(() => !document.querySelector('#stack > .screen:last-child #submit')
                                          ?.disabled);
    await top().locator('#submit').click();
    const alert = page.locator('#alert:not([hidden]) #alert-text');
    await alert.waitFor({timeout: 60000});
    assert.equal(await alert.textContent(), 'Сервер подписки ответил ошибкой (500).');
    await settle();
    await page.screenshot({path: path.join(OUT, 'subscription-error.png')});
    await page.click('#alert-ok');
    await page.locator('#alert[hidden]').waitFor({state: 'attached'});
  });

  it('ends when the window closes while disconnected', async () => {
    const closed = await shell('close', 'POST');
    assert.deepEqual(closed, {closed: true});
    const code = host.exitCode ?? await new Promise((resolve) => host.once('exit', resolve));
    assert.equal(code, 0);
  });
});
