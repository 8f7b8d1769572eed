'use strict';
// Servers and import screens.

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

async function openServers(options) {
  const page = await openPage(env, options);
  await page.click('.home #card');
  await settle(page);
  return page;
}

async function openImport(options) {
  const page = await openPage(env, options);
  await page.click('.home #add');
  await settle(page);
  return page;
}

describe('servers screen', () => {
  it('lists the automatic row, the servers and the countries to come', async () => {
    const page = await openServers();
    const s = top(page);
    assert.equal(await s.locator('[data-auto] .row-title').textContent(), 'Лучший сервер');
    assert.equal(await s.locator('[data-auto] .check').count(), 0);
    assert.match(await s.locator('.section').first().locator('.section-footer').textContent(),
                 /^Приложение само выбирает/);
    assert.deepEqual(await s.locator('[data-node] .row-title').allTextContents(),
                     ['Россия → Германия', 'Нидерланды', 'Финляндия']);
    assert.equal(await s.locator('[data-node="a1"] .check').count(), 1);
    assert.equal(await s.locator('[data-node] .check').count(), 1);
    const unsupported = s.locator('[data-node="c3"] .row-subtitle');
    assert.equal(await unsupported.textContent(), 'Пока не поддерживается');
    assert.equal(await unsupported.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 159, 10)');
    assert.equal(await s.locator('[data-node="b2"] .row-subtitle').count(), 0);
    assert.equal(await s.locator('.section').nth(1).locator('.section-footer').innerText(),
                 'Обновлено 2 мар. 2026 г., 10:00\n1 ГБ из 10 ГБ');
    const soon = s.locator('.upcoming');
    assert.equal(await soon.getAttribute('aria-label'), 'США, скоро');
    assert.equal(await soon.locator('.soon').textContent(), 'Скоро');
    assert.equal(await soon.locator('.flag').evaluate((e) => getComputedStyle(e).opacity), '0.45');
    assert.equal(await soon.locator('.flag img').getAttribute('src'), 'flags/us.svg');
    await shot(page, 'servers');

    await emit(page, {autoActive: true, nodes: makeView().nodes.map((n) => ({...n, selected: false})),
                      footer: null, upcoming: null});
    assert.equal(await s.locator('[data-auto] .check').count(), 1);
    assert.equal(await s.locator('[data-node] .check').count(), 0);
    assert.equal(await s.locator('.section').nth(1).locator('.section-footer').count(), 0);
    assert.equal(await s.locator('.upcoming').count(), 0);

    await emit(page, {autoAvailable: false, footer: []});
    assert.equal(await s.locator('[data-auto]').count(), 0);
    assert.equal(await s.locator('.section-footer').count(), 0);
  });

  it('selects a server or the automatic choice and goes back home', async () => {
    const page = await openServers();
    await top(page).locator('[data-node="b2"]').click();
    assert.deepEqual(await calls(page, 'Select'), [['b2']]);
    assert.equal(await page.evaluate(() => stack.length), 1);
    await settle(page);
    await page.click('.home #card');
    await settle(page);
    await top(page).locator('[data-auto]').click();
    assert.deepEqual(await calls(page, 'SelectAuto'), [[]]);
    assert.equal(await page.evaluate(() => stack.length), 1);
  });

  it('deletes a server at once and stays; the button shows on hover', async () => {
    const page = await openServers();
    const remove = top(page).locator('[data-remove="a1"]');
    assert.equal(await remove.getAttribute('aria-label'), 'Удалить «Россия → Германия»');
    assert.equal(await remove.evaluate((e) => getComputedStyle(e).opacity), '0');
    await top(page).locator('[data-node="a1"]').hover();
    assert.equal(await remove.evaluate((e) => getComputedStyle(e).opacity), '1');
    await remove.click();
    assert.deepEqual(await calls(page, 'RemoveNode'), [['a1']]);
    assert.equal((await calls(page, 'Select')).length, 0);
    assert.equal(await page.evaluate(() => stack.length), 2);
    const rest = makeView().nodes.slice(1);
    rest[0].selected = true;
    await emit(page, {nodes: rest, selected: rest[0]});
    assert.equal(await top(page).locator('[data-node]').count(), 2);
    assert.equal(await top(page).locator('[data-node="b2"] .check').count(), 1);
  });

  it('refreshes, spins while busy, and offers adding', async () => {
    const page = await openServers();
    const refresh = top(page).locator('#refresh');
    assert.equal(await refresh.getAttribute('aria-label'), 'Обновить подписку');
    await refresh.click();
    assert.equal((await calls(page, 'Refresh')).length, 1);
    await emit(page, {busy: true});
    assert.ok(await refresh.isDisabled());
    assert.equal(await refresh.locator('.spin-icon').evaluate((e) => getComputedStyle(e).animationDuration),
                 '0.9s');
    await emit(page, {busy: false, hasSubscription: false});
    assert.equal(await top(page).locator('#refresh').count(), 0);
    assert.equal(await top(page).locator('#plus').getAttribute('aria-label'), 'Добавить подписку');
    await top(page).locator('#plus').click();
    await settle(page);
    assert.equal(await top(page).locator('#input').count(), 1);
  });

  it('shows the empty state', async () => {
    const page = await openServers();
    await emit(page, {nodes: [], selected: null, autoAvailable: false, footer: null, upcoming: null});
    const empty = top(page).locator('.empty');
    assert.equal(await empty.locator('h2').textContent(), 'Нет серверов');
    assert.equal(await empty.locator('p').textContent(), 'Добавьте ключ из бота или ссылку на подписку.');
    assert.equal(await top(page).locator('.section').count(), 0);
    await shot(page, 'servers-empty');
    await empty.locator('#add').click();
    await settle(page);
    assert.equal(await top(page).locator('#input').count(), 1);
  });

  it('ends long titles in an ellipsis on one line', async () => {
    const long = 'Очень длинное название сервера провайдера, которое не помещается в строку';
    const node = {id: 'l1', title: long, country: 'DE', entry: '', unsupported: true, selected: true};
    const page = await openServers({view: makeView({nodes: [node, ...makeView().nodes.slice(1)],
                                                    selected: node})});
    const clipped = (loc) => loc.evaluate((e) => ({
      overflow: e.scrollWidth > e.clientWidth,
      ellipsis: getComputedStyle(e).textOverflow === 'ellipsis',
      oneLine: e.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(e).fontSize),
    }));
    const expected = {overflow: true, ellipsis: true, oneLine: true};
    assert.deepEqual(await clipped(top(page).locator('[data-node="l1"] .row-title')), expected);
    assert.deepEqual(await clipped(page.locator('.home .card-title')), expected);
  });

  it('keeps its scroll position when a view arrives', async () => {
    const nodes = Array.from({length: 30}, (_, i) => ({
      id: `n${i}`, title: `Сервер ${i}`, country: 'DE', entry: '', unsupported: false, selected: i === 0,
    }));
    const page = await openServers({view: makeView({nodes, selected: nodes[0]})});
    await top(page).locator('#body').evaluate((b) => (b.scrollTop = 400));
    await emit(page, {nodes, selected: nodes[0], busy: true});
    assert.equal(await top(page).locator('#body').evaluate((b) => b.scrollTop), 400);
  });
});

describe('import screen', () => {
  const state = (page) => top(page).evaluate((el) => ({
    invalid: el.querySelector('#field').classList.contains('invalid'),
    hint: el.querySelector('#hint').classList.contains('shown'),
    disabled: el.querySelector('#submit').disabled,
    accessory: el.querySelector('#accessory > button')?.id,
  }));

  it('validates as the user types', async () => {
    const page = await openImport();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'input');
    assert.deepEqual(await state(page), {invalid: false, hint: false, disabled: true, accessory: 'paste'});
    await shot(page, 'import');
    const input = top(page).locator('#input');

    await input.fill('   ');
    await until(page, () => document.querySelector('.screen:last-child #clear'));
    assert.deepEqual(await state(page), {invalid: false, hint: false, disabled: true, accessory: 'clear'});
    assert.equal((await calls(page, 'IsValidInput')).length, 0, 'blank text is never sent');

    await input.fill(' short ');
    await until(page, () => document.querySelector('.screen:last-child #hint.shown'));
    assert.deepEqual(await calls(page, 'IsValidInput'), [['short']]);
    assert.deepEqual(await state(page), {invalid: true, hint: true, disabled: true, accessory: 'clear'});
    await settle(page, 250);
    assert.equal(await top(page).locator('#field').evaluate((e) => getComputedStyle(e).boxShadow),
                 'rgb(255, 115, 107) 0px 0px 0px 1.5px inset');
    await shot(page, 'import-invalid');

    await input.fill('https://sub.example.com/x');
    await until(page, () => !document.querySelector('.screen:last-child #submit').disabled);
    assert.deepEqual(await state(page), {invalid: false, hint: false, disabled: false, accessory: 'clear'});
  });

  it('drops answers for text that has changed', async () => {
    const page = await openImport();
    await page.evaluate(() => (window.__hold.IsValidInput = true));
    const input = top(page).locator('#input');
    await input.fill('abcdefghijklmnop1234');
    await input.fill('nope');
    await page.evaluate(() => window.__release('IsValidInput', true));  // the first, outdated
    await page.waitForTimeout(50);
    const {invalid, hint, disabled} = await state(page);
    assert.deepEqual({invalid, hint, disabled}, {invalid: false, hint: false, disabled: true});
    await page.evaluate(() => window.__release('IsValidInput', false));
    await until(page, () => document.querySelector('.screen:last-child #hint.shown'));
    assert.equal((await state(page)).disabled, true);
  });

  it('pastes from the clipboard and clears', async () => {
    const page = await openImport();
    const input = top(page).locator('#input');
    for (const clip of [{text: '', fail: false}, {text: '   ', fail: false}, {text: 'x', fail: true},
                      {text: 'x', throws: true}]) {
      await page.evaluate((c) => (window.__clipboard = c), clip);
      await top(page).locator('#paste').click();
      await page.waitForTimeout(50);
      assert.equal(await input.inputValue(), '', JSON.stringify(clip));
      assert.equal((await state(page)).accessory, 'paste');
    }
    assert.deepEqual(page.errors, []);
    await page.evaluate(() => (window.__clipboard = {text: '  abcdefghijklmnop1234\n', fail: false}));
    await top(page).locator('#paste').click();
    await until(page, () => !document.querySelector('.screen:last-child #submit').disabled);
    assert.equal(await input.inputValue(), 'abcdefghijklmnop1234');
    assert.equal((await state(page)).accessory, 'clear');
    assert.equal(await top(page).locator('#clear').getAttribute('aria-label'), 'Очистить');

    await top(page).locator('#clear').click();
    await until(page, () => document.querySelector('.screen:last-child #paste'));
    assert.equal(await input.inputValue(), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'input');
    assert.deepEqual(await state(page), {invalid: false, hint: false, disabled: true, accessory: 'paste'});
  });

  it('submits once, shows the dots, and returns home on success', async () => {
    const page = await openServers();
    await top(page).locator('#plus').click();
    await settle(page);
    assert.equal(await page.evaluate(() => stack.length), 3);
    await page.evaluate(() => (window.__hold.Import = true));
    const input = top(page).locator('#input');
    await input.fill('  abcdefghijklmnop1234 ');
    await until(page, () => !document.querySelector('.screen:last-child #submit').disabled);
    await input.press('Enter');
    await input.press('Enter');
    await top(page).locator('#submit').click({force: true});
    assert.deepEqual(await calls(page, 'Import'), [['abcdefghijklmnop1234']]);
    const dots = top(page).locator('#submit .dots');
    assert.equal(await dots.getAttribute('aria-label'), 'Загрузка');
    assert.equal(await dots.locator('i').count(), 3);
    assert.ok(await top(page).locator('#submit').isDisabled());
    await shot(page, 'import-busy');
    await page.evaluate(() => window.__release('Import', ''));
    await until(page, () => stack.length === 1);
    await settle(page);
    assert.equal(await page.locator('#stack > .screen').count(), 1);
  });

  it('stays with the text after a failed import and waits while a refresh runs', async () => {
    const page = await openImport();
    const error = 'Такой ключ не найден. Скопируйте его ещё раз в боте: «🔑 Моя подписка».';
    await page.evaluate((e) => {
      window.__answers.Import = () => {
        setTimeout(() => window.__emit({...window.__view, error: e}), 0);
        return e;
      };
    }, error);
    const input = top(page).locator('#input');
    await input.fill('abcdefghijklmnop1234');
    await until(page, () => !document.querySelector('.screen:last-child #submit').disabled);
    await input.press('Enter');
    await until(page, () => !document.getElementById('alert').hidden);
    assert.equal(await page.locator('#alert-text').textContent(), error);
    assert.equal(await page.evaluate(() => stack.length), 2);
    assert.equal(await input.inputValue(), 'abcdefghijklmnop1234');
    await page.click('#alert-ok');

    await emit(page, {busy: true});
    assert.ok(await top(page).locator('#submit').isDisabled());
    assert.equal(await top(page).locator('#submit .dots').count(), 1);
    await input.press('Enter');
    assert.equal((await calls(page, 'Import')).length, 1);
    await emit(page, {busy: false});
    assert.equal(await top(page).locator('#submit').textContent(), 'Добавить');
    assert.equal(await top(page).locator('#submit').isDisabled(), false);
  });
});
