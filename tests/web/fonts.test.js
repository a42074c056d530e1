'use strict';
// Every symbol the page writes as text has a glyph in a font that scripts/setup installs, so a
// fresh Debian desktop never draws it as an empty box. Letters and the CJK punctuation of the
// Chinese texts come with the fonts of the user's own language and are left out.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { WEB } = require('./helpers.js');

function run(program, args) {
  try { return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }); } catch (e) { return null; }
}

// The packages scripts/setup installs: the words of its `packages=(...)` and `packages+=(...)` lists.
function setupPackages() {
  const text = fs.readFileSync(path.join(WEB, '../../scripts/setup'), 'utf8');
  const names = new Set();
  for (const m of text.matchAll(/packages\+?=\(([^)]*)\)/g)) {
    for (const word of m[1].split(/\s+/)) if (/^[a-z0-9][a-z0-9.+-]+$/.test(word)) names.add(word);
  }
  return names;
}

function pageSymbols() {
  const found = new Map();
  for (const name of fs.readdirSync(WEB)) {
    if (!/\.(js|html|css)$/.test(name)) continue;
    for (const ch of fs.readFileSync(path.join(WEB, name), 'utf8')) {
      const cp = ch.codePointAt(0);
      if (cp < 0x80 || !/[\p{S}\p{P}]/u.test(ch)) continue;
      if ((cp >= 0x3000 && cp <= 0x303f) || (cp >= 0xff00 && cp <= 0xffef)) continue;
      if (!found.has(cp)) found.set(cp, name);
    }
  }
  return found;
}

test('every symbol of the page is covered by a font scripts/setup installs', (t) => {
  // scripts/setup installs both: under CI a missing one fails the test, elsewhere it skips it.
  if (run('fc-list', ['--version']) === null || run('dpkg-query', ['--version']) === null) {
    const why = 'fc-list (fontconfig) or dpkg-query (dpkg) is not installed (scripts/setup installs them)';
    if (process.env.CI === 'true') assert.fail(why);
    t.skip(why);
    return;
  }
  const packages = setupPackages();
  assert.ok(packages.has('cmake'), 'the package lists of scripts/setup are read');
  const owners = new Map();  // font file -> package
  function ownerOf(file) {
    if (!owners.has(file)) {
      const out = run('dpkg-query', ['-S', file]);
      owners.set(file, out ? out.split(':')[0].trim() : '');
    }
    return owners.get(file);
  }
  const missing = [];
  for (const [cp, file] of pageSymbols()) {
    const hex = cp.toString(16);
    const fonts = (run('fc-list', ['--format=%{file}\\n', ':charset=' + hex]) || '').split('\n').filter(Boolean);
    const from = fonts.map(ownerOf).filter((p) => packages.has(p));
    if (!from.length) missing.push('U+' + hex.toUpperCase().padStart(4, '0') + ' ' + String.fromCodePoint(cp) + ' (' + file + ')');
  }
  assert.deepEqual(missing, [], 'symbols without a glyph in an installed font');
});
