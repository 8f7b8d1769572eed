'use strict';
// Home screen: server card, plan warning, power button and status, layout, leather texture.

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

const card = (page) => page.locator('.home #card');

describe('server card', () => {
  it('shows the add badge without servers and opens the import screen', async () => {
    const page = await openPage(env, {view: makeView({
      nodes: [], selected: null, autoAvailable: false, canConnect: false, hasSubscription: false,
      footer: null, upcoming: null, plan: null,
    })});
    assert.equal(await card(page).locator('.round-icon').count(), 1);
    assert.equal(await card(page).locator('.card-title').textContent(), 'Добавить подписку');
    assert.equal(await card(page).locator('.card-subtitle').textContent(), 'Вставьте ключ из бота');
    assert.ok(await page.locator('.home #power').isDisabled());
    await settle(page, 500);
    await shot(page, 'home-empty');
    await card(page).click();
    await settle(page);
    assert.equal(await top(page).locator('.import h1').textContent(), 'Добавьте подписку');
  });

  it('shows the automatic choice whatever is selected', async () => {
    const page = await openPage(env, {view: makeView({autoActive: true})});
    assert.equal(await card(page).locator('.auto-badge').count(), 1);
    assert.equal(await card(page).locator('.card-title').textContent(), 'Лучший сервер');
    assert.equal(await card(page).locator('.card-subtitle').textContent(),
                 'Самый быстрый из доступных');
    assert.equal(await card(page).locator('.flag').count(), 0);
  });

  it('shows the selected server with its flags and opens the server list', async () => {
    const page = await openPage(env);
    assert.equal(await card(page).locator('.card-title').textContent(), 'Россия → Германия');
    assert.equal(await card(page).locator('.card-subtitle').count(), 0);
    const flag = card(page).locator('.flag');
    assert.equal(await flag.getAttribute('style'), '--s:50px;--ring:var(--surface)');
    assert.equal(await flag.locator('img.entry').getAttribute('src'), 'flags/ru.svg');
    assert.equal(await card(page).locator('.chevron svg').count(), 1);
    await card(page).click();
    await settle(page);
    assert.equal(await top(page).locator('.navbar .title').textContent(), 'Серверы');
  });

  it('shows the plan warning only when there is one', async () => {
    const page = await openPage(env, {view: makeView({planWarning: 'Срок подписки истёк'})});
    const warning = page.locator('.home #warning .plan-warning');
    assert.equal(await warning.textContent(), 'Срок подписки истёк');
    assert.equal(await warning.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 159, 10)');
    await settle(page, 500);
    await shot(page, 'home-warning');
    await emit(page, {planWarning: ''});
    assert.equal(await page.locator('.home #warning').innerHTML(), '');
  });
});

describe('power button', () => {
  // status, busy, canConnect -> classes, disabled, label, status line colour
  const cases = [
    {status: 'disconnected', busy: false, can: true, on: false, spin: false, disabled: false,
     label: 'Подключить', text: 'Отключено'},
    {status: 'disconnected', busy: false, can: false, on: false, spin: false, disabled: true,
     label: 'Подключить', text: 'Отключено'},
    {status: 'disconnected', busy: true, can: true, on: false, spin: true, disabled: false,
     label: 'Подключить', text: 'Подключение…'},
    {status: 'connecting', busy: false, can: true, on: false, spin: true, disabled: false,
     label: 'Отключить', text: 'Подключение…'},
    {status: 'connected', busy: false, can: false, on: true, spin: false, disabled: false,
     label: 'Отключить', text: 'Подключено'},
    {status: 'connected', busy: true, can: true, on: true, spin: false, disabled: false,
     label: 'Отключить', text: 'Подключено'},
    {status: 'disconnecting', busy: false, can: false, on: false, spin: true, disabled: false,
     label: 'Отключить', text: 'Отключение…'},
  ];

  it('follows status, busy and canConnect', async () => {
    const page = await openPage(env);
    const power = page.locator('.home #power');
    for (const c of cases) {
      const name = `${c.status}${c.busy ? '+busy' : ''}${c.can ? '' : ' (cannot connect)'}`;
      await emit(page, {status: c.status, busy: c.busy, canConnect: c.can, statusText: c.text});
      const got = await power.evaluate((e) => ({
        on: e.classList.contains('on'),
        spin: e.classList.contains('busy'),
        disabled: e.disabled,
        label: e.getAttribute('aria-label'),
      }));
      assert.deepEqual(got, {on: c.on, spin: c.spin, disabled: c.disabled, label: c.label}, name);
      assert.equal(await page.locator('.home #status').textContent(), c.text, name);
      assert.equal(await page.locator('.home #status').evaluate((e) => e.classList.contains('connected')),
                   c.status === 'connected', name);
    }
  });

  it('draws each state as described', async () => {
    const page = await openPage(env);
    const look = () => page.locator('.home #power').evaluate((e) => ({
      opacity: getComputedStyle(e).opacity,
      glow: getComputedStyle(e.querySelector('.glow')).opacity,
      spinner: getComputedStyle(e.querySelector('.spinner')).opacity,
      spin: getComputedStyle(e.querySelector('.spinner')).animationName,
      icon: getComputedStyle(e).color,
      ring: getComputedStyle(e.querySelector('.icon')).boxShadow,
      status: getComputedStyle(document.querySelector('.home #status')).color,
    }));
    await settle(page, 600);
    let l = await look();
    assert.equal(l.glow, '0');
    assert.equal(l.spinner, '0');
    assert.equal(l.icon, 'rgb(140, 140, 140)');
    assert.match(l.ring, /rgb\(71, 71, 71\) 0px 0px 0px 5px inset/);
    assert.equal(l.status, 'rgb(173, 173, 173)');

    await emit(page, {status: 'connected', statusText: 'Подключено'});
    await settle(page, 600);
    l = await look();
    assert.equal(l.glow, '1');
    assert.equal(l.icon, 'rgb(250, 242, 173)');
    assert.match(l.ring, /rgb\(235, 235, 235\)/);
    assert.equal(l.status, 'rgb(255, 255, 255)');
    await shot(page, 'home-connected');

    await emit(page, {status: 'connecting', statusText: 'Подключение…'});
    await settle(page, 600);
    l = await look();
    assert.equal(l.glow, '0.3');
    assert.equal(l.spinner, '1');
    assert.equal(l.spin, 'spin');
    await shot(page, 'home-connecting');

    await emit(page, {status: 'disconnected', canConnect: false});
    await settle(page, 300);
    l = await look();
    assert.equal(l.opacity, '0.5');
  });

  it('calls Toggle on click, also while connected without connectable servers', async () => {
    const page = await openPage(env, {view: makeView({status: 'connected', canConnect: false,
                                                      statusText: 'Подключено'})});
    await page.click('.home #power');
    assert.equal((await calls(page, 'Toggle')).length, 1);
    await emit(page, {status: 'disconnected', canConnect: false});
    await page.click('.home #power', {force: true});
    assert.equal((await calls(page, 'Toggle')).length, 1);
  });
});

describe('layout', () => {
  const geometry = (page) => page.evaluate(() => {
    const box = (s) => document.querySelector(`.home ${s}`).getBoundingClientRect();
    const power = box('#power');
    const status = box('#status');
    const card = box('#card');
    const bar = box('.topbar');
    return {diameter: power.width, statusGap: status.top - power.bottom, cardGap: card.top - bar.bottom,
            cardWidth: card.width, bottom: status.bottom, height: innerHeight,
            bars: [...document.querySelectorAll('.home .bar-button')].map((b) => b.getBoundingClientRect().width)};
  });

  it('uses the normal layout at 852 pixels and the small one at 700', async () => {
    const big = await openPage(env);
    await settle(big, 500);
    const g = await geometry(big);
    assert.equal(g.diameter, 196);
    assert.equal(Math.round(g.statusGap), 28);
    assert.equal(Math.round(g.cardGap), 20);
    assert.equal(g.cardWidth, 393 - 40);
    assert.deepEqual(g.bars, [44, 44]);
    await shot(big, 'home');

    const small = await openPage(env, {height: 700});
    await settle(small, 500);
    const s = await geometry(small);
    assert.equal(s.diameter, 164);
    assert.equal(Math.round(s.statusGap), 20);
    assert.equal(Math.round(s.cardGap), 12);
    assert.ok(s.bottom < s.height, 'everything fits');
    await shot(small, 'home');
    await small.click('.home #settings');
    await settle(small);
    await shot(small, 'settings');

    // The window shrinking past 720 pixels switches to the small button.
    await big.setViewportSize({width: 393, height: 720});
    await until(big, () => document.querySelector('.home #power').getBoundingClientRect().width === 164);
  });
});

describe('leather texture', () => {
  const pixels = (page) => page.evaluate(() => {
    const c = document.querySelector('.home canvas.leather');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let sum = 0;
    let painted = 0;
    for (let i = 3; i < data.length; i += 4) {
      sum = (sum * 31 + data[i] + data[i - 1]) % 1000000007;
      if (data[i]) painted++;
    }
    return {w: c.width, h: c.height, sum, painted};
  });

  it('covers the screen, fades out, and redraws identically after a resize', async () => {
    const page = await openPage(env);
    await settle(page, 300);
    const first = await pixels(page);
    assert.equal(first.w, 393);
    assert.equal(first.h, 852);
    assert.ok(first.painted > 10000, `painted ${first.painted}`);
    const edges = await page.evaluate(() => {
      const c = document.querySelector('.home canvas.leather');
      const g = c.getContext('2d');
      const alpha = (x, y, w, h) => {
        const d = g.getImageData(x, y, w, h).data;
        let n = 0;
        for (let i = 3; i < d.length; i += 4) n += d[i];
        return n;
      };
      return {corner: alpha(0, 832, 20, 20), centre: alpha(186, 390, 20, 20)};
    });
    assert.equal(edges.corner, 0, 'nothing beyond the mask');
    assert.ok(edges.centre > 0, 'grain near the centre');

    await page.setViewportSize({width: 393, height: 700});
    await until(page, () => document.querySelector('.home canvas.leather').height === 700);
    await page.setViewportSize({width: 393, height: 852});
    await until(page, () => document.querySelector('.home canvas.leather').height === 852);
    assert.deepEqual(await pixels(page), first);
  });

  it('draws nothing on a zero-sized canvas', async () => {
    const page = await openPage(env);
    const result = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.style.display = 'none';
      document.body.append(c);
      drawLeather(c);
      return {w: c.width, h: c.height};
    });
    assert.deepEqual(result, {w: 300, h: 150});  // the canvas's untouched default size
    assert.deepEqual(page.errors, []);
  });
});
