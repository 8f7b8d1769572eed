'use strict';
// The real program (build/src/program/borvanek) under Xvfb: it starts hidden and shows its
// window sized to the screen, registers its URL scheme, hands a second start's deep link to
// the running instance (the second process ends with 0) and ends cleanly on SIGTERM.
// Screenshots go to e2e/out/program-*.png. As root the program runs in a network namespace of
// its own with nothing but loopback, so the deep link's key fetch cannot leave the machine.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {spawn, spawnSync} = require('node:child_process');
const {describe, it, before, after} = require('node:test');
const {BUILD, OUT, has, isRoot, ensureOut} = require('./common');

const PROGRAM = path.join(BUILD, 'src/program/borvanek');
const SCREEN = {width: 1280, height: 768};  // the window gets 768 - 110 = 658 pixels

function missing() {
  for (const tool of ['Xvfb', 'xwininfo', 'import', 'compare']) {
    if (!has(tool)) return `${tool} is missing (scripts/setup installs it)`;
  }
  return '';
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function eventually(check, what, ms = 90000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`still waiting for ${what}`);
    await sleep(250);
  }
}

describe('the program under Xvfb', {timeout: 600000}, () => {
  const why = missing();
  let tmp, display, xvfb, env, program, netns = '';

  const x = (cmd, args) => spawnSync(cmd, ['-display', display, ...args], {encoding: 'utf8'});
  // Top-level windows titled "Борванек": "WIDTHxHEIGHT+X+Y" each.
  const windows = () => {
    const tree = spawnSync('xwininfo', ['-display', display, '-root', '-tree'], {encoding: 'utf8'});
    return [...tree.stdout.matchAll(/"Борванек": \("borvanek" "Borvanek"\)\s+(\d+x\d+)\+/g)]
        .map((m) => m[1]);
  };
  const viewable = () => /Map State: IsViewable/.test(
      spawnSync('xwininfo', ['-display', display, '-name', 'Борванек'], {encoding: 'utf8'}).stdout);
  const shot = (name) => {
    const file = path.join(OUT, `program-${name}.png`);
    const r = x('import', ['-window', 'root', file]);
    assert.equal(r.status, 0, r.stderr);
    return file;
  };
  const run = (args, opts = {}) => {
    const argv = netns ? ['ip', 'netns', 'exec', netns, PROGRAM, ...args] : [PROGRAM, ...args];
    return spawn(argv[0], argv.slice(1), {env, stdio: ['ignore', 'inherit', 'inherit'], ...opts});
  };

  before(async () => {
    if (why) return;
    if (!fs.existsSync(PROGRAM)) throw new Error(`${PROGRAM} is missing: build first`);
    ensureOut();
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'borvanek-program-'));
    for (let n = 90 + (process.pid % 50); !xvfb; n++) {
      if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
      display = `:${n}`;
      xvfb = spawn('Xvfb', [display, '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`,
                            '-nolisten', 'tcp'], {stdio: 'ignore'});
    }
    await eventually(() => fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`), 'Xvfb');
    if (isRoot() && spawnSync('ip', ['netns', 'list'], {stdio: 'ignore'}).status === 0) {
      netns = `bvx${process.pid}`;
      assert.equal(spawnSync('ip', ['netns', 'add', netns]).status, 0);
      spawnSync('ip', ['-n', netns, 'link', 'set', 'lo', 'up']);
    }
    const runtime = path.join(tmp, 'run');
    fs.mkdirSync(runtime, {mode: 0o700});
    env = {
      PATH: process.env.PATH,
      DISPLAY: display,
      HOME: path.join(tmp, 'home'),
      XDG_CONFIG_HOME: path.join(tmp, 'config'),
      XDG_DATA_HOME: path.join(tmp, 'data'),
      XDG_RUNTIME_DIR: runtime,
      NO_AT_BRIDGE: '1',
    };
  });

  after(() => {
    if (program && program.exitCode === null) program.kill('SIGKILL');
    if (xvfb) xvfb.kill();
    if (netns) spawnSync('ip', ['netns', 'del', netns]);
    if (tmp) fs.rmSync(tmp, {recursive: true, force: true});
  });

  it('starts and shows its window sized to the screen', {skip: why || false}, async () => {
    program = run([]);
    await eventually(() => windows().length === 1 && viewable(), 'the window');
    assert.deepEqual(windows(), ['393x658']);
    await sleep(1500);  // the page's first paint
    shot('start');
  });

  it('registers the borvanek:// scheme with its own path', {skip: why || false}, () => {
    const entry = fs.readFileSync(path.join(tmp, 'data/applications/borvanek.desktop'), 'utf8');
    assert.match(entry, /^MimeType=x-scheme-handler\/borvanek;$/m);
    assert.ok(entry.includes(`\nExec="${PROGRAM}" %u\n`), entry);
    const mimeapps = fs.readFileSync(path.join(tmp, 'config/mimeapps.list'), 'utf8');
    assert.match(mimeapps, /^x-scheme-handler\/borvanek=borvanek\.desktop$/m);
  });

  it('hands a second start to the running one, which acts on the link', {skip: why || false},
     async () => {
       const before = shot('before-link');
       // In the namespace the key goes to the built-in key servers and fails at once, so the
       // running instance shows an error; outside it, a 15-character key is ignored.
       const link = netns ? 'BORVANEK://import?key=e2eDeepLinkKey0123456789'
                          : 'borvanek://import?key=tooShortKey0123';
       const second = run([link]);
       const code = await new Promise((resolve) => second.once('exit', resolve));
       assert.equal(code, 0);
       assert.deepEqual(windows(), ['393x658'], 'no second window');
       assert.equal(program.exitCode, null, 'the first instance runs on');
       if (!netns) return;
       // The import runs (a spinner), fails, and the alert comes up over the page: wait until
       // the screen differs from before and has stopped changing.
       const differ = (a, b) => Number.parseFloat(spawnSync(
           'compare', ['-metric', 'AE', a, b, 'null:'], {encoding: 'utf8'}).stderr);
       let last = '';
       const after = await eventually(() => {
         const file = shot(`after-link-${Date.now()}`);
         const settled = last && differ(before, file) > 1000 && differ(last, file) < 50;
         last = file;
         return settled ? file : '';
       }, 'the error alert');
       fs.renameSync(after, path.join(OUT, 'program-after-link.png'));
       for (const f of fs.readdirSync(OUT)) {
         if (f.startsWith('program-after-link-')) fs.rmSync(path.join(OUT, f));
       }
       assert.ok(after);
     });

  it('ends with 0 when asked to terminate', {skip: why || false}, async () => {
    const code = new Promise((resolve) => program.once('exit', resolve));
    program.kill('SIGTERM');
    assert.equal(await code, 0);
  });
});
