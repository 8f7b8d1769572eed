'use strict';
// Shared pieces of the end-to-end tests: where the build is, playwright-core from the page's
// test folder, and a way to wait for a child process's output lines.

const fs = require('node:fs');
const path = require('node:path');
const {spawnSync} = require('node:child_process');

const ROOT = path.resolve(__dirname, '..');
const BUILD = path.resolve(ROOT, process.env.BORVANEK_BUILD_DIR || 'build');
const OUT = process.env.BORVANEK_E2E_OUT || path.join(__dirname, 'out');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

function playwright() {
  return require(path.join(ROOT, 'frontend/tests/node_modules/playwright-core'));
}

function has(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`], {stdio: 'ignore'}).status === 0;
}

const isRoot = () => typeof process.getuid === 'function' && process.getuid() === 0;

// Collects a stream's lines and lets a test wait for one.
class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      rest += chunk;
      let at;
      while ((at = rest.indexOf('\n')) >= 0) {
        this.lines.push(rest.slice(0, at));
        rest = rest.slice(at + 1);
      }
      this.check();
    });
  }
  check() {
    this.waiters = this.waiters.filter((w) => {
      if (!w.pred(this.lines)) return true;
      w.resolve(this.lines);
      return false;
    });
  }
  // Resolves once pred(lines) holds; a deadline turns a hang into a failure.
  until(pred, what, ms = 90000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`still waiting for ${what}: ` +
                                                      JSON.stringify(this.lines))), ms);
      this.waiters.push({pred, resolve: (v) => { clearTimeout(timer); resolve(v); }});
      this.check();
    });
  }
  count(line) {
    return this.lines.filter((l) => l === line).length;
  }
}

function ensureOut() {
  fs.mkdirSync(OUT, {recursive: true});
}

module.exports = {ROOT, BUILD, OUT, CHROMIUM, playwright, has, isRoot, Lines, ensureOut};
