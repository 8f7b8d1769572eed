'use strict';
// Live connection figures on the home screen, answer times on the servers screen, the
// diagnostics row, keyboard focus around the paste button and the alert, and fixed texts that
// must fit the 393-pixel window.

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

const connected = (over = {}) => makeView({
  status: 'connected', statusText: 'Подключено', connectedAt: Date.now() - 125000,
  bytesUp: 1200000, bytesDown: 52000000, speedUp: 36000, speedDown: 1300000, stalled: false,
  liveText: '2:05 · ↓ 1,2 МБ/с · ↑ 35 кБ/с', liveWarning: '', ...over,
});

const timedNodes = () => [
  {id: 'a1', title: 'Россия → Германия', country: 'DE', entry: 'RU', unsupported: false,
   selected: true, subtitle: 'Shadowsocks · 8388', latency: '48 мс'},
  {id: 'a2', title: 'Россия → Германия', country: 'DE', entry: 'RU', unsupported: false,
   selected: false, subtitle: 'Trojan · 443', latency: '—'},
  {id: 'b2', title: 'Нидерланды', country: 'NL', entry: '', unsupported: false, selected: false,
   subtitle: '', latency: '1 250 мс'},
  {id: 'c3', title: 'Финляндия', country: 'FI', entry: '', unsupported: true, selected: false,
   subtitle: '', latency: ''},
];

// Every element that cuts its own text (overflow hidden or an ellipsis) and whose text is wider
// than its box: [text, scrollWidth, clientWidth].
function clippedTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const shown = '#stack .screen:not(.offstage):not(.below) *, #alert *';
    for (const el of document.querySelectorAll(shown)) {
      if (!el.isConnected || el.closest('[hidden]')) continue;
      // The exclusions summary lists the user's own entries and may end in an ellipsis.
      if (el.matches('#split .row-subtitle')) continue;
      const text = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent)
          .join('').trim();
      if (!text) continue;
      const cs = getComputedStyle(el);
      if (cs.display === 'none' || cs.visibility === 'hidden') continue;
      const cuts = cs.overflowX !== 'visible' || cs.textOverflow === 'ellipsis';
      if (cuts && el.scrollWidth > el.clientWidth) out.push([text, el.scrollWidth, el.clientWidth]);
      // Text that spills out of the window counts too, cut or not.
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.left < -0.5 || r.right > window.innerWidth + 0.5)) {
        out.push([text, Math.round(r.left), Math.round(r.right)]);
      }
    }
    return out;
  });
}

describe('home screen while connected', () => {
  for (const height of [852, 700]) {
    it(`shows elapsed time and speeds under the status at ${height} px`, async () => {
      const page = await openPage(env, {view: connected(), height});
      const live = page.locator('.home #live');
      assert.equal(await live.textContent(), '2:05 · ↓ 1,2 МБ/с · ↑ 35 кБ/с');
      assert.equal(await live.getAttribute('class'), 'live');
      // Under the status text, and on screen.
      const status = await page.locator('.home #status').boundingBox();
      const box = await live.boundingBox();
      assert.ok(box.y >= status.y + status.height, `${box.y} below ${status.y}`);
      assert.ok(box.y + box.height <= height);
      assert.deepEqual(await clippedTexts(page), []);
      await settle(page, 500);
      await shot(page, 'home-connected-live');
    });

    it(`warns when the server stops answering at ${height} px`, async () => {
      const warning = 'Сервер перестал отвечать. Попробуйте другой сервер.';
      const page = await openPage(env, {view: connected({stalled: true, liveWarning: warning}),
                                        height});
      const live = page.locator('.home #live');
      assert.equal(await live.textContent(), warning);
      assert.equal(await live.getAttribute('class'), 'live warn');
      assert.equal(await live.getAttribute('role'), 'alert');
      assert.equal(await live.locator('svg').count(), 1);
      const box = await live.boundingBox();
      assert.ok(box.y + box.height <= height, `${box.y + box.height} > ${height}`);
      assert.deepEqual(await clippedTexts(page), []);
      await settle(page, 500);
      await shot(page, 'home-server-silent');
    });
  }

  it('shows no line unless connected, and follows the views', async () => {
    const page = await openPage(env, {view: connected({status: 'connecting',
                                                       statusText: 'Подключение…'})});
    const live = page.locator('.home #live');
    assert.equal(await live.textContent(), '');
    await emit(page, connected());
    assert.equal(await live.textContent(), '2:05 · ↓ 1,2 МБ/с · ↑ 35 кБ/с');
    await emit(page, connected({liveText: '2:06 · ↓ 900 кБ/с · ↑ 2 кБ/с'}));
    assert.equal(await live.textContent(), '2:06 · ↓ 900 кБ/с · ↑ 2 кБ/с');
    await emit(page, makeView());
    assert.equal(await live.textContent(), '');
  });

  it('tells the application whether the window can be seen', async () => {
    const page = await openPage(env);
    assert.deepEqual(await calls(page, 'SetVisible'), [[true]]);
  });
});

describe('servers screen with answer times', () => {
  const open = async (view, height = 852) => {
    const page = await openPage(env, {view, height});
    await page.locator('.home #card').click();
    await settle(page);
    return page;
  };

  for (const height of [852, 700]) {
    it(`measures on opening and shows times, subtitles and the automatic choice at ${height} px`,
       async () => {
         const nodes = timedNodes();
         const page = await open(makeView({nodes, selected: nodes[0],
                                           autoNow: 'Сейчас: Нидерланды'}), height);
         assert.equal((await calls(page, 'MeasureLatency')).length, 1);
         const body = top(page).locator('#body');
         const rows = body.locator('[data-node]');
         assert.deepEqual(await rows.locator('.latency').allTextContents(),
                          ['48 мс', '—', '1 250 мс']);
         assert.deepEqual(await rows.locator('.row-subtitle').allTextContents(),
                          ['Shadowsocks · 8388', 'Trojan · 443', 'Пока не поддерживается']);
         assert.equal(await rows.nth(3).locator('.row-subtitle.warning').count(), 1);
         assert.equal(await body.locator('[data-auto] .row-subtitle').textContent(),
                      'Сейчас: Нидерланды');
         assert.deepEqual(await clippedTexts(page), []);
         await shot(page, 'servers-latency');
       });
  }

  it('lines up the check marks of the automatic row and the server rows', async () => {
    for (const autoActive of [true, false]) {
      const nodes = timedNodes().map((n) => ({...n, selected: !autoActive && n.id === 'a1'}));
      const page = await open(makeView({nodes, selected: nodes[0], autoActive,
                                        autoNow: 'Сейчас: Нидерланды'}));
      const body = top(page).locator('#body');
      const mark = '.check, .check-slot';
      const auto = await body.locator(`[data-auto] :is(${mark})`).boundingBox();
      const node = await body.locator(`[data-node="a1"] :is(${mark})`).boundingBox();
      assert.ok(auto && node, 'both rows have a check column');
      const other = await body.locator(`[data-node="b2"] :is(${mark})`).boundingBox();
      assert.equal(Math.round(auto.x), Math.round(node.x));
      assert.equal(Math.round(auto.width), Math.round(node.width));
      assert.equal(Math.round(other.x), Math.round(node.x));
      assert.equal(await body.locator('.check svg').count(), 1);
      // The answer times stand in one column too.
      const times = await body.locator('[data-node] .latency').evaluateAll(
          (els) => els.map((e) => Math.round(e.getBoundingClientRect().right)));
      assert.equal(new Set(times).size, 1, String(times));
    }
  });

  it('measures again on refresh and keeps the old subtitle without times', async () => {
    const page = await open(makeView());
    await top(page).locator('#refresh').click();
    assert.equal((await calls(page, 'Refresh')).length, 1);
    assert.equal((await calls(page, 'MeasureLatency')).length, 2);
    const body = top(page).locator('#body');
    assert.equal(await body.locator('.latency').count(), 0);
    assert.equal(await body.locator('[data-auto] .row-subtitle').textContent(),
                 'Самый быстрый из доступных');
  });
});

describe('settings: diagnostics', () => {
  it('copies the application\'s diagnostics through the shell and says so', async () => {
    const page = await openPage(env);
    await page.locator('.home #settings').click();
    await settle(page);
    const row = top(page).locator('#diagnostics');
    assert.equal(await row.locator('.row-title').textContent(), 'Скопировать диагностику');
    await row.click();
    await until(page, () => window.__clipboard.written);
    assert.equal(await page.evaluate(() => window.__clipboard.written),
                 'Борванек 1.0 (2)\nСостояние: Отключено\n');
    assert.equal(await row.locator('.row-subtitle').textContent(), 'Скопировано');
    await until(page, () => !document.querySelector('.screen:last-child #diagnostics .row-subtitle'));
  });
});

describe('keyboard focus', () => {
  it('stays in the key field after pasting, so Enter imports', async () => {
    const page = await openPage(env);
    await page.evaluate(() => (window.__clipboard.text = '  abcdefghijklmnop1234  '));
    await page.locator('.home #add').click();
    await settle(page);
    await top(page).locator('#paste').click();
    await until(page, () => document.querySelector('.screen:last-child #clear'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'input');
    await until(page, () => !document.querySelector('.screen:last-child #submit').disabled);
    await page.keyboard.press('Enter');
    assert.deepEqual(await calls(page, 'Import'), [['abcdefghijklmnop1234']]);
  });

  it('keeps Tab inside the alert and gives focus back when it closes', async () => {
    const page = await openPage(env);
    await page.locator('.home #settings').click();
    await settle(page);
    const ads = top(page).locator('#ads');
    await ads.focus();
    await emit(page, {error: 'Не удалось подключиться к серверу.\n\nСервер не отвечает.'});
    assert.equal(await page.evaluate(() => document.activeElement.id), 'alert-ok');
    for (const key of ['Tab', 'Shift+Tab', 'Tab']) {
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'alert-ok', key);
    }
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#alert').isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ads');

    // Also when the application clears the error itself.
    await ads.focus();
    await emit(page, {error: 'Вторая ошибка'});
    assert.equal(await page.evaluate(() => document.activeElement.id), 'alert-ok');
    await emit(page, {error: ''});
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ads');
  });
});

describe('fixed texts fit the window', () => {
  // Every screen with the texts the page itself writes, at both layouts.
  const screens = [
    ['home, automatic choice', async (page) => emit(page, makeView({autoActive: true}))],
    ['home, no servers', async (page) => emit(page, makeView({
      nodes: [], selected: null, autoAvailable: false, canConnect: false, hasSubscription: false,
      footer: null, upcoming: null}))],
    ['servers', async (page) => {
      await page.locator('.home #card').click();
    }],
    ['servers, empty', async (page) => {
      await emit(page, makeView({nodes: [], selected: null, autoAvailable: false}));
      await page.locator('.home #card').click();
    }],
    ['import', async (page) => page.locator('.home #add').click()],
    ['settings', async (page) => page.locator('.home #settings').click()],
    ['exclusions', async (page) => {
      await page.locator('.home #settings').click();
      await settle(page);
      await top(page).locator('#split').click();
    }],
    ['exclusions, off', async (page) => {
      await emit(page, makeView({options: {...makeView().options, splitTunnelEnabled: false}}));
      await page.locator('.home #settings').click();
      await settle(page);
      await top(page).locator('#split').click();
    }],
    ['add exclusion', async (page) => {
      await page.locator('.home #settings').click();
      await settle(page);
      await top(page).locator('#split').click();
      await settle(page);
      await top(page).locator('#add').click();
    }],
    ['domain editor', async (page) => {
      await page.locator('.home #settings').click();
      await settle(page);
      await top(page).locator('#proxy').click();
    }],
  ];
  for (const height of [852, 700]) {
    it(`at 393 × ${height}`, async () => {
      for (const [name, go] of screens) {
        const page = await openPage(env, {height});
        await go(page);
        await settle(page, 450);
        assert.deepEqual(await clippedTexts(page), [], name);
        await page.close();
      }
    });
  }

  it('uses a narrow fallback face, not the wide system one', async () => {
    const page = await openPage(env);
    const family = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.match(family, /Segoe UI.*Liberation Sans/);
  });
});
