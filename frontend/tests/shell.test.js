'use strict';
// The page's frame: navigation stack, error alert, start sequence, escaping, flags, and the
// demo backend that runs the page without the window shell.

const assert = require('node:assert/strict');
const {describe, it, before, after} = require('node:test');
const {setup, openPage, makeView, top, settle, calls, emit, shot, until} = require('./harness');

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env.close();
});

const screenCount = (page) => page.locator('#stack > .screen').count();
const stackDepth = (page) => page.evaluate(() => stack.length);

describe('navigation', () => {
  it('pushes and pops with the back button, Escape and Alt+Backspace', async () => {
    const page = await openPage(env);
    assert.equal(await stackDepth(page), 1);

    // Escape and Alt+Backspace on the home screen change nothing.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Alt+Backspace');
    assert.equal(await stackDepth(page), 1);

    for (const how of ['back', 'Escape', 'Alt+Backspace']) {
      await page.click('.home #settings');
      await settle(page);
      assert.equal(await stackDepth(page), 2);
      assert.ok(await page.locator('.screen.home').evaluate((e) => e.classList.contains('below')));
      const homeStyle = await page.locator('.screen.home').evaluate((e) => {
        const cs = getComputedStyle(e);
        return {opacity: cs.opacity, events: cs.pointerEvents, transform: cs.transform};
      });
      assert.equal(homeStyle.opacity, '0.6');
      assert.equal(homeStyle.events, 'none');
      // 28 % of 393 pixels to the left.
      assert.match(homeStyle.transform, /matrix\(1, 0, 0, 1, -110\.0\d*, 0\)/);
      assert.equal(await top(page).locator('.navbar .title').textContent(), 'Настройки');

      if (how === 'back') await top(page).locator('[data-back]').click();
      else await page.keyboard.press(how);
      assert.equal(await stackDepth(page), 1);
      assert.equal(await page.locator('.screen.home').evaluate((e) => e.classList.contains('below')),
                   false);
      await settle(page);  // the popped screen lingers for its slide-out, then goes
      assert.equal(await screenCount(page), 1, `after ${how}`);
    }
    assert.deepEqual(page.errors, []);
  });

  it('runs leave exactly once, also through popTo, and focuses autofocus fields', async () => {
    const page = await openPage(env);
    await page.click('.home #settings');
    await settle(page);
    await top(page).locator('#proxy').click();
    await settle(page);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'text');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal((await calls(page, 'SetProxyDomains')).length, 1);

    await page.click('.home #settings');
    await settle(page);
    await top(page).locator('#proxy').click();
    await settle(page);
    await page.evaluate(() => popTo(home));
    await settle(page);
    assert.equal(await stackDepth(page), 1);
    assert.equal(await screenCount(page), 1);
    assert.equal((await calls(page, 'SetProxyDomains')).length, 2);
  });

  it('slides screens unless reduced motion is requested', async () => {
    for (const [motion, expected] of [['no-preference', '0.32s'], ['reduce', '0s']]) {
      const page = await openPage(env, {reducedMotion: motion});
      const style = await page.locator('.screen.home').evaluate((e) => {
        const cs = getComputedStyle(e);
        return {duration: cs.transitionDuration, easing: cs.transitionTimingFunction};
      });
      assert.match(style.duration, new RegExp(`^${expected.replace('.', '\\.')}`));
      if (motion === 'no-preference') assert.match(style.easing, /cubic-bezier\(0\.2, 0\.8, 0\.2, 1\)/);
      await page.close();
    }
  });
});

describe('alert', () => {
  async function spyAlerts(page) {
    await page.evaluate(() => {
      window.__shown = [];
      const original = showAlert;
      window.showAlert = (text) => {
        window.__shown.push(text);
        original(text);
      };
    });
  }
  const shown = (page) => page.evaluate(() => window.__shown.slice());
  const alertVisible = (page) => page.locator('#alert').isVisible();

  it('shows an error once, re-shows it after dismissal, and closes on OK', async () => {
    const page = await openPage(env);
    await spyAlerts(page);
    const text = 'Не удалось подключиться к серверу.\n\nСервер не ответил.';
    await emit(page, {error: text});
    assert.ok(await alertVisible(page));
    assert.equal(await page.locator('#alert-text').innerText(), text);
    assert.equal(await page.locator('#alert [role="alertdialog"]').getAttribute('aria-labelledby'),
                 'alert-title');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'alert-ok');
    await settle(page, 300);
    await shot(page, 'alert');

    await emit(page, {error: text, status: 'connected'});
    assert.deepEqual(await shown(page), [text]);

    await page.click('#alert-ok');
    assert.equal(await alertVisible(page), false);
    assert.equal((await calls(page, 'DismissError')).length, 1);
    await emit(page, {error: ''});
    await emit(page, {error: text});
    assert.deepEqual(await shown(page), [text, text]);
    assert.ok(await alertVisible(page));
  });

  it('hides without DismissError when the backend clears the error', async () => {
    const page = await openPage(env);
    await emit(page, {error: 'Ошибка один'});
    assert.ok(await alertVisible(page));
    await emit(page, {error: ''});
    assert.equal(await alertVisible(page), false);
    assert.equal((await calls(page, 'DismissError')).length, 0);
  });

  it('Escape closes only the alert and keeps the screens', async () => {
    const page = await openPage(env);
    await page.click('.home #settings');
    await settle(page);
    await emit(page, {error: 'Ошибка'});
    await page.keyboard.press('Escape');
    assert.equal(await alertVisible(page), false);
    assert.equal(await stackDepth(page), 2);
    assert.equal((await calls(page, 'DismissError')).length, 1);
  });

  it('applies a state event that arrives before State answers', async () => {
    const page = await env.browser.context.newPage();
    await page.addInitScript(fakeShellWithHeldState);
    await page.goto(env.base);
    await until(page, () => window.__held && window.__held.State && window.__held.State.length === 1);
    await page.evaluate(() => window.__emit({...window.__view, error: 'Раннее сообщение'}));
    assert.ok(await page.locator('#alert').isVisible());
    assert.equal(await page.locator('.screen').count(), 0);
    await page.evaluate(() => window.__release('State'));
    await page.waitForSelector('.screen.home #power');
    assert.ok(await page.locator('#alert').isVisible());
  });
});

describe('start and bridge', () => {
  it('asks RefreshIfStale on every window focus and never calls Quit', async () => {
    const page = await openPage(env);
    assert.equal((await calls(page, 'State')).length, 1);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    assert.equal((await calls(page, 'RefreshIfStale')).length, 2);
    assert.equal((await calls(page, 'Quit')).length, 0);
  });

  it('shows markup in names as text and runs none of it', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const node = {id: 'x1', title: evil, country: 'DE', entry: '', unsupported: false,
                  selected: true};
    const page = await openPage(env, {view: makeView({
      nodes: [node], selected: node, autoAvailable: false, footer: [evil], upcoming: [{code: 'US', name: evil}],
      plan: {title: evil, traffic: '', expiryLabel: '', expiryDate: '', updated: '', support: ''},
      planWarning: evil,
      exclusions: [{id: 'site:' + evil, kind: 'site', title: evil, detail: evil, monogram: '', tint: ''}],
    })});
    assert.equal(await page.locator('.home .card-title').textContent(), evil);
    assert.equal(await page.locator('.home .plan-warning span').textContent(), evil);
    await page.click('.home #card');
    await settle(page);
    assert.equal(await top(page).locator('[data-node="x1"] .row-title').textContent(), evil);
    assert.equal(await top(page).locator('[data-remove="x1"]').getAttribute('aria-label'),
                 `Удалить «${evil}»`);
    assert.equal(await top(page).locator('.upcoming .row-title').textContent(), evil);
    await page.keyboard.press('Escape');
    await page.click('.home #settings');
    await settle(page);
    assert.equal(await top(page).locator('#split .row-subtitle').textContent(), evil);
    await top(page).locator('#split').click();
    await settle(page);
    assert.equal(await top(page).locator('.row .row-title').first().textContent(), evil);
    await emit(page, {error: evil});
    assert.equal(await page.locator('#alert-text').textContent(), evil);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
  });

  it('falls back to the globe for a flag that is missing', async () => {
    const nodes = [
      {id: 'n1', title: 'Нигде', country: 'ZZ', entry: 'QQ', unsupported: false, selected: true},
      {id: 'n2', title: 'Германия', country: 'DE', entry: 'RU', unsupported: false, selected: false},
      {id: 'n3', title: 'Без страны', country: '', entry: '', unsupported: false, selected: false},
    ];
    const page = await openPage(env, {view: makeView({nodes, selected: nodes[0], upcoming: null})});
    await until(page, () => document.querySelector('.home #card .flag .globe') !== null);
    assert.equal(await page.locator('.home #card .flag img').count(), 0);  // the entry flag went too
    await page.click('.home #card');
    await settle(page);
    const badge = (id) => top(page).locator(`[data-node="${id}"] .flag`);
    await until(page, () => document.querySelectorAll('.list-screen [data-node] .globe').length === 2);
    assert.equal(await badge('n1').locator('.globe').count(), 1);
    assert.equal(await badge('n2').locator('img').count(), 2);
    assert.equal(await badge('n2').locator('img').first().getAttribute('src'), 'flags/de.svg');
    assert.equal(await badge('n2').locator('img.entry').getAttribute('src'), 'flags/ru.svg');
    assert.equal(await badge('n3').locator('.globe').count(), 1);
    const loaded = await badge('n2').locator('img').first().evaluate((i) => i.naturalWidth);
    assert.ok(loaded > 0, 'flag image loads');
    await shot(page, 'servers-missing-flags');
  });

  it('draws the gear from its 32 points and a round hole', async () => {
    const page = await openPage(env);
    const d = await page.locator('.home #settings svg path').getAttribute('d');
    const expected = [];
    for (let i = 0; i < 32; i++) {
      const a = (2 * Math.PI * i) / 32 - Math.PI / 32;
      const r = [1, 2].includes(i % 4) ? 11 : 8.6;
      expected.push(`${(12 + r * Math.cos(a)).toFixed(2)} ${(12 + r * Math.sin(a)).toFixed(2)}`);
    }
    assert.ok(d.startsWith(`M${expected.join('L')}Z`), d);
    assert.ok(d.includes('M15.6 12A3.6 3.6'));
    assert.equal(await page.locator('.home #settings svg path').getAttribute('fill-rule'), 'evenodd');
  });
});

describe('demo backend', () => {
  it('runs every screen without the shell', async () => {
    const page = await openPage(env, {shell: false});
    assert.equal(await page.evaluate(() => typeof window.borvanek), 'undefined');
    assert.equal(await page.locator('.home .card-title').textContent(), 'Россия → Германия');
    assert.equal(await page.locator('.home #status').textContent(), 'Отключено');

    await page.click('.home #power');
    assert.equal(await page.locator('.home #status').textContent(), 'Подключение…');
    await until(page, () => document.querySelector('.home #status').textContent === 'Подключено');
    assert.ok(await page.locator('.home #power').evaluate((e) => e.classList.contains('on')));
    await page.click('.home #power');
    assert.equal(await page.locator('.home #status').textContent(), 'Отключение…');
    await until(page, () => document.querySelector('.home #status').textContent === 'Отключено');

    // Servers: pick the third, then automatic choice.
    await page.click('.home #card');
    await settle(page);
    assert.equal(await top(page).locator('[data-node]').count(), 3);
    await top(page).locator('[data-node="demo-3"]').click();
    await settle(page);
    assert.equal(await page.locator('.home .card-title').textContent(), 'Германия');
    await page.click('.home #card');
    await settle(page);
    await top(page).locator('[data-auto]').click();
    await settle(page);
    assert.equal(await page.locator('.home .card-title').textContent(), 'Лучший сервер');

    // A bad key fails with the bot's hint; a good one returns home.
    await page.click('.home #add');
    await settle(page);
    await top(page).locator('#input').fill('bad-key-0123456789');
    await until(page, () => !document.querySelector('.screen:last-child #submit').disabled);
    await top(page).locator('#submit').click();
    await until(page, () => !document.getElementById('alert').hidden);
    assert.match(await page.locator('#alert-text').textContent(), /Такой ключ не найден/);
    await page.click('#alert-ok');
    await top(page).locator('#input').fill('https://sub.example.com/key');
    await until(page, () => !document.querySelector('.screen:last-child #submit').disabled);
    await top(page).locator('#input').press('Enter');
    await until(page, () => stack.length === 1);

    // Settings: ad blocking, then an exclusion added and removed.
    await page.click('.home #settings');
    await settle(page);
    await top(page).locator('#ads').click();
    await until(page, () => document.querySelector('.screen:last-child #ads')
                                .getAttribute('aria-checked') === 'true');
    await top(page).locator('#split').click();
    await settle(page);
    assert.equal(await top(page).locator('[data-remove]').count(), 3);
    await top(page).locator('#add').click();
    await settle(page);
    await top(page).locator('#q').fill('https://www.Site.example/path');
    await until(page, () => document.querySelector('.screen:last-child #site') !== null);
    assert.equal(await top(page).locator('#site').innerText(), 'Добавить «site.example»');
    await top(page).locator('#q').press('Enter');
    await top(page).locator('[data-toggle="service:twitch"]').click();
    await page.keyboard.press('Escape');
    await settle(page);
    const titles = await top(page).locator('.row-title').allTextContents();
    assert.deepEqual(titles, ['Российские сервисы', 'Steam', 'Twitch', 'example.com', 'site.example']);
    await top(page).locator('[data-remove="site:example.com"]').click();
    await until(page, () => document.querySelectorAll('.screen:last-child [data-remove]').length === 4);
    assert.deepEqual(page.errors, []);
  });
});

// A bridge whose State answer the test releases by hand.
function fakeShellWithHeldState() {
  const listeners = [];
  window.__held = {State: []};
  window.__view = {
    status: 'disconnected', statusText: 'Отключено', busy: false, error: '', hasSubscription: false,
    nodes: [], selected: null, autoAvailable: false, autoActive: false, canConnect: false,
    planWarning: '', plan: null, footer: null, upcoming: null,
    options: {splitTunnelEnabled: true, russianSitesDirect: false, excludedServices: [],
              directDomains: [], proxyDomains: [], blockAds: false},
    exclusions: [], version: '1.0 (2)',
  };
  window.__emit = (v) => {
    window.__view = v;
    listeners.forEach((fn) => fn(v));
  };
  window.__release = () => window.__held.State.shift()(window.__view);
  window.borvanek = new Proxy({}, {
    get: (_, name) => (...args) => name === 'State' ?
      new Promise((resolve) => window.__held.State.push(resolve)) : Promise.resolve(null),
  });
  window.borvanekRuntime = {on: (ev, fn) => ev === 'state' && listeners.push(fn),
                            clipboardText: () => Promise.resolve('')};
}
