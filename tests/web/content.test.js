'use strict';
// The page's files: only its own scripts, no inline code, nothing from the network.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { WEB } = require('./helpers.js');

const files = fs.readdirSync(WEB).filter((f) => /\.(html|js|css)$/.test(f));
const read = (f) => fs.readFileSync(path.join(WEB, f), 'utf8');
// Comments are not content the page loads; strip them before looking for URLs.
function code(f, text) {
  if (f.endsWith('.html')) return text.replace(/<!--[\s\S]*?-->/g, '');
  return text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"\\])\/\/[^\n]*/g, '$1');
}

test('the page ships its scripts and styles beside it', () => {
  for (const f of ['tesk-app.html', 'app.css', 'app.js', 'view.js', 'model.js', 'vdom.js', 'i18n.js']) assert.ok(files.includes(f), f);
  const html = read('tesk-app.html');
  const srcs = [...html.matchAll(/<script\b([^>]*)>/g)].map((m) => m[1]);
  assert.ok(srcs.length >= 5);
  for (const attrs of srcs) {
    const src = /src="([^"]+)"/.exec(attrs);
    assert.ok(src, 'every script has a src');
    assert.ok(files.includes(src[1]), src[1] + ' is a file of the folder');
  }
});

test('no inline scripts, handlers, eval or network addresses', () => {
  for (const f of files) {
    const text = read(f);
    // The SVG namespace is a name in the form of an address; nothing is fetched from it.
    const c = code(f, text).split("'http://www.w3.org/2000/svg'").join("''");
    assert.doesNotMatch(c, /\bhttps?:/i, f + ': no http(s) address');
    assert.doesNotMatch(c, /(["'(=]\s*)\/\/[\w.-]/, f + ': no protocol-relative address');
    assert.doesNotMatch(c, /\b(ws|wss|ftp):/i, f);
    assert.doesNotMatch(c, /\beval\s*\(|new\s+Function\s*\(|setTimeout\(\s*['"]|innerHTML|outerHTML|insertAdjacentHTML|document\.write/, f + ': no code from text');
    assert.doesNotMatch(c, /@import|url\(\s*['"]?(?!data:)[a-z]+:/i, f + ': styles load nothing from elsewhere');
    if (f.endsWith('.html')) {
      assert.doesNotMatch(text, /<script\b[^>]*>(?!<\/script>)/, 'no inline script body');
      assert.doesNotMatch(text, /\son[a-z]+\s*=/i, 'no inline handler');
      assert.doesNotMatch(text, /\sstyle\s*=/i, 'no inline style');
      assert.doesNotMatch(text, /<(iframe|frame|object|embed|base)\b/i, 'no frames, plugins or base');
      assert.doesNotMatch(text, /javascript:/i);
    } else {
      assert.doesNotMatch(c, /['"]on[a-z]+['"]\s*:/, f + ': no handler attributes in drawn elements');
      assert.doesNotMatch(c, /setAttribute\(\s*['"]on/i, f);
    }
  }
});

test('the content security policy allows only the page folder', () => {
  const html = read('tesk-app.html');
  const m = /<meta http-equiv="Content-Security-Policy" content="([^"]+)">/.exec(html);
  assert.ok(m, 'policy present');
  const policy = Object.fromEntries(m[1].split(';').map((d) => d.trim()).filter(Boolean).map((d) => { const p = d.split(/\s+/); return [p[0], p.slice(1)]; }));
  assert.deepEqual(policy['default-src'], ["'self'"]);
  assert.deepEqual(policy['img-src'], ["'self'", 'data:']);
  assert.deepEqual(policy['frame-src'], ["'none'"]);
  assert.deepEqual(policy['object-src'], ["'none'"]);
  assert.deepEqual(policy['base-uri'], ["'none'"]);
  assert.deepEqual(policy['form-action'], ["'none'"]);
  for (const [k, v] of Object.entries(policy)) {
    assert.ok(v.every((x) => x === "'self'" || x === "'none'" || (k === 'img-src' && x === 'data:')), k + ' ' + v.join(' '));
  }
  assert.ok(html.indexOf('Content-Security-Policy') < html.indexOf('<script'), 'the policy comes before any script');
});
