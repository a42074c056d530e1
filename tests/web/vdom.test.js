'use strict';
// Redraws keep what the user is doing: the same elements, typed text, focus and order by key.
const test = require('node:test');
const assert = require('node:assert/strict');
const { D, V, M, snapshot, baseUi } = require('./helpers.js');
const h = V.h;

// Just enough of a document for the patcher.
class Node_ {
  constructor(doc, type) { this.ownerDocument = doc; this.nodeType = type; this.childNodes = []; this.parentNode = null; }
  insertBefore(n, ref) {
    if (n.parentNode) n.parentNode.removeChild(n);
    const i = ref ? this.childNodes.indexOf(ref) : -1;
    if (i < 0) this.childNodes.push(n); else this.childNodes.splice(i, 0, n);
    n.parentNode = this;
    return n;
  }
  appendChild(n) { return this.insertBefore(n, null); }
  removeChild(n) { const i = this.childNodes.indexOf(n); if (i >= 0) this.childNodes.splice(i, 1); n.parentNode = null; return n; }
}
class Element_ extends Node_ {
  constructor(doc, tag) {
    super(doc, 1); this.tagName = tag.toUpperCase(); this.attrs = {}; this.className = ''; this.value = ''; this.checked = false;
    this.disabled = false; this.readOnly = false; this.required = false; this.hidden = false;
    const props = {};
    this.style = { cssText: '', setProperty(k, v) { props[k] = v; }, props };
  }
  setAttribute(k, v) { this.attrs[k] = String(v); }
  getAttribute(k) { return k in this.attrs ? this.attrs[k] : null; }
  removeAttribute(k) { delete this.attrs[k]; }
}
class Text_ extends Node_ { constructor(doc, text) { super(doc, 3); this.nodeValue = text; } }
const SVG_NS = 'http://www.w3.org/2000/svg';
// As in a browser, an SVG element's className cannot be assigned (it throws in strict code).
class SvgElement_ extends Element_ {
  constructor(doc, tag) { super(doc, tag); this.namespaceURI = SVG_NS; this.tagName = tag; }
  get className() { return { baseVal: this.attrs.class || '' }; }
  set className(v) { if (this.ready) throw new TypeError('className is read-only on SVG elements'); }
}
function makeDoc() {
  const doc = { activeElement: null };
  doc.createElement = (t) => new Element_(doc, t);
  doc.createElementNS = (ns, t) => { const e = ns === SVG_NS ? new SvgElement_(doc, t) : new Element_(doc, t); e.ready = true; return e; };
  doc.createTextNode = (t) => new Text_(doc, t);
  return doc;
}

test('inputs survive redraws with their typed text, focus and dirty state', () => {
  const doc = makeDoc();
  const root = doc.createElement('div');
  const tree = (v, extra) => [h('div', { class: 'form' }, extra ? h('p', { key: 'note' }, 'note') : null,
    h('input', { id: 'login-email', key: 'login-email', value: v }), h('button', { 'data-act': 'login' }, 'Sign in'))];
  D.patch(root, tree('a@b.c'));
  const input = root.childNodes[0].childNodes[0];
  assert.equal(input.value, 'a@b.c');
  input.value = 'typed@x.y';
  input.__dirty = true;
  D.patch(root, tree('a@b.c', true));
  const again = root.childNodes[0].childNodes.find((n) => n.tagName === 'INPUT');
  assert.equal(again, input, 'same element');
  assert.equal(again.value, 'typed@x.y', 'half-typed text kept');
  input.__dirty = false;
  doc.activeElement = input;
  D.patch(root, tree('other@x.y'));
  assert.equal(input.value, 'typed@x.y', 'a focused field is not overwritten');
  doc.activeElement = null;
  D.patch(root, tree('other@x.y'));
  assert.equal(input.value, 'other@x.y', 'an untouched field follows the snapshot');
});

test('keyed rows are reused and reordered, removed rows go away', () => {
  const doc = makeDoc();
  const root = doc.createElement('div');
  const rows = (ids) => ids.map((id) => h('div', { key: id, class: 'row' }, id));
  D.patch(root, rows(['a', 'b', 'c']));
  const [a, b, c] = root.childNodes;
  D.patch(root, rows(['c', 'a', 'd']));
  assert.deepEqual(root.childNodes.map((n) => n.childNodes[0].nodeValue), ['c', 'a', 'd']);
  assert.equal(root.childNodes[0], c);
  assert.equal(root.childNodes[1], a);
  assert.ok(!root.childNodes.includes(b));
});

test('attributes, booleans and styles follow the description', () => {
  const doc = makeDoc();
  const root = doc.createElement('div');
  D.patch(root, [h('button', { 'data-act': 'toggle', disabled: true, title: 'why', style: 'height:10px' }, 'x')]);
  const b = root.childNodes[0];
  assert.equal(b.disabled, true);
  assert.equal(b.attrs.title, 'why');
  assert.equal(b.style.props.height, '10px');
  assert.equal(b.attrs.style, undefined, 'styles go through the style object, which the page policy allows');
  D.patch(root, [h('button', { 'data-act': 'toggle', disabled: false }, 'x')]);
  assert.equal(b.disabled, false);
  assert.equal(b.attrs.title, undefined);
});

test('a whole page redraw of 2,000 nodes reuses the node list element', () => {
  const doc = makeDoc();
  const root = doc.createElement('section');
  const s = snapshot('nodes-2000');
  D.patch(root, V.renderPage('nodes', s, baseUi({ page: 'nodes' }), 'en'));
  const list = root.childNodes.find((n) => n.attrs.id === 'node-list');
  const firstRow = list.childNodes[1];
  const s2 = M.normalizeSnapshot(Object.assign({}, s, { nodes: s.nodes.map((n) => Object.assign({}, n, { latencyMs: n.latencyMs + 1 })) }));
  D.patch(root, V.renderPage('nodes', s2, baseUi({ page: 'nodes' }), 'en'));
  assert.equal(root.childNodes.find((n) => n.attrs.id === 'node-list'), list);
  assert.equal(list.childNodes[1], firstRow, 'rows are updated in place');
});

test('icons are made as SVG, their parts in the SVG namespace, and redraw in place', () => {
  const doc = makeDoc();
  const root = doc.createElement('div');
  const s = snapshot('signed-in-connected-50');
  const logs = () => V.renderPage('logs', s, baseUi({ page: 'logs' }), 'en');
  const icons = () => {
    const found = [];
    (function walk(n) { if (n.namespaceURI === SVG_NS && n.tagName === 'svg') found.push(n); (n.childNodes || []).forEach(walk); })(root);
    return found;
  };
  D.patch(root, logs());
  const first = icons()[0];
  assert.ok(first, 'the log lines have copy icons');
  assert.equal(first.attrs.class, 'icon');
  assert.equal(first.attrs['aria-hidden'], 'true');
  assert.ok(first.childNodes.length > 0 && first.childNodes.every((c) => c.namespaceURI === SVG_NS), 'the drawing is SVG too');
  D.patch(root, logs());
  assert.equal(icons()[0], first);
});

test('each device keeps its own sign-out control on its own row across redraws', () => {
  const doc = makeDoc();
  const root = doc.createElement('section');
  const base = snapshot('signed-in-connected-50');
  const withDevices = (items) => M.normalizeSnapshot(Object.assign({}, base, { sessions: { items } }));
  const device = (id, name, current) => ({ id: id, device_id: 'd' + id, device_name: name, is_current: !!current });
  const all = [device(1, 'This laptop', true), device(2, 'Phone'), device(3, 'Tablet'), device(4, 'TV')];
  const textOf = (n) => (n.nodeType === 3 ? n.nodeValue : n.childNodes.map(textOf).join(''));
  const rowsOf = () => {
    const rows = [];
    (function walk(n) {
      if (n.className === 'list-row' && n.childNodes.some((c) => c.className === 'grow')) rows.push(n);
      (n.childNodes || []).forEach(walk);
    })(root);
    return rows.map((r) => [textOf(r.childNodes[0]).split('This device')[0],
      r.childNodes.filter((c) => c.tagName === 'BUTTON').map((b) => b.attrs['data-device-id'])]);
  };
  for (const items of [all, [all[0], all[2], all[3]], [all[3], all[1], all[0]], all]) {
    D.patch(root, V.renderPage('account', withDevices(items), baseUi({ page: 'account' }), 'en'));
    const expected = items.map((d) => [d.device_name, d.is_current ? [] : [d.device_id]]);
    assert.deepEqual(rowsOf().filter((r) => items.some((d) => d.device_name === r[0])), expected);
  }
});
