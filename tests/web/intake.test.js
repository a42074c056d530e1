'use strict';
// Taking in snapshots: patches from the shell rebuild exactly the value of the whole text, keep
// what they leave out as it was, and never change the value the page holds; normalising leaves
// the pushed value as it came (it is the base of the next patch).
const test = require('node:test');
const assert = require('node:assert/strict');
const { M, fixture } = require('./helpers.js');

test('a patch makes the value of the new text and keeps the rest as it was', () => {
  const base = () => ({
    page: 'nodes', pad: 'x', toast: { id: 't1', message: 'hi' },
    nodes: [{ id: 'a', latencyMs: 40, tags: ['p'] }, { id: 'b', latencyMs: 50 }, { id: 'c', latencyMs: 60 }],
  });
  const cases = [
    ['nothing', { o: {} }, base()],
    ['a member', { o: { page: { v: 'settings' } } }, Object.assign(base(), { page: 'settings' })],
    ['a member of a member', { o: { toast: { o: { message: { v: 'bye' } } } } },
      Object.assign(base(), { toast: { id: 't1', message: 'bye' } })],
    ['a field of two rows', { o: { nodes: { n: 3, a: [0, { o: { latencyMs: { v: 41 } } }, 2, { o: { latencyMs: { v: 61 } } }] } } },
      Object.assign(base(), { nodes: [{ id: 'a', latencyMs: 41, tags: ['p'] }, { id: 'b', latencyMs: 50 }, { id: 'c', latencyMs: 61 }] })],
    ['rows added', { o: { nodes: { n: 4, a: [3, { v: { id: 'd' } }] } } },
      Object.assign(base(), { nodes: base().nodes.concat([{ id: 'd' }]) })],
    ['rows removed', { o: { nodes: { n: 1, a: [] } } }, Object.assign(base(), { nodes: [base().nodes[0]] })],
    ['a value of another kind', { o: { toast: { v: null } } }, Object.assign(base(), { toast: null })],
  ];
  for (const [name, patch, expected] of cases) {
    const before = base();
    const copy = JSON.parse(JSON.stringify(before));
    const after = M.applyPatch(before, JSON.parse(JSON.stringify(patch)));
    assert.deepEqual(after, expected, name);
    assert.deepEqual(Object.keys(after), Object.keys(expected), name + ': key order');
    assert.deepEqual(before, copy, name + ': the base is unchanged');
    if (!patch.o.nodes) assert.equal(after.nodes, before.nodes, name + ': untouched rows are the same array');
    else if (after.nodes.length > 1 && patch.o.nodes.a.indexOf(1) < 0) assert.equal(after.nodes[1], before.nodes[1], name + ': an untouched row is the same object');
  }
});

test('a "__proto__" key stays a key, as JSON.parse makes it', () => {
  const before = JSON.parse('{"m":{"__proto__":{"a":1},"b":2}}');
  const after = M.applyPatch(before, JSON.parse('{"o":{"m":{"o":{"b":{"v":3}}}}}'));
  assert.deepEqual(after, JSON.parse('{"m":{"__proto__":{"a":1},"b":3}}'));
  assert.equal(Object.getPrototypeOf(after.m), Object.prototype);
  const added = M.applyPatch(JSON.parse('{"__proto__":1}'), JSON.parse('{"o":{"__proto__":{"v":{"x":1}}}}'));
  assert.equal(Object.getPrototypeOf(added), Object.prototype);
  assert.deepEqual(Object.keys(added), ['__proto__']);
});

test('a patch that does not fit the value it is for is refused', () => {
  const cases = [
    ['not a patch', null, {}],
    ['no known form', { x: 1 }, {}],
    ['an object patch for an array', { o: { a: { o: {} } } }, { a: [] }],
    ['an array patch for an object', { o: { a: { n: 0, a: [] } } }, { a: {} }],
    ['an array with a gap', { o: { a: { n: 3, a: [] } } }, { a: [1] }],
    ['an element past the end', { o: { a: { n: 1, a: [4, { v: 1 }] } } }, { a: [1] }],
  ];
  for (const [name, patch, base] of cases) assert.throws(() => M.applyPatch(base, patch), TypeError, name);
});

test('normalising leaves the pushed value as it came', () => {
  const raw = fixture('signed-in-connected-50');
  raw.ticker = { items: [{ text: 'a' }, 7, null], settings: null };
  raw.auth = { registrationEmail: 'not an object' };
  const copy = JSON.parse(JSON.stringify(raw));
  const s = M.normalizeSnapshot(raw);
  assert.deepEqual(raw, copy);
  assert.deepEqual(s.ticker.items, [{ text: 'a' }]);
  assert.deepEqual(s.auth.registrationEmail, {});
  // Normalising the same pushed value again gives the same.
  assert.deepEqual(M.normalizeSnapshot(raw), s);
});
