'use strict';
// Settings, domain editor, exclusions and add-exclusion screens.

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

async function openSettings(options) {
  const page = await openPage(env, options);
  await page.click('.home #settings');
  await settle(page);
  return page;
}

async function openExclusions(options) {
  const page = await openSettings(options);
  await top(page).locator('#split').click();
  await settle(page);
  return page;
}

async function openAdd(options) {
  const page = await openExclusions(options);
  await top(page).locator('#add').click();
  await until(page, () => document.querySelector('.screen:last-child #body .section'));
  await settle(page);
  return page;
}

const headers = (page) => top(page).locator('.section-header').allTextContents();

describe('settings screen', () => {
  it('summarises the exclusions', async () => {
    const page = await openSettings();
    const summary = top(page).locator('#split .row-subtitle');
    const v = makeView();
    assert.equal(await summary.textContent(), 'Российские сервисы, Steam, example.org, 10.0.0.0/8');
    assert.equal(await top(page).locator('.section-footer').first().textContent(),
                 'Что работает без VPN: российские сервисы, игры, свои сайты.');
    await shot(page, 'settings');
    await emit(page, {exclusions: []});
    assert.equal(await summary.textContent(), 'Нет');
    await emit(page, {options: {...v.options, splitTunnelEnabled: false}});
    assert.equal(await summary.textContent(), 'Выключены');
  });

  it('switches ad blocking and counts the always-through-VPN domains', async () => {
    const page = await openSettings();
    const ads = top(page).locator('#ads');
    assert.equal(await ads.getAttribute('role'), 'switch');
    assert.equal(await ads.getAttribute('aria-label'), 'Блокировать рекламу и трекеры');
    assert.equal(await ads.getAttribute('aria-checked'), 'false');
    await ads.click();
    assert.deepEqual(await calls(page, 'SetBlockAds'), [[true]]);
    assert.equal(await ads.getAttribute('aria-checked'), 'false', 'drawn from the view only');
    const v = makeView();
    await emit(page, {options: {...v.options, blockAds: true, proxyDomains: ['a.example', 'b.example']}});
    assert.equal(await ads.getAttribute('aria-checked'), 'true');
    await settle(page, 300);
    assert.equal(await ads.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(228, 215, 81)');
    await ads.click();
    assert.deepEqual(await calls(page, 'SetBlockAds'), [[true], [false]]);
    assert.equal(await top(page).locator('#proxy .row-value').textContent(), '2');

    // From the keyboard: the switch keeps focus across the redraw that follows.
    await ads.focus();
    await page.keyboard.press('Space');
    assert.deepEqual((await calls(page, 'SetBlockAds')).at(-1), [false]);
    await emit(page, {options: {...v.options, blockAds: false}});
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ads');
    assert.deepEqual(await headers(page), ['Свои правила', 'Подписка', 'О приложении']);
  });

  it('lists the plan parts that are present', async () => {
    const page = await openSettings();
    const planRows = () => top(page).locator('.section').nth(3).locator('.row').evaluateAll(
        (rows) => rows.map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(await planRows(), ['Название Тестовый план', 'Трафик 1 ГБ из 10 ГБ',
                                        'Действует до 1 января 2030 г.',
                                        'Обновлено 2 мар. 2026 г., 10:00', 'Поддержка']);
    const plan = makeView().plan;
    await emit(page, {plan: {...plan, expiryDate: '', support: '', traffic: ''}});
    assert.deepEqual(await planRows(), ['Название Тестовый план', 'Обновлено 2 мар. 2026 г., 10:00']);
    await emit(page, {plan: {title: '', traffic: '', expiryLabel: 'Истекла', expiryDate: '', updated: '',
                             support: ''}});
    assert.deepEqual(await headers(page), ['Свои правила', 'О приложении']);
    await emit(page, {plan: null});
    assert.deepEqual(await headers(page), ['Свои правила', 'О приложении']);
  });

  it('opens links, the log folder and shows the version', async () => {
    const page = await openSettings();
    await top(page).locator('.row.link', {hasText: 'Поддержка'}).click();
    await top(page).locator('.row.link', {hasText: 'Политика конфиденциальности'}).click();
    await top(page).locator('#logs').click();
    const urls = (await calls(page, 'OpenURL')).map((a) => a[0]);
    assert.equal(urls[0], 'https://support.example.com/');
    assert.match(urls[1], /^https:\/\/[^/]*example\b/);
    assert.equal((await calls(page, 'OpenLogs')).length, 1);
    assert.equal(await top(page).locator('.row', {hasText: 'Версия'}).locator('.row-value').textContent(),
                 '1.0 (2)');
  });
});

describe('domain editor', () => {
  it('sends the whole text once when left, edited or not, and ignores views meanwhile', async () => {
    const page = await openSettings();
    await top(page).locator('#proxy').click();
    await settle(page);
    const area = top(page).locator('#text');
    assert.equal(await area.inputValue(), 'a.example.com');
    assert.equal(await area.getAttribute('aria-label'), 'Домены');
    assert.equal(await area.getAttribute('spellcheck'), 'false');
    assert.equal(await top(page).locator('.section-footer').innerText(),
                 'Эти домены всегда идут через сервер, даже если они российские.\n\n' +
                 'По одному домену в строке, например example.com');
    await shot(page, 'domain-editor');
    await emit(page, {options: {...makeView().options, proxyDomains: ['other.example']}});
    assert.equal(await area.inputValue(), 'a.example.com');
    await area.press('End');
    await area.pressSequentially('\nb.example.com');
    await top(page).locator('[data-back]').click();
    assert.deepEqual(await calls(page, 'SetProxyDomains'), [['a.example.com\nb.example.com']]);

    await settle(page);
    await top(page).locator('#proxy').click();
    await settle(page);
    assert.equal(await top(page).locator('#text').inputValue(), 'other.example');
    await page.keyboard.press('Escape');
    assert.deepEqual(await calls(page, 'SetProxyDomains'),
                     [['a.example.com\nb.example.com'], ['other.example']]);
  });
});

describe('exclusions screen', () => {
  it('lists the exclusions with their badges and removes them', async () => {
    const page = await openExclusions();
    const s = top(page);
    assert.equal(await s.locator('.navbar .title').textContent(), 'Исключения');
    assert.equal(await s.locator('#toggle').getAttribute('aria-checked'), 'true');
    assert.equal(await s.locator('#toggle').getAttribute('aria-label'), 'Исключения');
    assert.deepEqual(await headers(page), ['Работают без VPN']);
    assert.deepEqual(await s.locator('.row-title').allTextContents(),
                     ['Российские сервисы', 'Steam', 'example.org', '10.0.0.0/8']);
    assert.equal(await s.locator('.row').nth(0).locator('.flag img').getAttribute('src'), 'flags/ru.svg');
    const mono = s.locator('.row').nth(1).locator('.monogram');
    assert.equal(await mono.textContent(), 'S');
    assert.equal(await mono.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(27, 40, 56)');
    assert.equal(await s.locator('.row').nth(2).locator('.site-icon path').getAttribute('d'),
                 await page.evaluate(() => h(svg(icons.globe)).querySelector('path').getAttribute('d')));
    assert.equal(await s.locator('.row').nth(3).locator('.site-icon path').getAttribute('d'),
                 await page.evaluate(() => h(svg(icons.number)).querySelector('path').getAttribute('d')));
    assert.match(await s.locator('.section-footer').textContent(), /^Эти сервисы и сайты идут/);
    assert.equal(await s.locator('[data-remove="service:steam"]').getAttribute('aria-label'),
                 'Удалить «Steam»');
    assert.equal(await s.locator('[data-remove="service:steam"]').evaluate((e) => getComputedStyle(e).opacity),
                 '1');
    await shot(page, 'exclusions');
    await s.locator('[data-remove="site:example.org"]').click();
    assert.deepEqual(await calls(page, 'RemoveExclusion'), [['site:example.org']]);

    await emit(page, {exclusions: []});
    assert.equal(await s.locator('.note').textContent(),
                 'Список пуст. Нажмите «Добавить» и выберите, что должно работать без VPN.');
  });

  it('dims the list when switched off and keeps the rows working', async () => {
    const page = await openExclusions();
    const s = top(page);
    await s.locator('#toggle').click();
    assert.deepEqual(await calls(page, 'SetSplitTunnel'), [[false]]);
    await emit(page, {options: {...makeView().options, splitTunnelEnabled: false}});
    assert.equal(await s.locator('#toggle').getAttribute('aria-checked'), 'false');
    assert.equal(await s.locator('.section').evaluate((e) => getComputedStyle(e).opacity), '0.45');
    assert.equal(await s.locator('.section-footer').textContent(),
                 'Исключения выключены: весь трафик идёт через VPN.');
    await s.locator('[data-remove="ru"]').click();
    assert.deepEqual(await calls(page, 'RemoveExclusion'), [['ru']]);
    await s.locator('#toggle').click();
    assert.deepEqual(await calls(page, 'SetSplitTunnel'), [[false], [true]]);
    await shot(page, 'exclusions-off');
  });
});

describe('add exclusion screen', () => {
  const titles = (page) => top(page).locator('[data-toggle] .row-title').allTextContents();
  const footers = (page) => top(page).locator('.section-footer').allTextContents();
  async function search(page, text) {
    const before = (await calls(page, 'NormalizeEntry')).length;
    await top(page).locator('#q').fill(text);
    if (text.trim()) {
      await until(page, (n) => window.__count('NormalizeEntry') > n, before);
    }
    await page.waitForTimeout(30);
  }

  it('shows the catalogue by category with the draft marked', async () => {
    const page = await openAdd();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
    assert.equal(await top(page).locator('#q').getAttribute('placeholder'), 'Сервис, сайт или IP-адрес');
    assert.deepEqual(await headers(page), ['Россия', 'Игры', 'Видео и стримы', 'Сервисы']);
    assert.deepEqual(await titles(page), ['Российские сервисы', 'Steam', 'Dota 2', 'UFC Fight Pass', 'Apple']);
    const marked = await top(page).locator('[data-toggle]').evaluateAll((rows) =>
      rows.map((r) => [r.dataset.toggle, r.querySelector('.check') ? 'check' :
                                         r.querySelector('.plus-icon') ? 'plus' : '?']));
    assert.deepEqual(marked, [['ru', 'check'], ['service:steam', 'check'], ['service:dota2', 'plus'],
                              ['service:ufcfightpass', 'plus'], ['service:apple', 'plus']]);
    assert.equal(await top(page).locator('[data-toggle="service:ufcfightpass"] .monogram.small-text').count(), 1);
    assert.equal(await top(page).locator('[data-toggle="service:dota2"] .monogram.small-text').count(), 0);
    assert.equal(await top(page).locator('[data-toggle="service:apple"] .monogram')
        .evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(0, 0, 1)');
    assert.deepEqual(await footers(page), [
      'Нет нужного сервиса? Введите в поиске адрес сайта, например example.com, или IP-адрес.']);
    await shot(page, 'add-exclusion');
  });

  it('searches names, details, search words and the Russian aliases', async () => {
    const page = await openAdd();
    await page.evaluate(() => (window.__answers.NormalizeEntry = () => ''));
    const cases = [
      ['дота', ['Dota 2'], ['Игры']],
      ['  STEAMPOWERED ', ['Steam'], ['Игры']],
      ['трансляции', ['UFC Fight Pass'], ['Видео и стримы']],
      ['сбер', ['Российские сервисы'], ['Россия']],
      ['маркетплейсы', ['Российские сервисы'], ['Россия']],
    ];
    for (const [query, expect, heads] of cases) {
      await search(page, query);
      assert.deepEqual(await titles(page), expect, query);
      assert.deepEqual(await headers(page), heads, query);
      assert.deepEqual(await footers(page), [], query);
    }
    await search(page, 'zzzz');
    assert.deepEqual(await titles(page), []);
    assert.deepEqual(await footers(page), [
      'Ничего не нашлось. Введите адрес сайта, например example.com, или IP-адрес.']);
    assert.equal(await top(page).locator('.section.nothing .section-footer')
        .evaluate((e) => getComputedStyle(e).fontSize), '15px');
  });

  it('offers a typed site or address range and adds it with Enter or a click', async () => {
    const page = await openAdd();
    await page.evaluate(() => (window.__answers.NormalizeEntry = (t) => {
      const map = {'https://www.Site.example/a': 'site.example', '192.0.2.0/24': '192.0.2.0/24',
                   'example.org': 'example.org', 'new.example': 'new.example'};
      return map[t] || '';
    }));
    await search(page, 'https://www.Site.example/a');
    assert.deepEqual(await calls(page, 'NormalizeEntry'), [['https://www.Site.example/a']]);
    assert.equal(await top(page).locator('#site').innerText(), 'Добавить «site.example»');
    assert.deepEqual(await footers(page), ['Сайт и все его поддомены будут работать без VPN.']);
    await shot(page, 'add-exclusion-site');
    await top(page).locator('#q').press('Enter');
    assert.equal(await top(page).locator('#q').inputValue(), '');
    assert.equal(await top(page).locator('#site').count(), 0);

    await search(page, '192.0.2.0/24');
    assert.deepEqual(await footers(page), ['Эти IP-адреса будут работать без VPN.']);
    await top(page).locator('#site').click();
    assert.equal(await top(page).locator('#site').count(), 0);

    // Already in the draft: no row, and with no catalogue match the "nothing" note.
    for (const entry of ['example.org', 'site.example']) {
      await search(page, entry);
      assert.equal(await top(page).locator('#site').count(), 0, entry);
    }
    await page.keyboard.press('Escape');
    assert.deepEqual(await calls(page, 'SetExclusions'), [
      [true, ['steam'], ['example.org', '10.0.0.0/8', 'site.example', '192.0.2.0/24']]]);
  });

  it('drops late NormalizeEntry answers', async () => {
    const page = await openAdd();
    await page.evaluate(() => (window.__hold.NormalizeEntry = true));
    await top(page).locator('#q').fill('first.example');
    await top(page).locator('#q').fill('second.example');
    await page.evaluate(() => window.__release('NormalizeEntry', 'first.example'));
    await page.waitForTimeout(50);
    assert.equal(await top(page).locator('#site').count(), 0);
    await page.evaluate(() => window.__release('NormalizeEntry', 'second.example'));
    await until(page, () => document.querySelector('.screen:last-child #site'));
    assert.equal(await top(page).locator('#site').innerText(), 'Добавить «second.example»');
  });

  it('toggles the draft and sends it once when left', async () => {
    const page = await openAdd();
    const toggle = (key) => top(page).locator(`[data-toggle="${key}"]`).click();
    await toggle('service:steam');
    await toggle('service:steam');
    await toggle('service:dota2');
    await toggle('ru');
    await emit(page, {options: {...makeView().options, excludedServices: []}});  // not followed
    assert.equal(await top(page).locator('[data-toggle="service:steam"] .check').count(), 1);
    assert.equal(await top(page).locator('[data-toggle="ru"] .plus-icon').count(), 1);
    assert.equal((await calls(page, 'SetExclusions')).length, 0, 'nothing sent while open');
    await top(page).locator('[data-back]').click();
    assert.deepEqual(await calls(page, 'SetExclusions'),
                     [[false, ['steam', 'dota2'], ['example.org', '10.0.0.0/8']]]);

    // Opened again: the catalogue is cached; unchanged drafts are still sent once.
    await settle(page);
    await top(page).locator('#add').click();
    await until(page, () => document.querySelector('.screen:last-child [data-toggle]'));
    await toggle('service:apple');
    await toggle('service:apple');
    await page.keyboard.press('Alt+Backspace');
    assert.equal((await calls(page, 'Catalog')).length, 1);
    assert.deepEqual((await calls(page, 'SetExclusions'))[1], [true, [], ['example.org', '10.0.0.0/8']]);
    assert.equal((await calls(page, 'SetExclusions')).length, 2);
  });
});
