'use strict';
// The window's page. It owns no application state: it draws the latest view that the
// application sends as the "state" event and calls the application's bound methods for every
// action. Without the window shell (an ordinary browser) it runs on a demo backend.
// The shell's side of the bridge is described in BRIDGE.md.

// Deployment values.
const PRIVACY_URL = 'https://borvanek.example/privacy';
const DEMO_SUPPORT_URL = 'https://support.borvanek.example/chat';
const SAMPLE_DOMAIN = 'example.com';

// ---------------------------------------------------------------------------------------------
// Backend bridge

const shellBinding = window.borvanek || null;
const shellRuntime = window.borvanekRuntime || null;
const backend = shellBinding || demoBackend();

function onState(fn) {
  if (shellBinding && shellRuntime) shellRuntime.on('state', fn);
  else if (backend.listeners) backend.listeners.push(fn);
}

// Resolves with the clipboard's text; every failure, also a missing clipboard API, rejects.
function readClipboard() {
  return new Promise((resolve) => {
    if (shellBinding && shellRuntime) resolve(shellRuntime.clipboardText());
    else resolve(navigator.clipboard.readText());
  });
}

// Puts text on the clipboard through the shell; a shell without that call (or no shell) leaves
// it to the browser. Rejects when the clipboard cannot be written.
function writeClipboard(text) {
  return new Promise((resolve) => {
    if (shellBinding && shellRuntime && shellRuntime.setClipboardText) {
      resolve(shellRuntime.setClipboardText(text));
    } else {
      resolve(navigator.clipboard.writeText(text));
    }
  });
}

// Tells the application whether the window can be seen: live figures are sent only then.
function reportVisibility() {
  if (backend.SetVisible) backend.SetVisible(document.visibilityState === 'visible');
}

// ---------------------------------------------------------------------------------------------
// Page-wide values

let view = null;
let catalog = null;
const stack = [];
let shownError = '';
let alertReturn = null;  // what had keyboard focus before the alert took it
const stackEl = document.getElementById('stack');
const alertEl = document.getElementById('alert');
const alertTextEl = document.getElementById('alert-text');
const alertOkEl = document.getElementById('alert-ok');

// ---------------------------------------------------------------------------------------------
// Markup helpers

const templateEl = document.createElement('template');

function h(html) {
  templateEl.innerHTML = String(html).trim();
  return templateEl.content.firstElementChild;
}

const escapes = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', '\'': '&#39;'};

function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/[&<>"']/g, (c) => escapes[c]);
}

function svg(body, vb = '0 0 24 24') {
  return `<svg viewBox="${vb}" aria-hidden="true">${body}</svg>`;
}

// The gear's outline: 32 points alternating between the tooth tips and the root circle, and a
// round hole that the even-odd rule leaves open.
function gearPath() {
  const pts = [];
  for (let i = 0; i < 32; i++) {
    const a = (i / 32) * 2 * Math.PI - Math.PI / 32;
    const r = i % 4 === 1 || i % 4 === 2 ? 11 : 8.6;
    pts.push(`${(12 + r * Math.cos(a)).toFixed(2)} ${(12 + r * Math.sin(a)).toFixed(2)}`);
  }
  const hole = 'M15.6 12A3.6 3.6 0 1 1 8.4 12A3.6 3.6 0 1 1 15.6 12Z';
  return `M${pts.join('L')}Z${hole}`;
}

const BOLT_PATH =
    'M14.2 1.5 3.6 13.2c-.5.6-.1 1.5.7 1.5h6.2l-1.8 7.3c-.2.8.8 1.3 1.3.7l10.5-11.8c.5-.6.1-1.5' +
    '-.7-1.5h-6.2l1.8-7.2c.2-.8-.8-1.3-1.3-.7z';
// Four-pointed star with concave sides, in the same 24-unit box as the icons.
const STAR_PATH = 'M12 1.5Q13.6 10.4 22.5 12Q13.6 13.6 12 22.5Q10.4 13.6 1.5 12Q10.4 10.4 12 1.5Z';

const line = (d, w, extra = '') =>
  `<path d="${d}" fill="none" stroke="currentColor" stroke-width="${w}" ` +
  `stroke-linecap="round" stroke-linejoin="round"${extra}/>`;

const icons = {
  plus: line('M12 4v16M4 12h16', 3),
  gear: `<path d="${gearPath()}" fill="currentColor" stroke="currentColor" stroke-width="1.2" ` +
      'stroke-linejoin="round" fill-rule="evenodd"/>',
  chevronRight: line('M9 5l7 7-7 7', 2.8),
  chevronSmall: line('M8 4l8 8-8 8', 2.6),
  back: line('M15 4l-8 8 8 8', 2.6),
  power: line('M12 3.2v8.3M16.6 6.45A8 8 0 1 1 7.4 6.45', 2.7),
  bolt: `<path d="${BOLT_PATH}" fill="currentColor"/>`,
  key: line('M13 15a5 5 0 1 1-10 0a5 5 0 1 1 10 0ZM11.6 11.4 20 3M17.2 5.8l2.6 2.6M14.4 8.6l2.2 2.2',
            2.8),
  globe: line('M21 12a9 9 0 1 1-18 0a9 9 0 1 1 18 0ZM3 12h18M12 3c2.6 2.5 3.9 5.5 3.9 9' +
              's-1.3 6.5-3.9 9c-2.6-2.5-3.9-5.5-3.9-9s1.3-6.5 3.9-9Z', 2),
  number: line('M10 4 8 20M16 4l-2 16M4.5 9h15M4 15h15', 2.4),
  check: '<circle cx="12" cy="12" r="11" fill="currentColor"/>' +
      '<path d="M7 12.4l3.3 3.3 6.7-7" fill="none" stroke="#1c1c1e" stroke-width="2.4" ' +
      'stroke-linecap="round" stroke-linejoin="round"/>',
  plusCircle: '<circle cx="12" cy="12" r="10" fill="none" stroke="currentColor" stroke-width="1.8"/>' +
      line('M12 7.5v9M7.5 12h9', 1.8),
  plusCircleFill: '<circle cx="12" cy="12" r="11" fill="currentColor"/>' +
      '<path d="M12 7v10M7 12h10" fill="none" stroke="#000" stroke-width="2.4" ' +
      'stroke-linecap="round"/>',
  trash: line('M4 6.5h16M9.5 6.5V4.6c0-.6.5-1.1 1.1-1.1h2.8c.6 0 1.1.5 1.1 1.1v1.9M6.3 6.5l.9 ' +
              '12.7c.1 1 .9 1.8 1.9 1.8h5.8c1 0 1.8-.8 1.9-1.8l.9-12.7M10 10.5v6M14 10.5v6', 2),
  refresh: line('M20 12a8 8 0 1 1-2.34-5.66M18.3 2.6v4.5h-4.5', 2.4),
  xmark: '<circle cx="12" cy="12" r="11" fill="currentColor"/>' +
      '<path d="M8.5 8.5l7 7M15.5 8.5l-7 7" fill="none" stroke="#2a2a2a" stroke-width="2.3" ' +
      'stroke-linecap="round"/>',
  warning: '<path d="M10.2 3.3c.8-1.4 2.8-1.4 3.6 0l8.3 14.6c.8 1.4-.2 3.1-1.8 3.1H3.7' +
      'c-1.6 0-2.6-1.7-1.8-3.1z" fill="currentColor"/>' +
      '<path d="M12 8.6v5.2" fill="none" stroke="#1b1b1b" stroke-width="2.3" ' +
      'stroke-linecap="round"/><circle cx="12" cy="17.3" r="1.35" fill="#1b1b1b"/>',
  clipboard: '<rect x="4.8" y="4.5" width="14.4" height="17" rx="3" fill="none" ' +
      'stroke="currentColor" stroke-width="2"/>' +
      '<rect x="8.3" y="2.4" width="7.4" height="4.4" rx="1.6" fill="currentColor"/>',
  search: line('M17 10.5a6.5 6.5 0 1 1-13 0a6.5 6.5 0 1 1 13 0ZM15.2 15.2l5.3 5.3', 2.4),
  shield: line('M12 3l7.5 3v5.6c0 4.5-3.1 8.2-7.5 9.4-4.4-1.2-7.5-4.9-7.5-9.4V6z', 2),
  bubble: line('M12 3.5c5 0 9 3.4 9 7.6s-4 7.6-9 7.6c-1 0-1.9-.1-2.8-.4L4.5 20.5l1.2-4' +
               'C4 15 3 13.1 3 11.1 3 6.9 7 3.5 12 3.5Z', 2) +
      line('M9.8 9.3a2.3 2.3 0 1 1 3.1 2.1c-.6.3-.9.7-.9 1.3v.3', 1.9) +
      '<circle cx="12" cy="15.6" r="1.1" fill="currentColor"/>',
  folder: line('M3.5 7.5c0-1.1.9-2 2-2h3.9c.6 0 1.1.3 1.5.7l1.4 1.8h6.2c1.1 0 2 .9 2 2v7.5' +
               'c0 1.1-.9 2-2 2h-13c-1.1 0-2-.9-2-2z', 2),
  server: line('M5.5 4h13c1.1 0 2 .9 2 2v3c0 1.1-.9 2-2 2h-13c-1.1 0-2-.9-2-2V6c0-1.1.9-2 ' +
               '2-2ZM5.5 13h13c1.1 0 2 .9 2 2v3c0 1.1-.9 2-2 2h-13c-1.1 0-2-.9-2-2v-3c0-1.1.9-2 2-2Z',
               2) +
      '<circle cx="7.5" cy="7.5" r="1.2" fill="currentColor"/>' +
      '<circle cx="7.5" cy="16.5" r="1.2" fill="currentColor"/>',
};

function globeMarkup() {
  return `<span class="globe">${svg(icons.globe)}</span>`;
}

// Used by the flag images' inline error handlers.
function globeEl() {
  return h(globeMarkup());
}

// Round flag badge; `entry` adds the small flag of the country where the route enters.
// Codes come from the backend's country table; escaping keeps anything odd from leaving the
// attribute.
function flag(code, entry, size, ring) {
  const style = `--s:${size}px` + (ring ? `;--ring:${ring}` : '');
  const main = code ?
    `<img src="flags/${esc(String(code).toLowerCase())}.svg" alt="" ` +
        'onerror="this.replaceWith(globeEl())">' :
    globeMarkup();
  const small = entry ?
    `<img class="entry" src="flags/${esc(String(entry).toLowerCase())}.svg" alt="" ` +
        'onerror="this.remove()">' :
    '';
  return `<span class="flag" aria-hidden="true" style="${style}">${main}${small}</span>`;
}

function autoBadge(size) {
  return `<span class="auto-badge" aria-hidden="true" style="--s:${size}px">${svg(icons.bolt)}</span>`;
}

function section(content, {header, footer, cls} = {}) {
  return `<div class="section${cls ? ' ' + cls : ''}">` +
      (header ? `<div class="section-header">${esc(header)}</div>` : '') +
      (content ? `<div class="group">${content}</div>` : '') +
      (footer ? `<div class="section-footer">${esc(footer)}</div>` : '') + '</div>';
}

function switchEl(id, on, label) {
  return `<button class="switch" type="button" id="${esc(id)}" role="switch" ` +
      `aria-checked="${on ? 'true' : 'false'}" aria-label="${esc(label)}"></button>`;
}

function rowText(title, subtitle, {titleCls = '', subtitleCls = ''} = {}) {
  return `<span class="row-text"><span class="row-title${titleCls ? ' ' + titleCls : ''}">` +
      `${esc(title)}</span>` +
      (subtitle ? `<span class="row-subtitle${subtitleCls ? ' ' + subtitleCls : ''}">` +
                      `${esc(subtitle)}</span>` :
                  '') +
      '</span>';
}

const checkMark = () => `<span class="check">${svg(icons.check)}</span>`;
const rowChevron = () => `<span class="row-chevron">${svg(icons.chevronSmall)}</span>`;

// Redraws part of a screen without losing the user's place in it: the scroll position, and
// keyboard focus when the focused control is drawn again.
function replaceKeepingScroll(body, html) {
  const top = body.scrollTop;
  const focused = body.contains(document.activeElement) ? focusSelector(document.activeElement) : '';
  body.innerHTML = html;
  body.scrollTop = top;
  if (focused) {
    const again = body.querySelector(focused);
    if (again) again.focus({preventScroll: true});
  }
}

function focusSelector(el) {
  if (el.id) return '#' + CSS.escape(el.id);
  for (const name of ['data-node', 'data-remove', 'data-toggle', 'data-url', 'data-auto']) {
    if (el.hasAttribute(name)) return `[${name}="${CSS.escape(el.getAttribute(name))}"]`;
  }
  return '';
}

// ---------------------------------------------------------------------------------------------
// Navigation

function push(screen) {
  const first = stack.length === 0;
  const el = document.createElement('section');
  el.className = 'screen' + (screen.listStyle ? ' list-screen' : '') + (first ? '' : ' offstage');
  screen.el = el;
  stackEl.append(el);
  screen.mount(el);
  const below = stack[stack.length - 1];
  stack.push(screen);
  void el.offsetWidth;  // let the off-stage position take effect before sliding in
  el.classList.remove('offstage');
  if (below) below.el.classList.add('below');
  setTimeout(() => {
    const target = el.querySelector('[autofocus]');
    if (target) target.focus();
  }, 330);
}

function pop() {
  if (stack.length < 2) return;
  const top = stack.pop();
  if (top.leave) top.leave();
  if (top.el.contains(document.activeElement)) document.activeElement.blur();
  top.el.classList.add('offstage');
  const now = stack[stack.length - 1];
  now.el.classList.remove('below');
  if (now.update) now.update();
  setTimeout(() => top.el.remove(), 340);
}

function popTo(screen) {
  while (stack.length > 1 && stack[stack.length - 1] !== screen) pop();
}

function navbar(title, right = '') {
  return '<div class="navbar"><div class="left">' +
      `<button class="back" type="button" data-back>${svg(icons.back)}<span>Назад</span></button>` +
      `</div><div class="title">${esc(title)}</div><div class="right">${right}</div></div>`;
}

document.addEventListener('click', (e) => {
  if (e.target.closest('[data-back]')) pop();
});

document.addEventListener('keydown', (e) => {
  if (e.key === 'Tab' && !alertEl.hidden) {
    // The alert is modal: Tab cycles inside it (its one button) instead of reaching the page.
    e.preventDefault();
    alertOkEl.focus();
    return;
  }
  if (e.key === 'Escape') {
    if (!alertEl.hidden) closeAlert();
    else pop();
  } else if (e.key === 'Backspace' && e.altKey) {
    if (stack.length > 1) e.preventDefault();  // the word before the caret stays
    pop();
  }
});

// ---------------------------------------------------------------------------------------------
// Alert and redraw

function showAlert(text) {
  alertTextEl.textContent = text;
  if (alertEl.hidden) {
    const active = document.activeElement;
    alertReturn = active && active !== document.body && !alertEl.contains(active) ? active : null;
  }
  alertEl.hidden = false;
  alertOkEl.focus();
}

// Hides the alert and gives keyboard focus back to where it was, when that is still on screen.
function hideAlert() {
  alertEl.hidden = true;
  shownError = '';
  let back = alertReturn;
  alertReturn = null;
  if (back && !back.isConnected && stack.length > 0) {
    // Redrawn meanwhile: the same control in its new element.
    const selector = back.id ? '#' + CSS.escape(back.id) : focusSelector(back);
    back = selector ? stack[stack.length - 1].el.querySelector(selector) : null;
  }
  if (back && !back.disabled) back.focus({preventScroll: true});
}

function closeAlert() {
  hideAlert();
  backend.DismissError();
}

alertOkEl.addEventListener('click', closeAlert);
// A click on the page behind the modal alert must not move focus out of it.
alertEl.addEventListener('mousedown', (e) => {
  if (e.target === alertEl) e.preventDefault();
});

function apply(next) {
  view = next;
  for (const screen of stack) {
    if (screen.update) screen.update();
  }
  const error = view.error || '';
  if (error && error !== shownError) {
    shownError = error;
    showAlert(error);
  } else if (!error && !alertEl.hidden) {
    hideAlert();
  }
}

// ---------------------------------------------------------------------------------------------
// Leather texture behind the home and import screens

// Drawn once per size change; the grain generator restarts every time so a resize does not
// make the grain flicker.
function drawLeather(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const hgt = canvas.clientHeight;
  if (!w || !hgt) return;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(hgt * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, hgt);

  // Motifs pressed into the leather: bolts and stars on a staggered grid.
  const cx = w / 2;
  const cy = 0.47 * hgt;
  const dx = 60;
  const dy = 52;
  const bolt = new Path2D(BOLT_PATH);
  const star = new Path2D(STAR_PATH);
  const lit = new Path2D();
  const dark = new Path2D();
  const place = (shape, size, x, y) => {
    const k = size / 24;
    lit.addPath(shape, new DOMMatrix([k, 0, 0, k, x - size / 2, y - size / 2 + 1.2]));
    dark.addPath(shape, new DOMMatrix([k, 0, 0, k, x - size / 2, y - size / 2]));
  };
  for (let y = (cy % dy) - dy; y < hgt + dy; y += dy) {
    const row = Math.round((cy - y) / dy);
    let x = (cx % dx) - dx + (Math.abs(row) % 2 === 1 ? dx / 2 : 0);
    let col = Math.round((x - cx) / dx);
    for (; x < w + dx; x += dx, col++) {
      if (Math.abs(row + col) % 2 === 0) place(bolt, 22, x, y);
      else place(star, 13, x, y);
    }
  }
  g.fillStyle = 'rgba(255,255,255,0.06)';
  g.fill(lit);
  g.fillStyle = 'rgba(0,0,0,0.42)';
  g.fill(dark);

  // Grain: small flattened ellipses, a third of them light.
  let state = 7;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
  const light = new Path2D();
  const shade = new Path2D();
  const count = Math.floor((w * hgt) / 80);
  for (let i = 0; i < count; i++) {
    const s = 0.6 + 1.6 * next();
    const x = w * next();
    const y = hgt * next();
    const k = 0.5 + 0.5 * next();
    const p = i % 3 === 0 ? light : shade;
    p.moveTo(x + s / 2, y);
    p.ellipse(x, y, s / 2, (s * k) / 2, 0, 0, 2 * Math.PI);
  }
  g.fillStyle = 'rgba(0,0,0,0.2)';
  g.fill(shade);
  g.fillStyle = 'rgba(255,255,255,0.03)';
  g.fill(light);

  // Fade out towards the edges.
  const mask = g.createRadialGradient(cx, cy, 80, cx, cy, 460);
  mask.addColorStop(0, 'rgba(0,0,0,1)');
  mask.addColorStop(0.5, 'rgba(0,0,0,0.5)');
  mask.addColorStop(1, 'rgba(0,0,0,0)');
  g.globalCompositeOperation = 'destination-in';
  g.fillStyle = mask;
  g.fillRect(0, 0, w, hgt);
  g.globalCompositeOperation = 'source-over';
}

function leather(canvas) {
  new ResizeObserver(() => drawLeather(canvas)).observe(canvas);
}

// ---------------------------------------------------------------------------------------------
// Home screen

const smallWindow = window.matchMedia('(max-height: 720px)');

const home = {
  el: null,
  mount(el) {
    el.classList.add('home');
    el.innerHTML = `
      <canvas class="leather" aria-hidden="true"></canvas>
      <div class="topbar">
        <button class="bar-button" type="button" id="add" aria-label="Добавить подписку">${svg(icons.plus)}</button>
        <div class="logo" role="img" aria-label="Борванек">Борванек${svg(icons.bolt)}</div>
        <button class="bar-button" type="button" id="settings" aria-label="Настройки">${svg(icons.gear)}</button>
      </div>
      <button class="server-card" type="button" id="card"></button>
      <div id="warning"></div>
      <div class="spacer"></div>
      <div class="power-wrap">
        <button class="power" type="button" id="power" aria-label="Подключить">
          <span class="glow"></span>
          <svg class="spinner" viewBox="0 0 100 100" aria-hidden="true"><circle cx="50" cy="50" r="${50 - 2.5 * 100 / 196}" fill="none" stroke="var(--accent)" stroke-width="${5 * 100 / 196}" stroke-linecap="round" pathLength="100" stroke-dasharray="22 78" transform="rotate(-90 50 50)"/></svg>
          <span class="icon">${svg(icons.power)}</span>
        </button>
      </div>
      <div id="status" class="status" aria-live="polite"></div>
      <div id="live" class="live"></div>
      <div class="spacer"></div>`;
    leather(el.querySelector('.leather'));
    const power = el.querySelector('#power');
    const size = () => power.style.setProperty('--d', smallWindow.matches ? '164px' : '196px');
    size();
    smallWindow.addEventListener('change', size);
    el.querySelector('#add').addEventListener('click', () => push(importScreen()));
    el.querySelector('#settings').addEventListener('click', () => push(settingsScreen()));
    el.querySelector('#card').addEventListener('click', () => {
      push(view && view.nodes.length > 0 ? serversScreen() : importScreen());
    });
    power.addEventListener('click', () => backend.Toggle());
    this.update();
  },
  update() {
    if (!view || !this.el || !this.el.firstElementChild) return;
    const el = this.el;

    let badge, title, subtitle;
    if (view.autoActive) {
      badge = autoBadge(50);
      title = 'Лучший сервер';
      subtitle = 'Самый быстрый из доступных';
    } else if (view.selected) {
      const s = view.selected;
      badge = flag(s.country, s.entry, 50, 'var(--surface)');
      title = s.title;
      subtitle = '';
    } else {
      badge = `<span class="round-icon" aria-hidden="true" style="--s:50px">${svg(icons.plus)}</span>`;
      title = 'Добавить подписку';
      subtitle = 'Вставьте ключ из бота';
    }
    el.querySelector('#card').innerHTML = badge +
        `<span class="card-text"><span class="card-title">${esc(title)}</span>` +
        (subtitle ? `<span class="card-subtitle">${esc(subtitle)}</span>` : '') + '</span>' +
        `<span class="chevron">${svg(icons.chevronRight)}</span>`;

    el.querySelector('#warning').innerHTML = view.planWarning ?
      `<div class="plan-warning">${svg(icons.warning)}<span>${esc(view.planWarning)}</span></div>` :
      '';

    const status = view.status;
    const busyLook = status === 'connecting' || status === 'disconnecting' ||
        (view.busy && status === 'disconnected');
    const power = el.querySelector('#power');
    power.classList.toggle('on', status === 'connected');
    power.classList.toggle('busy', busyLook);
    power.disabled = !view.canConnect && status === 'disconnected';
    power.setAttribute('aria-label', status === 'disconnected' ? 'Подключить' : 'Отключить');

    const statusEl = el.querySelector('#status');
    statusEl.textContent = view.statusText;
    statusEl.classList.toggle('connected', status === 'connected');

    // While connected: elapsed time and speeds, or a warning when the server stopped answering.
    const liveEl = el.querySelector('#live');
    const warning = status === 'connected' ? view.liveWarning || '' : '';
    const line = status === 'connected' ? view.liveText || '' : '';
    liveEl.classList.toggle('warn', Boolean(warning));
    if (warning) {
      liveEl.innerHTML = `${svg(icons.warning)}<span>${esc(warning)}</span>`;
      liveEl.setAttribute('role', 'alert');
    } else {
      liveEl.textContent = line;
      liveEl.removeAttribute('role');
    }
  },
};

// ---------------------------------------------------------------------------------------------
// Servers screen

function serversScreen() {
  return {
    listStyle: true,
    mount(el) {
      el.innerHTML = navbar('Серверы', '<div id="actions" class="actions"></div>') +
          '<div class="scroll" id="body"></div>';
      // Each opening measures every server's answer time afresh (in the background).
      if (backend.MeasureLatency) backend.MeasureLatency();
      el.addEventListener('click', (e) => {
        const t = e.target.closest('[data-remove], [data-node], [data-auto], #refresh, #plus, #add');
        if (!t) return;
        if (t.hasAttribute('data-remove')) {
          backend.RemoveNode(t.getAttribute('data-remove'));
        } else if (t.hasAttribute('data-node')) {
          backend.Select(t.getAttribute('data-node'));
          pop();
        } else if (t.hasAttribute('data-auto')) {
          backend.SelectAuto();
          pop();
        } else if (t.id === 'refresh') {
          backend.Refresh();
          if (backend.MeasureLatency) backend.MeasureLatency();
        } else {
          push(importScreen());
        }
      });
      this.update();
    },
    update() {
      if (!view || !this.el) return;
      const el = this.el;
      let actions = '';
      if (view.hasSubscription) {
        actions += `<button class="nav-icon" type="button" id="refresh" aria-label="Обновить подписку"` +
            `${view.busy ? ' disabled' : ''}><span${view.busy ? ' class="spin-icon"' : ''}>` +
            `${svg(icons.refresh)}</span></button>`;
      }
      actions += `<button class="nav-icon" type="button" id="plus" aria-label="Добавить подписку">` +
          `${svg(icons.plus)}</button>`;
      replaceKeepingScroll(el.querySelector('#actions'), actions);

      const body = el.querySelector('#body');
      if (view.nodes.length === 0) {
        replaceKeepingScroll(body, `<div class="empty">${svg(icons.server)}` +
            '<h2>Нет серверов</h2><p>Добавьте ключ из бота или ссылку на подписку.</p>' +
            '<button class="small-pill" type="button" id="add">Добавить</button></div>');
        return;
      }
      let html = '';
      // The check column and the delete column are kept in every row, so that check marks and
      // answer times line up whether or not a row has them.
      const checkSlot = (on) => on ? checkMark() : '<span class="check-slot" aria-hidden="true"></span>';
      const latency = (text) => text ? `<span class="latency">${esc(text)}</span>` : '';
      if (view.autoAvailable) {
        html += section(
            '<div class="row split">' +
                '<button class="row-button" type="button" data-auto>' + autoBadge(38) +
                rowText('Лучший сервер', view.autoNow || 'Самый быстрый из доступных') +
                checkSlot(view.autoActive) + '</button>' +
                '<span class="row-action-space" aria-hidden="true"></span></div>',
            {footer: 'Приложение само выбирает самый быстрый сервер и переключается, если он ' +
                 'перестаёт отвечать.'});
      }
      const rows = view.nodes.map((n) =>
        '<div class="row split" style="--inset:68px">' +
            `<button class="row-button" type="button" data-node="${esc(n.id)}">` +
            flag(n.country, n.entry, 38, 'var(--row)') +
            rowText(n.title, n.unsupported ? 'Пока не поддерживается' : n.subtitle || '',
                    {subtitleCls: n.unsupported ? 'warning' : ''}) +
            latency(n.latency) + checkSlot(n.selected) + '</button>' +
            `<button class="row-action hover-only" type="button" data-remove="${esc(n.id)}" ` +
            `aria-label="Удалить «${esc(n.title)}»">${svg(icons.trash)}</button></div>`);
      html += section(rows.join(''), {footer: (view.footer || []).join('\n')});
      const upcoming = view.upcoming || [];
      if (upcoming.length > 0) {
        html += section(upcoming.map((c) =>
          `<div class="row upcoming" style="--inset:68px" aria-label="${esc(c.name)}, скоро">` +
              flag(c.code, '', 38) + rowText(c.name) + '<span class="soon">Скоро</span></div>')
            .join(''));
      }
      replaceKeepingScroll(body, html);
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Import screen

function importScreen() {
  let text = '';
  let submitting = false;
  let valid = false;
  let input, field, hint, accessory, submitBtn;

  const screen = {
    mount(el) {
      el.innerHTML = navbar('') + `
        <div class="import">
          <canvas class="leather" aria-hidden="true"></canvas>
          <div class="import-header">
            <span class="round-icon" aria-hidden="true" style="--s:72px">${svg(icons.key)}</span>
            <h1>Добавьте подписку</h1>
            <p>Вставьте ключ из бота или ссылку на подписку, и серверы появятся сами.</p>
          </div>
          <div class="field" id="field">
            <input id="input" type="text" autofocus spellcheck="false" autocomplete="off" autocapitalize="off" placeholder="Ключ или https://…" aria-label="Ключ или ссылка">
            <span id="accessory" class="accessory"></span>
          </div>
          <div class="hint" id="hint">Нужен ключ из бота или ссылка, которая начинается с https://</div>
          <button class="big-button" type="button" id="submit" disabled>Добавить</button>
        </div>`;
      leather(el.querySelector('.leather'));
      input = el.querySelector('#input');
      field = el.querySelector('#field');
      hint = el.querySelector('#hint');
      accessory = el.querySelector('#accessory');
      submitBtn = el.querySelector('#submit');
      input.addEventListener('input', () => {
        text = input.value;
        validate();
      });
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') submit();
      });
      submitBtn.addEventListener('click', submit);
      accessory.addEventListener('click', (e) => {
        if (e.target.closest('#paste')) {
          readClipboard().then((clip) => {
            const t = String(clip ?? '').trim();
            if (!t) return;
            text = t;
            input.value = t;
            // The paste button gives way to the clear button: focus goes back to the field so
            // that Enter imports.
            input.focus();
            validate();
          }, () => {});
        } else if (e.target.closest('#clear')) {
          text = '';
          input.value = '';
          input.focus();
          validate();
        }
      });
      validate();
    },
    update() {
      if (!view || !submitBtn) return;
      const busy = submitting || view.busy;
      submitBtn.disabled = !valid || busy;
      const showDots = Boolean(busy);
      if (showDots !== Boolean(submitBtn.querySelector('.dots'))) {
        submitBtn.innerHTML = showDots ?
          '<span class="dots" aria-label="Загрузка"><i></i><i></i><i></i></span>' :
          'Добавить';
      }
    },
  };

  async function validate() {
    const trimmed = text.trim();
    const answer = trimmed === '' ? false : await backend.IsValidInput(trimmed);
    if (text.trim() !== trimmed) return;  // a later call handles the newer text
    valid = Boolean(answer);
    const bad = trimmed !== '' && !valid;
    field.classList.toggle('invalid', bad);
    hint.classList.toggle('shown', bad);
    if (text === '') {
      if (!accessory.querySelector('#paste')) {
        accessory.innerHTML = `<button class="paste" type="button" id="paste">${svg(icons.clipboard)}` +
            '<span>Вставить</span></button>';
      }
    } else if (!accessory.querySelector('#clear')) {
      accessory.innerHTML = `<button class="clear" type="button" id="clear" aria-label="Очистить">` +
          `${svg(icons.xmark)}</button>`;
    }
    screen.update();
  }

  async function submit() {
    if (!valid || submitting || (view && view.busy)) return;
    submitting = true;
    screen.update();
    const answer = await backend.Import(text.trim());
    submitting = false;
    screen.update();
    if (!answer) popTo(home);
  }

  return screen;
}

// ---------------------------------------------------------------------------------------------
// Settings screen

function settingsScreen() {
  let copied = false;  // "Скопировано" under the diagnostics row for a moment after copying
  let copiedTimer = 0;
  return {
    listStyle: true,
    mount(el) {
      el.innerHTML = navbar('Настройки') + '<div class="scroll" id="body"></div>';
      el.addEventListener('click', (e) => {
        const t = e.target.closest('#split, #ads, #proxy, #logs, #diagnostics, [data-url]');
        if (!t) return;
        if (t.id === 'diagnostics') {
          backend.Diagnostics().then(writeClipboard).then(() => {
            copied = true;
            this.update();
            clearTimeout(copiedTimer);
            copiedTimer = setTimeout(() => {
              copied = false;
              this.update();
            }, 2000);
          }, () => {});
        } else if (t.id === 'split') push(exclusionsScreen());
        else if (t.id === 'ads') backend.SetBlockAds(t.getAttribute('aria-checked') !== 'true');
        else if (t.id === 'proxy') push(domainEditor());
        else if (t.id === 'logs') backend.OpenLogs();
        else backend.OpenURL(t.getAttribute('data-url'));
      });
      this.update();
    },
    update() {
      if (!view || !this.el) return;
      const o = view.options;
      let summary;
      if (!o.splitTunnelEnabled) summary = 'Выключены';
      else summary = view.exclusions.map((x) => x.title).join(', ') || 'Нет';

      let html = section(
          '<button class="row" type="button" id="split">' + rowText('Исключения', summary) +
              rowChevron() + '</button>',
          {footer: 'Что работает без VPN: российские сервисы, игры, свои сайты.'});
      html += section('<div class="row">' + rowText('Блокировать рекламу и трекеры') +
                      switchEl('ads', o.blockAds, 'Блокировать рекламу и трекеры') + '</div>');
      html += section('<button class="row" type="button" id="proxy">' +
                          rowText('Всегда через VPN') +
                          `<span class="row-value">${o.proxyDomains.length}</span>` + rowChevron() +
                          '</button>',
                      {header: 'Свои правила'});

      const plan = view.plan;
      if (plan) {
        const value = (label, v) => v ?
          `<div class="row">${rowText(label)}<span class="row-value">${esc(v)}</span></div>` :
          '';
        let rows = value('Название', plan.title) + value('Трафик', plan.traffic) +
            (plan.expiryDate ? value(plan.expiryLabel, plan.expiryDate) : '') +
            value('Обновлено', plan.updated);
        if (plan.support) {
          rows += `<button class="row link" type="button" data-url="${esc(plan.support)}">` +
              `${svg(icons.bubble)}${rowText('Поддержка')}</button>`;
        }
        if (rows) html += section(rows, {header: 'Подписка'});
      }

      html += section(
          `<button class="row link" type="button" data-url="${esc(PRIVACY_URL)}">` +
              `${svg(icons.shield)}${rowText('Политика конфиденциальности')}</button>` +
              `<button class="row link" type="button" id="logs">${svg(icons.folder)}` +
              `${rowText('Журнал подключения')}</button>` +
              `<button class="row link" type="button" id="diagnostics">${svg(icons.clipboard)}` +
              `${rowText('Скопировать диагностику', copied ? 'Скопировано' : '')}</button>` +
              `<div class="row">${rowText('Версия')}<span class="row-value">` +
              `${esc(view.version)}</span></div>`,
          {header: 'О приложении'});
      replaceKeepingScroll(this.el.querySelector('#body'), html);
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Domain editor

function domainEditor() {
  let area = null;
  return {
    listStyle: true,
    mount(el) {
      el.innerHTML = navbar('Всегда через VPN') + '<div class="scroll" id="body"><div class="section">' +
          '<textarea class="editor" id="text" autofocus spellcheck="false" aria-label="Домены">' +
          '</textarea>' +
          `<div class="section-footer">${esc('Эти домены всегда идут через сервер, даже если они ' +
              'российские.\n\nПо одному домену в строке, например ' + SAMPLE_DOMAIN)}</div>` +
          '</div></div>';
      area = el.querySelector('#text');
      area.value = view ? view.options.proxyDomains.join('\n') : '';
    },
    leave() {
      backend.SetProxyDomains(area ? area.value : '');
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Exclusions

function exclusionIcon(item) {
  if (item.kind === 'russian') return flag('RU', '', 36, 'var(--row)');
  if (item.kind === 'service') {
    const small = [...String(item.monogram || '')].length > 2 ? ' small-text' : '';
    return `<span class="monogram${small}" aria-hidden="true" style="background:${esc(item.tint)}">` +
        `${esc(item.monogram)}</span>`;
  }
  return `<span class="site-icon" aria-hidden="true">` +
      `${svg(item.detail === 'IP-адреса' ? icons.number : icons.globe)}</span>`;
}

function exclusionLabel(item) {
  // Details are whole sentences of the catalogue: they take two lines rather than being cut.
  return exclusionIcon(item) +
      rowText(item.title, item.detail, {titleCls: 'semibold', subtitleCls: 'two-lines'});
}

const RUSSIAN_ITEM = {
  kind: 'russian',
  title: 'Российские сервисы',
  detail: 'Госуслуги, банки, маркетплейсы и другие российские сайты',
};

function exclusionsScreen() {
  return {
    listStyle: true,
    mount(el) {
      el.innerHTML = navbar('Исключения') + '<div class="scroll" id="body"></div>' +
          '<div class="bottom-bar"><button class="big-button" type="button" id="add">Добавить</button></div>';
      el.addEventListener('click', (e) => {
        const t = e.target.closest('#toggle, [data-remove], #add');
        if (!t) return;
        if (t.id === 'toggle') backend.SetSplitTunnel(t.getAttribute('aria-checked') !== 'true');
        else if (t.id === 'add') push(addExclusionScreen());
        else backend.RemoveExclusion(t.getAttribute('data-remove'));
      });
      this.update();
    },
    update() {
      if (!view || !this.el) return;
      const on = view.options.splitTunnelEnabled;
      replaceKeepingScroll(this.el.querySelector('.navbar .right'),
                           switchEl('toggle', on, 'Исключения'));
      const rows = view.exclusions.map((x) =>
        `<div class="row" style="--inset:66px">${exclusionLabel(x)}` +
            `<button class="row-action" type="button" data-remove="${esc(x.id)}" ` +
            `aria-label="Удалить «${esc(x.title)}»">${svg(icons.trash)}</button></div>`);
      const content = rows.length ? rows.join('') :
        '<div class="row"><span class="note">Список пуст. Нажмите «Добавить» и выберите, что ' +
            'должно работать без VPN.</span></div>';
      replaceKeepingScroll(this.el.querySelector('#body'), section(content, {
        header: 'Работают без VPN',
        footer: on ? 'Эти сервисы и сайты идут через ваш обычный интернет, остальное — через ' +
                'сервер. Для игр добавьте Steam и саму игру: так пинг будет как без VPN.' :
                     'Исключения выключены: весь трафик идёт через VPN.',
        cls: on ? '' : 'dimmed',
      }));
    },
  };
}

function addExclusionScreen() {
  const o = view.options;
  const draft = {
    russian: Boolean(o.russianSitesDirect),
    services: [...o.excludedServices],
    sites: [...o.directDomains],
  };
  let query = '';
  let newSite = '';
  let input = null;
  let body = null;

  function matches(name, detail, extra) {
    const q = query.trim().toLowerCase();
    if (!q) return true;
    return String(name).toLowerCase().includes(q) || String(detail).toLowerCase().includes(q) ||
        (extra || []).some((w) => String(w).toLowerCase().includes(q));
  }

  function toggleRow(key, item, on) {
    return `<button class="row" type="button" style="--inset:66px" data-toggle="${esc(key)}">` +
        exclusionLabel(item) +
        (on ? checkMark() : `<span class="plus-icon">${svg(icons.plusCircle)}</span>`) + '</button>';
  }

  function render() {
    if (!body || !catalog) return;
    let html = '';
    let shown = false;
    if (newSite) {
      shown = true;
      const range = /^\d+\.\d+\.\d+\.\d+(\/\d+)?$/.test(newSite);
      html += section(`<button class="row link" type="button" id="site">${svg(icons.plusCircleFill)}` +
                          rowText(`Добавить «${newSite}»`) + '</button>',
                      {footer: range ? 'Эти IP-адреса будут работать без VPN.' :
                                       'Сайт и все его поддомены будут работать без VPN.'});
    }
    if (matches(RUSSIAN_ITEM.title, RUSSIAN_ITEM.detail, catalog.russianAliases)) {
      shown = true;
      html += section(toggleRow('ru', RUSSIAN_ITEM, draft.russian), {header: 'Россия'});
    }
    for (const cat of catalog.categories) {
      const found = catalog.services.filter(
          (s) => s.category === cat.code && matches(s.name, s.detail, s.search));
      if (found.length === 0) continue;
      shown = true;
      html += section(found.map((s) => toggleRow('service:' + s.id, {
        kind: 'service', title: s.name, detail: s.detail, monogram: s.monogram, tint: s.tint,
      }, draft.services.includes(s.id))).join(''), {header: cat.name});
    }
    if (!query.trim()) {
      html += section('', {footer: `Нет нужного сервиса? Введите в поиске адрес сайта, например ` +
                               `${SAMPLE_DOMAIN}, или IP-адрес.`});
    } else if (!shown) {
      html += section('', {
        footer: `Ничего не нашлось. Введите адрес сайта, например ${SAMPLE_DOMAIN}, или IP-адрес.`,
        cls: 'nothing',
      });
    }
    replaceKeepingScroll(body, html);
  }

  function addSite() {
    draft.sites.push(newSite);
    newSite = '';
    query = '';
    input.value = '';
    render();
  }

  return {
    listStyle: true,
    async mount(el) {
      el.innerHTML = navbar('Добавить') +
          `<div class="search-bar"><label class="search">${svg(icons.search)}` +
          '<input id="q" type="text" autofocus spellcheck="false" autocomplete="off" ' +
          'autocapitalize="off" placeholder="Сервис, сайт или IP-адрес" aria-label="Поиск">' +
          '</label></div><div class="scroll" id="body"></div>';
      input = el.querySelector('#q');
      body = el.querySelector('#body');
      if (!catalog) catalog = await backend.Catalog();
      input.addEventListener('input', async () => {
        query = input.value;
        const asked = query;
        const entry = asked.trim() === '' ? '' : await backend.NormalizeEntry(asked);
        if (query !== asked) return;
        newSite = entry && !draft.sites.includes(entry) ? entry : '';
        render();
      });
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && newSite) addSite();
      });
      body.addEventListener('click', (e) => {
        const t = e.target.closest('#site, [data-toggle]');
        if (!t) return;
        if (t.id === 'site') {
          if (newSite) addSite();
          return;
        }
        const key = t.getAttribute('data-toggle');
        if (key === 'ru') {
          draft.russian = !draft.russian;
        } else {
          const id = key.slice('service:'.length);
          const at = draft.services.indexOf(id);
          if (at >= 0) draft.services.splice(at, 1);
          else draft.services.push(id);
        }
        render();
      });
      render();
    },
    leave() {
      backend.SetExclusions(draft.russian, draft.services, draft.sites);
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Demo backend: lets the page be viewed and tried in an ordinary browser.

function demoBackend() {
  const listeners = [];
  const labels = {
    disconnected: 'Отключено',
    connecting: 'Подключение…',
    connected: 'Подключено',
    disconnecting: 'Отключение…',
  };
  const services = [
    {id: 'steam', name: 'Steam', detail: 'Магазин, загрузки игр, друзья и чат', monogram: 'S',
     tint: '#1b2838', category: 'games', search: []},
    {id: 'dota2', name: 'Dota 2', detail: 'Игра и серверы матчей', monogram: 'D2', tint: '#a3271b',
     category: 'games', search: []},
    {id: 'twitch', name: 'Twitch', detail: 'Трансляции и чат', monogram: 'T', tint: '#9146ff',
     category: 'video', search: []},
    {id: 'ufcfightpass', name: 'UFC Fight Pass', detail: 'Трансляции и архив боёв',
     monogram: 'UFC', tint: '#c8102e', category: 'video', search: []},
  ];
  const sampleNodes = () => [
    {id: 'demo-1', title: 'Россия → Германия', country: 'DE', entry: 'RU', unsupported: false,
     selected: false, subtitle: 'Shadowsocks · 8388', latency: ''},
    {id: 'demo-2', title: 'Россия → Германия', country: 'DE', entry: 'RU', unsupported: false,
     selected: false, subtitle: 'Trojan · 443', latency: ''},
    {id: 'demo-3', title: 'Германия', country: 'DE', entry: '', unsupported: false,
     selected: false},
  ];
  let selectedId = 'demo-1';
  const s = {
    status: 'disconnected',
    statusText: 'Отключено',
    busy: false,
    error: '',
    hasSubscription: true,
    nodes: sampleNodes(),
    selected: null,
    autoAvailable: true,
    autoActive: false,
    canConnect: true,
    planWarning: '',
    plan: {
      title: 'Борванек VPN',
      traffic: '12,4 ГБ из 2 ТБ',
      expiryLabel: 'Действует до',
      expiryDate: '15 октября 2027 г.',
      updated: '17 окт. 2026 г., 21:30',
      support: DEMO_SUPPORT_URL,
    },
    footer: ['Обновлено 17 окт. 2026 г., 21:30', '12,4 ГБ из 2 ТБ',
             'Действует до 15 октября 2027 г.'],
    upcoming: [{code: 'NL', name: 'Нидерланды'}, {code: 'FI', name: 'Финляндия'},
               {code: 'US', name: 'США'}, {code: 'GB', name: 'Великобритания'}],
    options: {
      splitTunnelEnabled: true,
      russianSitesDirect: true,
      excludedServices: ['steam'],
      directDomains: [SAMPLE_DOMAIN],
      proxyDomains: [],
      blockAds: false,
    },
    exclusions: [],
    version: '1.0 (демо)',
  };
  const copy = () => JSON.parse(JSON.stringify(s));

  function emit() {
    const o = s.options;
    s.exclusions = [];
    if (o.russianSitesDirect) s.exclusions.push({id: 'ru', kind: 'russian', ...RUSSIAN_ITEM,
                                                 monogram: '', tint: ''});
    for (const id of o.excludedServices) {
      const svc = services.find((x) => x.id === id);
      if (svc) {
        s.exclusions.push({id: 'service:' + id, kind: 'service', title: svc.name,
                           detail: svc.detail, monogram: svc.monogram, tint: svc.tint});
      }
    }
    for (const entry of o.directDomains) {
      s.exclusions.push({id: 'site:' + entry, kind: 'site', title: entry,
                         detail: /^\d/.test(entry) ? 'IP-адреса' : 'Сайт и его поддомены',
                         monogram: '', tint: ''});
    }
    if (!s.nodes.some((n) => n.id === selectedId)) selectedId = s.nodes.length ? s.nodes[0].id : '';
    s.autoAvailable = s.nodes.length >= 2;
    if (!s.autoAvailable) s.autoActive = false;
    s.canConnect = s.nodes.length > 0;
    for (const n of s.nodes) n.selected = !s.autoActive && n.id === selectedId;
    const sel = s.nodes.find((n) => n.id === selectedId);
    s.selected = sel ? {...sel} : null;
    const active = s.status === 'connected' || s.status === 'connecting';
    s.statusText = s.busy && !active ? labels.connecting : labels[s.status];
    for (const fn of listeners) fn(copy());
  }

  function setStatus(status) {
    s.status = status;
    emit();
  }

  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  return {
    listeners,
    async State() {
      emit();
      return copy();
    },
    async Toggle() {
      if (s.status === 'connected') {
        setStatus('disconnecting');
        setTimeout(() => setStatus('disconnected'), 500);
      } else {
        setStatus('connecting');
        setTimeout(() => {
          s.liveText = '0:00 · ↓ 0 кБ/с · ↑ 0 кБ/с';
          setStatus('connected');
        }, 1200);
      }
    },
    async Import(text) {
      s.busy = true;
      s.error = '';
      emit();
      await later(900);
      s.busy = false;
      if (String(text).startsWith('bad')) {
        s.error = 'Такой ключ не найден. Скопируйте его ещё раз в боте: «🔑 Моя подписка».';
        emit();
        return s.error;
      }
      s.hasSubscription = true;
      if (s.nodes.length === 0) s.nodes = sampleNodes();
      emit();
      return '';
    },
    async Refresh() {
      s.busy = true;
      emit();
      await later(800);
      s.busy = false;
      emit();
      return '';
    },
    async RefreshIfStale() {},
    async OpenLogs() {},
    async IsValidInput(text) {
      const t = String(text);
      if (/^[A-Za-z0-9_-]{16,64}$/.test(t)) return true;
      return /^https?:\/\/[^/?#\s]+/i.test(t);
    },
    async NormalizeEntry(text) {
      let t = String(text).trim().toLowerCase();
      t = t.replace(/^[a-z][a-z0-9+.-]*:\/\//, '');
      t = t.split(/[/?#]/)[0];
      t = t.replace(/^www\./, '');
      if (/^\d+\.\d+\.\d+\.\d+$/.test(t) || /^[a-z0-9-]+(\.[a-z0-9-]+)+$/.test(t)) return t;
      return '';
    },
    async Select(id) {
      selectedId = id;
      s.autoActive = false;
      emit();
    },
    async SelectAuto() {
      s.autoActive = true;
      emit();
    },
    async RemoveNode(id) {
      s.nodes = s.nodes.filter((n) => n.id !== id);
      emit();
    },
    async SetBlockAds(on) {
      s.options.blockAds = Boolean(on);
      emit();
    },
    async SetSplitTunnel(on) {
      s.options.splitTunnelEnabled = Boolean(on);
      emit();
    },
    async SetProxyDomains(text) {
      s.options.proxyDomains = String(text).split(/\r?\n/).map((x) => x.trim()).filter(Boolean);
      emit();
    },
    async SetExclusions(russian, ids, sites) {
      s.options.russianSitesDirect = Boolean(russian);
      s.options.excludedServices = [...ids];
      s.options.directDomains = [...sites];
      emit();
    },
    async RemoveExclusion(id) {
      const o = s.options;
      if (id === 'ru') o.russianSitesDirect = false;
      else if (id.startsWith('service:')) {
        o.excludedServices = o.excludedServices.filter((x) => 'service:' + x !== id);
      } else if (id.startsWith('site:')) {
        o.directDomains = o.directDomains.filter((x) => 'site:' + x !== id);
      }
      emit();
    },
    async DismissError() {
      s.error = '';
      emit();
    },
    async Catalog() {
      return {
        categories: [{code: 'games', name: 'Игры'}, {code: 'video', name: 'Видео и стримы'},
                     {code: 'other', name: 'Сервисы'}],
        services: JSON.parse(JSON.stringify(services)),
        russianAliases: ['россия', 'рф', 'госуслуги'],
      };
    },
    async OpenURL(url) {
      window.open(url, '_blank', 'noopener');
    },
    async Quit() {},
    async SetVisible() {},
    async MeasureLatency() {
      const times = ['48 мс', '112 мс', '—'];
      s.nodes.forEach((n, i) => (n.latency = times[i % times.length]));
      s.autoNow = s.nodes.length ? 'Сейчас: ' + s.nodes[0].title : '';
      emit();
    },
    async Diagnostics() {
      return `Борванек ${s.version}\nСостояние: ${s.statusText}\nОшибка: ${s.error || 'нет'}\n`;
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Start

onState(apply);
window.addEventListener('focus', () => backend.RefreshIfStale());
document.addEventListener('visibilitychange', reportVisibility);
reportVisibility();
backend.State().then((answer) => {
  view = answer;
  push(home);
  apply(answer);
});
