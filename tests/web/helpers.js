'use strict';
const path = require('path');
const fs = require('fs');

const WEB = path.resolve(__dirname, '../../resources/web');
const I18n = require(path.join(WEB, 'i18n.js'));
const M = require(path.join(WEB, 'model.js'));
const V = require(path.join(WEB, 'view.js'));
const D = require(path.join(WEB, 'vdom.js'));

function fixture(name) {
  return JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', name + '.json'), 'utf8'));
}
function snapshot(name, patch) {
  const raw = fixture(name);
  Object.assign(raw, patch || {});
  return M.normalizeSnapshot(raw);
}

function baseUi(extra) {
  return Object.assign({
    page: 'dashboard', theme: 'system', nodeUi: { search: '', filter: 'all', sort: 'default', group: '', continent: '' },
    nodeScrollTop: 0, nodeViewport: 600, authTab: 'login', logTab: 'app', logLevel: 'all', now: 1767225600000,
    reviewReasons: [], ownSourceType: 'subscription',
  }, extra || {});
}

// Everything the page draws for one snapshot and page state.
function renderAll(s, ui, lang) {
  lang = lang || 'en';
  const trees = [].concat(V.renderNav(s, ui, lang), V.renderTopbar(s, ui, lang), V.renderBanner(s, ui, lang),
    V.renderStatusbar(s, ui, lang), V.renderPage(ui.page, s, ui, lang), V.renderDialogs(s, ui, lang));
  return trees;
}
function elements(trees) {
  const out = [];
  V.walk(trees, (n) => out.push(n));
  return out;
}
function textOf(n) {
  if (typeof n === 'string') return n;
  return n.c.map(textOf).join('');
}
function withAct(trees, act) { return elements(trees).filter((e) => e.p['data-act'] === act); }

module.exports = { WEB, I18n, M, V, D, fixture, snapshot, baseUi, renderAll, elements, textOf, withAct };
