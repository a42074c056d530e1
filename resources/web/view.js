// Drawing decisions: each function turns the snapshot (and the page's own state) into a tree of
// plain element descriptions that vdom.js applies to the document. Nothing here touches the DOM,
// so the whole interface can be checked without a browser.
(function (root) {
  'use strict';

  var node = typeof module !== 'undefined' && module.exports;
  var I18n = node ? require('./i18n.js') : root.TeskI18n;
  var M = node ? require('./model.js') : root.TeskModel;
  var str = M.str, num = M.num, obj = M.obj, arr = M.arr, pickStr = M.pickStr, pickNum = M.pickNum;

  var NODE_ROW_HEIGHT = 52;

  function h(tag, props) {
    var children = [];
    for (var i = 2; i < arguments.length; i++) pushChild(children, arguments[i]);
    return { t: tag, p: props || {}, c: children };
  }
  function pushChild(list, c) {
    if (c === null || c === undefined || c === false || c === '') return;
    if (Array.isArray(c)) { for (var i = 0; i < c.length; i++) pushChild(list, c[i]); return; }
    list.push(typeof c === 'object' ? c : String(c));
  }
  function assign(a, b) { var o = {}; var k; for (k in a) o[k] = a[k]; for (k in b) o[k] = b[k]; return o; }

  // Icons drawn as inline SVG in the text's colour: no font has to hold a glyph for them.
  var ICONS = {
    copy: [['rect', { x: '5.5', y: '5.5', width: '8', height: '8', rx: '1.5' }],
      ['path', { d: 'M10.5 3.5v-.5A1.5 1.5 0 0 0 9 1.5H3A1.5 1.5 0 0 0 1.5 3v6A1.5 1.5 0 0 0 3 10.5h.5' }]],
    lock: [['rect', { x: '3', y: '7', width: '10', height: '7.5', rx: '1.5' }],
      ['path', { d: 'M5.5 7V5a2.5 2.5 0 0 1 5 0v2' }]],
  };
  function svgIcon(name) {
    return h('svg', { class: 'icon', viewBox: '0 0 16 16', 'aria-hidden': 'true', focusable: 'false' },
      ICONS[name].map(function (part) { return h(part[0], part[1]); }));
  }

  // A control that posts `act`. A control that cannot act now is disabled and says why.
  function actBtn(act, label, props, reason) {
    var p = assign({ type: 'button', class: 'btn', 'data-act': act }, props || {});
    if (reason) { p.disabled = true; p['aria-disabled'] = 'true'; p.title = reason; }
    return h('button', p, label);
  }
  function localBtn(act, label, props) {
    return h('button', assign({ type: 'button', class: 'btn', 'data-act': act }, props || {}), label);
  }
  function chip(act, label, active, props) {
    return h('button', assign({ type: 'button', class: 'chip' + (active ? ' active' : ''), 'data-act': act,
      'aria-pressed': active ? 'true' : 'false' }, props || {}), label);
  }
  function card(title, props) {
    var rest = [];
    for (var i = 2; i < arguments.length; i++) rest.push(arguments[i]);
    return h('section', assign({ class: 'card' }, props || {}), title ? h('h2', { class: 'card-title' }, title) : null, rest);
  }
  function field(label, input, hint) {
    return h('label', { class: 'field' }, h('span', { class: 'field-label' }, label), input, hint ? h('span', { class: 'field-hint' }, hint) : null);
  }
  function input(id, props) {
    return h('input', assign({ id: id, key: id, class: 'input', type: 'text', autocomplete: 'off', spellcheck: 'false' }, props || {}));
  }
  function kv(label, value, props) {
    return h('div', assign({ class: 'kv' }, props || {}), h('span', { class: 'kv-k' }, label), h('span', { class: 'kv-v selectable' }, value));
  }
  function empty(text) { return h('p', { class: 'empty' }, text); }
  function progressBar(fraction, label) {
    var pct = Math.round(Math.min(1, Math.max(0, num(fraction))) * 100);
    return h('div', { class: 'progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
      'aria-valuenow': String(pct), 'aria-label': label || '' }, h('div', { class: 'progress-fill', style: 'width:' + pct + '%' }));
  }
  function spinner() { return h('span', { class: 'spinner', 'aria-hidden': 'true' }); }
  // Country codes rather than flag emoji: not every desktop has a colour emoji font.
  function flagOf(n) {
    var cc = str(n.countryCode).trim().toUpperCase();
    if (/^[A-Z]{2}$/.test(cc)) return cc;
    var f = str(n.flag);
    return f || '··';
  }

  // ---------------- Shell ----------------
  var NAV = [['dashboard', 'navDashboard', '◉'], ['nodes', 'navNodes', '◎'], ['plans', 'navPlans', '◆'],
    ['account', 'navAccount', '●'], ['logs', 'navLogs', '≡'], ['test', 'navTest', '⚑'], ['settings', 'navSettings', '⚙']];

  function renderNav(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var st = M.connectionState(s, ui);
    return [
      h('div', { class: 'brand' }, h('span', { class: 'brand-dot state-' + st.kind }), t('appName')),
      h('ul', { class: 'nav-list', role: 'list' }, NAV.map(function (n) {
        var active = ui.page === n[0];
        return h('li', { key: n[0] }, h('button', { type: 'button', class: 'nav-item' + (active ? ' active' : ''),
          'data-page': n[0], 'aria-current': active ? 'page' : 'false' },
        h('span', { class: 'nav-icon', 'aria-hidden': 'true' }, n[2]), h('span', null, t(n[1])),
        n[0] === 'account' && num(s.unread) > 0 ? h('span', { class: 'badge' }, String(Math.trunc(num(s.unread)))) : null));
      })),
      h('div', { class: 'nav-foot' },
        h('div', { class: 'nav-status state-' + st.kind }, t(stateKey(st.kind))),
        s.selectedNodeName ? h('div', { class: 'nav-node selectable' }, str(s.selectedNodeName)) : null),
    ];
  }

  function stateKey(kind) {
    return { idle: 'stateIdle', connecting: 'stateConnecting', verifying: 'stateVerifying', reconnecting: 'stateReconnecting',
      connected: 'stateConnected', switching: 'stateSwitching',
      failed: 'stateFailed', locked: 'stateLocked' }[kind] || 'stateIdle';
  }

  function renderTopbar(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var titles = { dashboard: 'navDashboard', nodes: 'navNodes', plans: 'navPlans', account: 'navAccount', logs: 'navLogs', test: 'navTest', settings: 'navSettings' };
    var themeKey = ui.theme === 'light' ? 'themeLight' : ui.theme === 'dark' ? 'themeDark' : 'themeSystem';
    var unread = Math.trunc(num(s.unread));
    return [
      h('h1', { class: 'page-title' }, t(titles[ui.page] || 'navDashboard')),
      h('div', { class: 'top-actions' },
        s.loading ? h('span', { class: 'busy', role: 'status' }, spinner(), t('loading')) : null,
        actBtn('refresh', t('refresh'), { class: 'btn ghost', title: t('refresh') }),
        s.signedIn ? actBtn('notify', unread > 0 ? t('messages') + ' · ' + unread : t('messages'),
          { class: 'btn ghost' + (unread > 0 ? ' has-unread' : ''), 'aria-label': t('messages') + (unread ? ' (' + unread + ' ' + t('unread') + ')' : '') }) : null,
        h('div', { class: 'menu-wrap' },
          localBtn('toggleLanguage', I18n.LANGUAGE_NAMES[lang], { class: 'btn ghost', 'aria-haspopup': 'true', 'aria-expanded': ui.languageMenu ? 'true' : 'false', title: t('language') }),
          ui.languageMenu ? h('div', { class: 'menu', role: 'menu' }, I18n.LANGS.map(function (code) {
            return h('button', { type: 'button', role: 'menuitemradio', class: 'menu-item' + (code === lang ? ' active' : ''),
              'aria-checked': code === lang ? 'true' : 'false', 'data-act': 'language', 'data-lang': code, key: code }, I18n.LANGUAGE_NAMES[code]);
          })) : null),
        localBtn('theme', t(themeKey), { class: 'btn ghost', title: t(themeKey) })),
    ];
  }

  function renderBanner(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var out = [];
    var ud = obj(s.updateDecision);
    if (str(ud.level) === 'required') {
      out.push(h('div', { class: 'banner danger', role: 'alert', key: 'upd-req' },
        h('span', null, t('updateRequired') + (ud.targetVersion ? ' (' + str(ud.targetVersion) + ')' : '')),
        actBtn('installUpdate', t('installUpdate'), { class: 'btn primary small' }, updateInProgress(s) ? t('busyNow') : ''),
        actBtn('openUpdateWebsite', t('updateWebsite'), { class: 'btn small' })));
    } else if (ud.recommendedVisible) {
      out.push(h('div', { class: 'banner info', key: 'upd-rec' },
        h('span', null, t('updateAvailable') + ': ' + str(ud.targetVersion)),
        actBtn('installUpdate', t('installUpdate'), { class: 'btn primary small' }, updateInProgress(s) ? t('busyNow') : ''),
        actBtn('openReleaseNotes', t('releaseNotes'), { class: 'btn small' }),
        actBtn('dismissRecommendedUpdate', t('later'), { class: 'btn ghost small' })));
    }
    var items = arr(obj(s.ticker).items);
    if (items.length) {
      var idx = Math.abs(Math.trunc(num(ui.tickerIndex))) % items.length;
      var it = obj(items[idx]);
      var effect = str(obj(obj(s.ticker).settings).effect) || 'fade';
      out.push(h('div', { class: 'ticker cat-' + (str(it.category) || 'info'), role: 'status', key: 'ticker' },
        h('span', { class: 'ticker-text selectable fx-' + effect, key: 'tk-' + M.tickerKey(it) }, str(it.text)),
        items.length > 1 ? h('span', { class: 'ticker-count' }, (idx + 1) + '/' + items.length) : null,
        h('button', { type: 'button', class: 'btn ghost small', 'data-ticker-key': M.tickerKey(it), 'aria-label': t('dismiss') }, '×')));
    }
    return out;
  }

  function renderStatusbar(s, ui, lang) {
    var err = str(s.errorMessage);
    return err ? [h('div', { class: 'statusbar err', role: 'alert' }, h('span', { class: 'selectable' }, err))] : [];
  }

  // The line under the mode control: what a running switch does, or why the last one failed.
  function modeSwitchLine(s, t) {
    var phase = str(s.modeSwitchPhase);
    var label = { rule: 'modeRule', global: 'modeGlobal', tun: 'modeTun' }[str(s.modeSwitchTarget)];
    if (phase === 'applying') return h('p', { class: 'muted', role: 'status' }, t('modeSwitchApplying') + (label ? ' ' + t(label) : ''));
    if (phase === 'rollback') return h('p', { class: 'muted', role: 'status' }, t('modeSwitchRollingBack'));
    if (phase !== 'failed') return null;
    var reason = str(s.modeSwitchFailureReason);
    return h('p', { class: 'err-text', role: 'alert' }, t('modeSwitchFailed'), reason ? h('span', { class: 'selectable' }, ' ' + reason) : null);
  }

  // ---------------- Dashboard ----------------
  function renderDashboard(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var st = M.connectionState(s, ui);
    var tog = M.toggleControl(s, ui);
    var nodesById = ui.nodeIndex || {};
    var cur = nodesById[str(s.selectedNodeId)] || null;
    var elapsed = s.connected && num(s.connectionStartedAtMs) > 0 ? M.formatDuration((ui.now || Date.now()) - num(s.connectionStartedAtMs)) : '';

    var hero = h('section', { class: 'card hero state-' + st.kind, 'aria-live': 'polite' },
      h('div', { class: 'hero-main' },
        h('div', { class: 'hero-state' },
          h('span', { class: 'state-dot' }),
          h('span', { class: 'state-text' }, t(stateKey(st.kind))),
          st.kind === 'connecting' || st.kind === 'verifying' || st.kind === 'reconnecting' || st.kind === 'switching' ? spinner() : null),
        st.kind === 'reconnecting' ? h('div', { class: 'hero-sub' }, t('reconnectIn') + ' ' + st.seconds + ' s') : null,
        elapsed ? h('div', { class: 'hero-sub' }, t('connectedFor') + ' ' + elapsed) : null,
        st.kind === 'failed' ? h('div', { class: 'hero-fail' },
          st.reason ? h('p', { class: 'selectable' }, st.reason) : h('p', null, t('modeSwitchFailed')),
          h('p', { class: 'muted' }, t('failedNext'))) : null,
        st.kind === 'switching' && st.phase === 'rollback' ? h('p', { class: 'muted' }, t('modeRollback')) : null,
        st.kind === 'locked' ? h('p', { class: 'muted' }, t('needProxyAccess'), ' ',
          h('button', { type: 'button', class: 'link', 'data-page': 'account' }, t('signIn'))) : null),
      h('button', { type: 'button', class: 'toggle-btn ' + (tog.label === 'disconnect' ? 'on' : 'off'), 'data-act': 'toggle',
        disabled: tog.disabled, 'aria-disabled': tog.disabled ? 'true' : 'false', title: tog.reason ? t(tog.reason) : t(tog.label),
        'aria-pressed': s.connected ? 'true' : 'false' },
      h('span', { class: 'toggle-ring' }), h('span', { class: 'toggle-label' }, t(tog.label))));

    var nodeCard = card(t('currentNode'), { key: 'node' },
      s.selectedNodeName ? h('div', { class: 'node-now' },
        h('span', { class: 'flag', 'aria-hidden': 'true' }, cur ? flagOf(cur) : '··'),
        h('div', null,
          h('div', { class: 'node-now-name selectable' }, str(s.selectedNodeName)),
          h('div', { class: 'muted' }, cur ? [str(cur.region), str(cur.city)].filter(Boolean).join(' · ') : '')),
        latencyBadge(num(s.selectedNodeLatencyMs), false, lang)) : empty(t('noNode')),
      h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn', 'data-page': 'nodes' }, t('chooseNode'))));

    var target = str(s.modeSwitchTarget);
    var switching = str(s.modeSwitchPhase) === 'applying' || str(s.modeSwitchPhase) === 'rollback';
    var modeCard = card(t('mode'), { key: 'mode' },
      h('div', { class: 'segmented', role: 'group', 'aria-label': t('mode') },
        [['rule', 'modeRule'], ['global', 'modeGlobal'], ['tun', 'modeTun']].map(function (m) {
          var active = str(s.mode) === m[0];
          return h('button', { type: 'button', key: m[0], class: 'seg' + (active ? ' active' : '') + (switching && target === m[0] ? ' pending' : ''),
            'data-act': 'mode', 'data-proxy-mode': m[0], 'aria-pressed': active ? 'true' : 'false',
            disabled: switching, title: switching ? t('modeBusy') : t(m[1]) }, t(m[1]), switching && target === m[0] ? spinner() : null);
        })),
      h('div', { class: 'muted mode-label' }, str(s.modeLabel)),
      modeSwitchLine(s, t),
      h('h3', { class: 'sub-title' }, t('scene')),
      h('div', { class: 'segmented', role: 'group', 'aria-label': t('scene') },
        [['automatic', 'sceneAutomatic'], ['dedicated', 'sceneDedicated'], ['game', 'sceneGame']].map(function (m) {
          var active = str(s.scene) === m[0];
          // A scene change waits for any running connection operation.
          return h('button', { type: 'button', key: m[0], class: 'seg' + (active ? ' active' : ''), 'data-act': 'scene',
            'data-protocol-scene': m[0], 'aria-pressed': active ? 'true' : 'false', disabled: switching || !!s.loading,
            title: switching ? t('modeBusy') : (s.loading ? t('busyNow') : t(m[1])) }, t(m[1]));
        })));

    var lt = obj(s.liveTraffic);
    var trafficCard = card(t('liveTraffic'), { key: 'traffic' },
      h('label', { class: 'switch-row' },
        h('span', null, t('liveTrafficOn')),
        h('button', { type: 'button', class: 'switch' + (s.liveTrafficEnabled ? ' on' : ''), role: 'switch',
          'aria-checked': s.liveTrafficEnabled ? 'true' : 'false', 'data-act': 'toggleLiveTraffic', 'aria-label': t('liveTrafficOn') })),
      s.liveTrafficEnabled ? h('div', { class: 'rates' },
        h('div', { class: 'rate' }, h('span', { class: 'rate-k' }, '↑ ' + t('upload')), h('span', { class: 'rate-v' }, M.formatRate(pickNum(lt, ['linkUpBytesPerSec'])))),
        h('div', { class: 'rate' }, h('span', { class: 'rate-k' }, '↓ ' + t('download')), h('span', { class: 'rate-v' }, M.formatRate(pickNum(lt, ['linkDownBytesPerSec']))))) : null,
      liveTrafficExtras(lt, lang));

    var list = [hero, h('div', { class: 'grid two', key: 'g1' }, nodeCard, modeCard),
      h('div', { class: 'grid two', key: 'g2' }, quotaCard(s, ui, lang), trafficCard)];
    if (str(s.homepageAnnouncement)) {
      list.splice(1, 0, h('section', { class: 'card announcement', key: 'ann', role: 'note' },
        h('div', { class: 'card-title-row' }, h('h2', { class: 'card-title' }, t('announcement')),
          actBtn('dismissAnnouncement', t('dismiss'), { class: 'btn ghost small' })),
        h('p', { class: 'selectable pre' }, str(s.homepageAnnouncement))));
    }
    return list;
  }

  // Figures from the service's traffic report that sit beside the sampled rates.
  function liveTrafficExtras(lt, lang) {
    var rows = [];
    [['todayBytes', 'today_bytes'], ['uploadBytes', 'upload_bytes'], ['downloadBytes', 'download_bytes'], ['totalBytes', 'total_bytes']].forEach(function (keys) {
      var v = M.pick(lt, keys);
      if (typeof v === 'number') rows.push(kv(keys[0].replace('Bytes', ''), M.formatBytes(v), { key: keys[0] }));
    });
    return rows.length ? h('div', { class: 'kv-list' }, rows) : null;
  }

  function quotaCard(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var q = M.quotaView(s, ui.now);
    if (q.kind === 'none') {
      return card(t('subscription'), { key: 'quota' }, empty(t('needProxyAccess')),
        h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn primary', 'data-page': 'account' }, t('signIn')),
          h('button', { type: 'button', class: 'btn', 'data-page': 'plans' }, t('navPlans'))));
    }
    if (q.kind === 'loading') return card(t('subscription'), { key: 'quota' }, h('p', { class: 'muted' }, spinner(), t('subscriptionLoading')));
    if (q.kind === 'guest') {
      return card(t('guest'), { key: 'quota' },
        quotaFigures(q, lang),
        kv(t('guestEnds'), M.formatDuration(q.expiresInMs)),
        q.bandwidthLimitBps > 0 ? kv(t('bandwidth'), M.formatRate(q.bandwidthLimitBps)) : null,
        q.nodeLimit > 0 ? kv(t('nodeLimit'), String(q.nodeLimit)) : null,
        h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn primary', 'data-page': 'account' }, t('register'))));
    }
    var akey = M.accessKey(q.accessKind);
    return card(t('subscription'), { key: 'quota', class: 'card' + (q.blocked ? ' blocked' : '') },
      h('div', { class: 'card-title-row' },
        h('div', { class: 'plan-name selectable' }, q.planName || t('noSubscription')),
        akey ? h('span', { class: 'pill ' + (q.blocked ? 'bad' : 'good') }, t(akey)) : null),
      q.blocked && q.accessMessage ? h('p', { class: 'err-text selectable' }, q.accessMessage) : null,
      quotaFigures(q, lang),
      q.endAt ? kv(t('expiresOn'), M.formatTime(q.endAt) + (q.remainingDays >= 0 ? ' · ' + q.remainingDays + ' ' + t('daysLeft') : '')) : null,
      q.deviceLimit > 0 ? kv(t('deviceLimit'), String(q.deviceLimit)) : null,
      q.queuedPlans.length ? h('div', { class: 'queued' }, h('h3', { class: 'sub-title' }, t('queuedPlans')),
        q.queuedPlans.map(function (p, i) {
          var qid = String(Math.trunc(pickNum(p, ['id', 'queueId', 'queue_id'])));
          var name = pickStr(p, ['planName', 'plan_name', 'name']);
          return h('div', { class: 'list-row', key: 'q' + qid + ':' + i },
            h('span', { class: 'grow' }, name || '#' + qid),
            actBtn('activateQueuedSubscription', t('activate'), { class: 'btn small', 'data-queue-id': qid, 'data-plan-name': name }));
        })) : null,
      h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn', 'data-page': 'plans' }, t('renew'))));
  }

  function quotaFigures(q, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    if (q.unlimited) return h('div', { class: 'quota' }, h('div', { class: 'quota-big' }, t('unlimited')), h('div', { class: 'muted' }, M.formatBytes(q.usedBytes) + ' ' + t('used')));
    return h('div', { class: 'quota' },
      h('div', { class: 'quota-big' }, M.formatBytes(q.remainingBytes), h('span', { class: 'muted' }, ' ' + t('remaining'))),
      progressBar(q.progress, t('quota')),
      h('div', { class: 'muted' }, M.formatBytes(q.usedBytes) + ' / ' + M.formatBytes(q.totalBytes) +
        (q.kind === 'subscription' ? ' · ' + q.percentAvailable + '%' : '')));
  }

  function latencyBadge(ms, testing, lang) {
    if (testing) return h('span', { class: 'lat testing' }, spinner(), I18n.t(lang, 'testing'));
    var cls = M.latencyClass(ms);
    return h('span', { class: 'lat ' + cls }, ms > 0 ? Math.trunc(ms) + ' ' + I18n.t(lang, 'ms') : I18n.t(lang, 'notTested'));
  }

  // ---------------- Nodes ----------------
  function renderNodes(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var all = s.nodes;
    var shown = ui.filteredNodes || M.filterNodes(all, s.favoriteNodeIds, ui.nodeUi);
    var nu = ui.nodeUi || {};
    var facets = ui.nodeFacets || M.nodeFacets(all);
    var testingIds = {};
    arr(s.testingNodeIds).forEach(function (id) { testingIds[str(id)] = true; });
    var favs = {};
    arr(s.favoriteNodeIds).forEach(function (id) { favs[str(id)] = true; });
    var total = Math.trunc(num(s.nodeTestTotalCount)), done = Math.trunc(num(s.nodeTestCompletedCount));
    var noAccess = !s.canUseProxy;

    var toolbar = h('div', { class: 'toolbar', key: 'toolbar' },
      input('node-search', { type: 'search', placeholder: t('searchNodes'), 'aria-label': t('searchNodes'), value: str(nu.search) }),
      h('div', { class: 'chips', role: 'group', 'aria-label': t('filterAll') },
        [['all', 'filterAll'], ['favorites', 'filterFavorites'], ['available', 'filterAvailable'], ['own', 'filterOwn']].map(function (f) {
          return chip('nodeFilter', t(f[1]), (nu.filter || 'all') === f[0], { 'data-filter': f[0], key: f[0] });
        })),
      h('div', { class: 'chips', role: 'group', 'aria-label': t('sortBy') }, h('span', { class: 'chips-label' }, t('sortBy')),
        [['default', 'sortDefault'], ['latency', 'sortLatency'], ['name', 'sortName']].map(function (f) {
          return chip('nodeSort', t(f[1]), (nu.sort || 'default') === f[0], { 'data-sort': f[0], key: f[0] });
        })));
    var facetsRow = h('div', { class: 'toolbar', key: 'facets' },
      h('div', { class: 'chips scroll', role: 'group', 'aria-label': t('region') },
        chip('nodeContinent', t('allRegions'), !nu.continent, { 'data-continent': '', key: '*' }),
        facets.continents.map(function (c) {
          return chip('nodeContinent', t('continent' + c.charAt(0).toUpperCase() + c.slice(1)), nu.continent === c, { 'data-continent': c, key: c });
        })),
      facets.groups.length > 1 ? h('div', { class: 'chips scroll', role: 'group', 'aria-label': t('group') },
        chip('nodeGroup', t('allGroups'), !nu.group, { 'data-group': '', key: '*' }),
        facets.groups.map(function (g) { return chip('nodeGroup', g, nu.group === g, { 'data-group': g, key: 'g:' + g }); })) : null);

    // The page keeps this text with the filtered list, so scrolling does not rebuild it.
    var shownIdsJSON = shown === ui.filteredNodes && ui.filteredNodeIdsJSON !== undefined ? ui.filteredNodeIdsJSON : M.nodeIdsJSON(shown);
    var testBar = h('div', { class: 'toolbar tests', key: 'tests' },
      h('span', { class: 'muted' }, shown.length + ' / ' + all.length + ' ' + t('nodesCount')),
      s.testingNodes ? [
        h('span', { class: 'test-progress' }, progressBar(total ? done / total : 0, t('testing')), done + '/' + total),
        actBtn('cancelNodeTests', t('stopTests'), { class: 'btn small danger-ghost' })
      ] : [
        actBtn('testVisibleNodes', t('testVisible'), { class: 'btn small', 'data-node-ids': shownIdsJSON },
          noAccess ? t('needProxyAccess') : shown.length ? '' : t('noNodes')),
        actBtn('testNodes', t('testAll'), { class: 'btn small' }, noAccess ? t('needProxyAccess') : '')
      ],
      str(s.nodeTestSummary) ? h('span', { class: 'muted selectable' }, str(s.nodeTestSummary)) : null);

    var win = M.windowRange(shown.length, NODE_ROW_HEIGHT, num(ui.nodeScrollTop), num(ui.nodeViewport) || 600);
    var rows = [];
    for (var i = win.start; i < win.end; i++) rows.push(nodeRow(shown[i], s, favs, testingIds, lang));
    var list = h('div', { id: 'node-list', key: 'node-list', class: 'node-list', role: 'list', tabindex: '-1',
      'aria-label': t('navNodes'), 'aria-rowcount': String(shown.length) },
      h('div', { class: 'node-spacer', key: 'top', style: 'height:' + win.top + 'px' }),
      rows,
      h('div', { class: 'node-spacer', key: 'bottom', style: 'height:' + win.bottom + 'px' }),
      !shown.length ? h('p', { class: 'empty', key: 'empty' }, noAccess ? t('noNodesLocked') : t('noNodes')) : null);

    var out = [toolbar, facetsRow, testBar, list];
    if (s.signedIn) out.push(ownNodesCard(s, ui, lang));
    return out;
  }

  function nodeRow(n, s, favs, testingIds, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var id = str(n.id);
    var fav = !!favs[id];
    var usable = M.nodeUsable(n);
    var sel = !!n.selected || id === str(s.selectedNodeId);
    var place = [str(n.region), str(n.city || n.cityName)].filter(Boolean).join(' · ');
    var tags = arr(n.tags).map(str).filter(Boolean).slice(0, 3);
    return h('div', { class: 'node-row' + (sel ? ' selected' : '') + (n.locked ? ' locked' : '') + (!usable ? ' unusable' : ''),
      role: 'listitem', key: 'n:' + id, style: 'height:' + NODE_ROW_HEIGHT + 'px' },
    h('span', { class: 'flag', 'aria-hidden': 'true' }, flagOf(n)),
    h('div', { class: 'node-main' },
      h('div', { class: 'node-name selectable' }, str(n.name), n.locked ? h('span', { class: 'pill bad', title: t('locked'), 'aria-label': t('locked') }, svgIcon('lock')) : null,
        n.isImported ? h('span', { class: 'pill' }, t('imported')) : null),
      h('div', { class: 'node-meta muted' }, [place, str(n.label || n.tier), str(n.protocol)].concat(tags).filter(Boolean).join(' · '))),
    num(n.load) > 0 ? h('span', { class: 'node-load muted', title: t('load') }, Math.trunc(num(n.load)) + '%') : null,
    latencyBadge(num(n.latencyMs), !!testingIds[id], lang),
    h('button', { type: 'button', class: 'icon-btn' + (fav ? ' fav' : ''), 'data-act': 'toggleFavoriteNode', 'data-node-id': id,
      'aria-pressed': fav ? 'true' : 'false', 'aria-label': fav ? t('unfavorite') : t('favorite'),
      disabled: !s.signedIn, title: s.signedIn ? (fav ? t('unfavorite') : t('favorite')) : t('signInFirst') }, fav ? '★' : '☆'),
    h('button', { type: 'button', class: 'btn small ghost', 'data-act': 'testNode', 'data-node-id': id,
      disabled: !!testingIds[id], title: t('testOne') }, t('testOne')),
    sel ? h('span', { class: 'pill good' }, t('selected')) :
      h('button', { type: 'button', class: 'btn small', 'data-act': 'sel', 'data-node-id': id, 'data-node': str(n.name),
        disabled: !usable, 'aria-disabled': usable ? 'false' : 'true', title: n.locked ? t('locked') : usable ? t('select') : t('unavailable') }, t('select')));
  }

  function ownNodesCard(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var o = obj(s.ownNodeImport);
    var canUse = !!o.canUse;
    var busy = !!o.busy;
    var type = ui.ownSourceType === 'configuration' ? 'configuration' : 'subscription';
    var reason = !canUse ? t('ownNodeUnavailable') : busy ? t('busyNow') : '';
    return card(t('ownNodes'), { key: 'own' },
      !canUse ? h('p', { class: 'muted' }, t('ownNodeUnavailable')) : null,
      canUse && num(o.count) > 0 ? kv(t('importedCount'), Math.trunc(num(o.count)) + ' · ' +
        (str(o.sourceType) === 'configuration' ? t('ownSourceConfiguration') : t('ownSourceSubscription'))) : null,
      h('div', { class: 'segmented', role: 'radiogroup' },
        [['subscription', 'ownSourceSubscription'], ['configuration', 'ownSourceConfiguration']].map(function (x) {
          return h('button', { type: 'button', key: x[0], role: 'radio', class: 'seg' + (type === x[0] ? ' active' : ''),
            'aria-checked': type === x[0] ? 'true' : 'false', 'data-own-source': x[0] }, t(x[1]));
        })),
      h('textarea', { id: 'own-node-source', key: 'own-node-source', class: 'input', rows: type === 'configuration' ? '5' : '2',
        spellcheck: 'false', 'aria-label': type === 'configuration' ? t('ownSourceConfiguration') : t('ownSourceSubscription'),
        placeholder: type === 'configuration' ? 'proxies: …' : t('ownSourceSubscription'), disabled: !canUse }),
      field(t('ownNodeName'), input('own-node-name', { disabled: !canUse })),
      h('div', { class: 'row wrap' },
        actBtn('ownNodeImport', t('importNodes'), { class: 'btn primary', 'data-source-type': type }, reason),
        actBtn('ownNodeChooseFile', t('chooseFile'), { class: 'btn' }, reason),
        actBtn('ownNodeRefresh', t('refresh'), { class: 'btn' }, reason || (!o.canRefresh ? t('none') : '')),
        o.canCancel ? actBtn('ownNodeCancel', t('cancel'), { class: 'btn danger-ghost' }) : null,
        actBtn('ownNodeClear', t('clear'), { class: 'btn ghost' }, !canUse ? t('ownNodeUnavailable') : num(o.count) > 0 ? '' : t('none')),
        busy ? spinner() : null),
      o.canCreatePrivateNodes ? h('div', { class: 'row' }, actBtn('openPrivateNodeStudio', t('privateNodeStudio'), { class: 'btn ghost' })) : null);
  }

  // ---------------- Plans ----------------
  function renderPlans(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var plans = arr(s.plans).map(obj);
    var out = [];
    var sub = obj(s.subscription);
    if (s.signedIn && str(sub.planName)) {
      out.push(h('div', { class: 'card slim', key: 'current' }, kv(t('currentPlan'), str(sub.planName) +
        (num(sub.remainingDays) > 0 ? ' · ' + Math.trunc(num(sub.remainingDays)) + ' ' + t('daysLeft') : ''))));
    }
    var elig = obj(s.subscriptionEligibility);
    var eligMsg = pickStr(elig, ['message', 'reason', 'detail']);
    if (eligMsg) out.push(h('p', { class: 'muted', key: 'elig' }, eligMsg));

    out.push(h('div', { class: 'plan-grid', key: 'plans' }, plans.length ? plans.map(function (p) {
      var id = Math.trunc(num(p.id));
      var active = ui.planId === id;
      var traffic = p.trafficBytes === null || p.trafficBytes === undefined ? t('unlimited') : M.formatBytes(p.trafficBytes);
      return h('article', { class: 'plan' + (active ? ' active' : ''), key: 'p' + id },
        h('h3', { class: 'plan-title' }, str(p.name)),
        h('div', { class: 'plan-price' }, M.formatMoney(p.priceCents, p.currency)),
        h('ul', { class: 'plan-facts' },
          h('li', null, traffic),
          num(p.durationDays) > 0 ? h('li', null, Math.trunc(num(p.durationDays)) + ' ' + t('perDays')) : null,
          num(p.deviceLimit) > 0 ? h('li', null, Math.trunc(num(p.deviceLimit)) + ' ' + t('devicesN')) : null,
          M.planFeatures(p).map(function (f, i) { return h('li', { key: 'f' + i }, f); })),
        h('button', { type: 'button', class: 'btn' + (active ? ' primary' : ''), 'data-plan-pick': String(id), 'aria-pressed': active ? 'true' : 'false' }, t('choosePlan')));
    }) : empty(t('noPlans'))));

    var chosen = plans.filter(function (p) { return Math.trunc(num(p.id)) === ui.planId; })[0];
    if (chosen) out.push(checkoutCard(s, ui, lang, chosen));

    if (s.signedIn && arr(s.pendingPlanPayments).length) {
      out.push(card(t('pendingOrders'), { key: 'pending' }, arr(s.pendingPlanPayments).map(function (r) {
        r = obj(r);
        var oid = String(Math.trunc(num(r.orderId)));
        return h('div', { class: 'list-row', key: 'o' + oid },
          h('div', { class: 'grow' }, h('div', null, str(r.planName) || str(r.planCode), ' · ', Math.trunc(num(r.months)) + ' ' + t('months').toLowerCase()),
            h('div', { class: 'muted' }, M.formatMoney(r.amountCents, r.currency),
              num(r.walletAppliedCents) > 0 ? ' · ' + t('fromWallet') + ' ' + M.formatMoney(r.walletAppliedCents, r.currency) : '',
              str(r.paymentExpiresAt) ? ' · ' + t('payBy') + ' ' + M.formatTime(r.paymentExpiresAt) : '')),
          actBtn('resumePlanPayment', t('resume'), { class: 'btn small primary', 'data-order-id': oid }),
          actBtn('cancelPlanPayment', t('cancelOrder'), { class: 'btn small danger-ghost', 'data-order-id': oid }));
      })));
    }

    var wallet = obj(s.wallet);
    var balance = M.pick(wallet, ['balanceCents', 'balance_cents']);
    out.push(h('div', { class: 'grid two', key: 'bottom' },
      card(t('redeem'), { key: 'redeem', 'data-submit': 'redeem' },
        h('div', { class: 'row' }, input('redeem-code', { placeholder: t('redeem'), 'aria-label': t('redeem'), disabled: !s.signedIn }),
          actBtn('redeem', t('redeemBtn'), { class: 'btn primary' }, s.signedIn ? '' : t('signInFirst')))),
      card(t('orders'), { key: 'orders' },
        balance !== undefined ? kv(t('wallet'), M.formatMoney(balance, pickStr(wallet, ['currency']) || 'USD')) : null,
        M.arr(M.pick(s.orders, ['items', 'orders'])).slice(0, 5).map(function (o, i) {
          o = obj(o);
          return h('div', { class: 'list-row', key: 'ord' + i },
            h('span', { class: 'grow selectable' }, pickStr(o, ['planName', 'plan_name', 'name', 'orderNo', 'order_no', 'id'])),
            h('span', { class: 'muted' }, pickStr(o, ['status'])),
            M.pick(o, ['amountCents', 'amount_cents']) !== undefined ? h('span', null, M.formatMoney(pickNum(o, ['amountCents', 'amount_cents']), pickStr(o, ['currency']))) : null);
        }),
        actBtn('openOrdersWebsite', t('ordersWebsite'), { class: 'btn ghost' }, s.signedIn ? '' : t('signInFirst')))));
    return out;
  }

  function checkoutCard(s, ui, lang, plan) {
    var t = function (k) { return I18n.t(lang, k); };
    var id = Math.trunc(num(plan.id));
    var months = M.purchaseMonths(s.planPurchaseOptions, id);
    var m = months.indexOf(ui.planMonths) >= 0 ? ui.planMonths : months[0];
    var methods = M.paymentMethodList(s.paymentMethods);
    var channel = methods.some(function (x) { return x.code === ui.planChannel; }) ? ui.planChannel : (methods[0] ? methods[0].code : '');
    var q = M.quoteView(s.planCheckoutQuote);
    var quoted = q && ui.quotedFor && ui.quotedFor.planId === id && ui.quotedFor.months === m;
    var signReason = s.signedIn ? '' : t('signInToBuy');
    return card(t('buy') + ' · ' + str(plan.name), { key: 'checkout', class: 'card checkout' },
      h('h3', { class: 'sub-title' }, t('months')),
      h('div', { class: 'chips' }, months.map(function (x) {
        return h('button', { type: 'button', key: 'm' + x, class: 'chip' + (x === m ? ' active' : ''), 'aria-pressed': x === m ? 'true' : 'false', 'data-plan-months': String(x) }, String(x));
      })),
      methods.length ? [h('h3', { class: 'sub-title' }, t('paymentMethod')),
        h('div', { class: 'chips' }, methods.map(function (x) {
          return h('button', { type: 'button', key: 'c' + x.code, class: 'chip' + (x.code === channel ? ' active' : ''), 'aria-pressed': x.code === channel ? 'true' : 'false', 'data-plan-channel': x.code }, x.name);
        }))] : null,
      quoted ? h('div', { class: 'quote kv-list' },
        kv(t('total'), M.formatMoney(q.amountCents, q.currency)),
        q.walletAppliedCents > 0 ? kv(t('fromWallet'), M.formatMoney(q.walletAppliedCents, q.currency)) : null,
        kv(t('toPay'), M.formatMoney(q.externalAmountCents, q.currency)),
        q.durationDays > 0 ? kv('', q.durationDays + ' ' + t('perDays')) : null) : null,
      h('div', { class: 'row' },
        actBtn('planQuote', t('getQuote'), { class: 'btn', 'data-plan-id': String(id), 'data-link-id': String(id), 'data-months': String(m) }, signReason),
        actBtn('plan', t('buy'), { class: 'btn primary', 'data-plan-id': String(id), 'data-link-id': String(id), 'data-months': String(m),
          'data-expected-wallet-applied-cents': String(quoted ? q.walletAppliedCents : 0), 'data-channel': channel },
        signReason || (quoted ? '' : t('getQuote')))));
  }

  // ---------------- Account ----------------
  function renderAccount(s, ui, lang) {
    return s.signedIn ? renderSignedIn(s, ui, lang) : renderSignedOut(s, ui, lang);
  }

  function renderSignedOut(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var a = obj(s.auth);
    var mode = ui.authTab === 'register' || ui.authTab === 'reset' ? ui.authTab : 'login';
    var cfg = obj(s.authConfig);
    var regOff = M.pick(cfg, ['registrationEnabled', 'registration_enabled', 'allowRegister', 'allow_register']);
    var inviteRequired = M.flag(M.pick(cfg, ['inviteRequired', 'invite_required']));
    var cooldown = Math.trunc(num(a.codeCooldown));
    var sending = !!a.isSendingCode || !!a.isCheckingPassword;
    var purpose = mode === 'register' ? 'register' : mode === 'reset' ? 'reset_password' : 'login';
    var codeReason = cooldown > 0 ? t('resendIn') + ' ' + cooldown + 's' : sending ? t('busyNow') : '';
    var codeLabel = cooldown > 0 ? t('resendIn') + ' ' + cooldown + 's' : t('sendCode');
    var showCode = mode !== 'login' || !!a.loginRequiresCode || ui.showLoginCode;
    var re = obj(a.registrationEmail);
    var emailNote = null;
    if (mode === 'register' && ui.registrationRequestId && str(re.requestId) === ui.registrationRequestId) {
      var k = { checking: 'emailChecking', available: 'emailAvailable', registered: 'emailRegistered', invalid: 'emailInvalid', failed: 'emailCheckFailed' }[str(re.status)];
      if (k) emailNote = h('span', { class: 'field-hint ' + (str(re.status) === 'available' ? 'ok-text' : str(re.status) === 'checking' ? '' : 'err-text'), role: 'status' }, t(k));
    }
    var busy = !!a.isLoggingIn;
    var tabs = h('div', { class: 'tabs', role: 'tablist' },
      h('button', { type: 'button', role: 'tab', key: 'login', class: 'tab' + (mode === 'login' ? ' active' : ''), 'aria-selected': mode === 'login' ? 'true' : 'false', 'data-act': 'authMode', 'data-auth-mode': 'login' }, t('signIn')),
      h('button', { type: 'button', role: 'tab', key: 'register', class: 'tab' + (mode === 'register' ? ' active' : ''), 'aria-selected': mode === 'register' ? 'true' : 'false', 'data-act': 'authMode', 'data-auth-mode': 'register',
        disabled: regOff === false, title: regOff === false ? t('unavailable') : t('register') }, t('register')),
      h('button', { type: 'button', role: 'tab', key: 'reset', class: 'tab' + (mode === 'reset' ? ' active' : ''), 'aria-selected': mode === 'reset' ? 'true' : 'false', 'data-auth-tab': 'reset' }, t('resetPassword')));
    var form = h('div', { class: 'auth-form', key: 'form', 'data-submit': mode === 'register' ? 'register' : mode === 'reset' ? 'resetPassword' : 'login' },
      field(t('email'), input('login-email', { type: 'email', autocomplete: 'username', maxlength: 254, value: str(s.email) }), emailNote),
      field(mode === 'reset' ? t('newPassword') : t('password'), input('login-password', { type: 'password', autocomplete: mode === 'login' ? 'current-password' : 'new-password' })),
      mode === 'register' ? field(t('confirmPassword'), input('register-confirm-password', { type: 'password', autocomplete: 'new-password' })) : null,
      showCode ? h('div', { class: 'field', key: 'code-row' }, h('span', { class: 'field-label' }, t('code')),
        h('div', { class: 'row' }, input('login-code', { inputmode: 'numeric', autocomplete: 'one-time-code' }),
          actBtn('sendCode', codeLabel, { class: 'btn', 'data-purpose': purpose }, codeReason))) : null,
      mode === 'login' && a.loginRequiresCode ? h('p', { class: 'muted' }, t('codeRequired')) : null,
      mode === 'register' ? field(t('invite'), input('register-invite', { required: inviteRequired })) : null,
      str(a.message) ? h('p', { class: 'auth-message selectable', role: 'status' }, str(a.message)) : null,
      h('div', { class: 'row' },
        mode === 'login' ? actBtn('login', t('signIn'), { class: 'btn primary wide' }, busy ? t('busyNow') : '') : null,
        mode === 'register' ? actBtn('register', t('register'), { class: 'btn primary wide' }, busy || s.loading ? t('busyNow') : '') : null,
        mode === 'reset' ? actBtn('resetPassword', t('resetPassword'), { class: 'btn primary wide' }, s.loading ? t('busyNow') : '') : null,
        busy ? spinner() : null),
      h('div', { class: 'row small-links' },
        actBtn('openPrivacyPolicy', t('privacy'), { class: 'link' }),
        actBtn('openWebsite', t('website'), { class: 'link' })));
    return [h('div', { class: 'auth-wrap', key: 'auth' }, card(null, { key: 'auth-card', class: 'card auth' }, tabs, form))];
  }

  function renderSignedIn(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var p = obj(s.profile);
    var refreshing = str(s.accountCardRefreshScope);
    function refreshBtn(scope) {
      return actBtn('refreshAccountCard', refreshing === scope ? t('loading') : t('refresh'),
        { class: 'btn ghost small', 'data-refresh-scope': scope }, refreshing && refreshing !== scope ? t('busyNow') : refreshing === scope ? t('loading') : '');
    }
    var profileRows = [];
    [['username', ['username', 'user_name', 'name']], ['accountId', ['id', 'userId', 'user_id']], ['memberSince', ['createdAt', 'created_at']]].forEach(function (row) {
      var v = pickStr(p, row[1]);
      if (v) profileRows.push(kv(t(row[0]), row[0] === 'memberSince' ? M.formatTime(v) : v, { key: row[0] }));
    });
    var profileCard = card(t('profile'), { key: 'profile' },
      kv(t('email'), str(s.email) || pickStr(p, ['email'])), profileRows,
      h('div', { class: 'row' }, actBtn('logout', t('signOut'), { class: 'btn' }), actBtn('openWebsite', t('website'), { class: 'btn ghost' })));

    var sessions = M.sessionItems(s.sessions);
    var devicesCard = card(null, { key: 'devices' },
      h('div', { class: 'card-title-row' }, h('h2', { class: 'card-title' }, t('devices')), refreshBtn('devices')),
      sessions.length ? sessions.map(function (it, i) {
        var devId = pickStr(it, ['device_id', 'deviceId']);
        var sid = pickStr(it, ['id', 'session_id', 'sessionId']);
        var current = M.flag(M.pick(it, ['is_current', 'isCurrent'])) || (devId && devId === str(s.deviceId));
        return h('div', { class: 'list-row', key: 's' + sid + ':' + devId + ':' + i },
          h('div', { class: 'grow' },
            h('div', { class: 'selectable' }, pickStr(it, ['device_name', 'deviceName']) || devId, current ? h('span', { class: 'pill good' }, t('thisDevice')) : null),
            h('div', { class: 'muted' }, [pickStr(it, ['platform', 'os']), M.formatTime(pickStr(it, ['last_active_at', 'lastActiveAt', 'last_seen_at', 'updated_at']))].filter(Boolean).join(' · '))),
          current ? null : actBtn('revokeSession', t('signOutDevice'), { class: 'btn small danger-ghost', 'data-session-id': sid, 'data-device-id': devId }));
      }) : empty(t('none')));

    var inv = obj(s.invite);
    var code = pickStr(inv, ['code', 'inviteCode', 'invite_code']);
    var url = pickStr(inv, ['url', 'inviteUrl', 'invite_url', 'link']);
    var inviteCard = card(null, { key: 'invite' },
      h('div', { class: 'card-title-row' }, h('h2', { class: 'card-title' }, t('referral')), refreshBtn('invite')),
      code ? kv(t('inviteCode'), code) : null,
      url ? kv(t('inviteLink'), url) : null,
      M.pick(inv, ['invitedCount', 'invited_count', 'count']) !== undefined ? kv(t('invited'), String(Math.trunc(pickNum(inv, ['invitedCount', 'invited_count', 'count'])))) : null,
      M.pick(inv, ['rewardCents', 'reward_cents', 'totalRewardCents', 'total_reward_cents']) !== undefined ?
        kv(t('rewards'), M.formatMoney(pickNum(inv, ['rewardCents', 'reward_cents', 'totalRewardCents', 'total_reward_cents']), pickStr(inv, ['currency']) || 'USD')) : null,
      h('div', { class: 'row' },
        actBtn('copyInviteCode', t('copyCode'), { class: 'btn small' }, code ? '' : t('none')),
        actBtn('copyInvite', t('copyLinkBtn'), { class: 'btn small' }, url ? '' : t('none'))));

    return [
      h('div', { class: 'grid two', key: 'g1' }, profileCard, devicesCard),
      h('div', { class: 'grid two', key: 'g2' }, inviteCard, securityCard(s, ui, lang)),
      sharingCard(s, ui, lang),
      deleteCard(s, ui, lang),
    ];
  }

  function sharingCard(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var links = M.shareLinkItems(s.subscriptionLinks).map(M.shareLinkView);
    var limit = M.shareLinkLimit(s.subscriptionLinks, s.profile);
    var full = limit > 0 && links.length >= limit;
    var refreshing = str(s.accountCardRefreshScope);
    return card(null, { key: 'sharing' },
      h('div', { class: 'card-title-row' }, h('h2', { class: 'card-title' }, t('sharing')),
        limit > 0 ? h('span', { class: 'muted' }, links.length + '/' + limit + ' ' + t('linksUsed')) : null,
        actBtn('refreshAccountCard', refreshing === 'sharing' ? t('loading') : t('refresh'), { class: 'btn ghost small', 'data-refresh-scope': 'sharing' }, refreshing ? t('busyNow') : '')),
      links.length ? links.map(function (l) {
        var id = String(l.id);
        var active = M.linkActive(l);
        return h('div', { class: 'list-row link-row', key: 'l' + id },
          h('div', { class: 'grow' },
            h('div', null, l.title || t('sharing'), h('span', { class: 'pill ' + (active ? 'good' : 'bad') }, l.status || 'active')),
            h('div', { class: 'muted selectable mono small' }, l.url),
            h('div', { class: 'muted' }, [l.endAt ? t('endsAt') + ' ' + M.formatTime(l.endAt) : '',
              l.trafficLimitBytes > 0 ? M.formatBytes(l.trafficUsedBytes) + ' / ' + M.formatBytes(l.trafficLimitBytes) : ''].filter(Boolean).join(' · '))),
          h('div', { class: 'row wrap tight' },
            actBtn('copyLink', t('copy'), { class: 'btn small', 'data-link-id': id }, l.url ? '' : t('none')),
            actBtn('showLinkQR', t('qrCode'), { class: 'btn small', 'data-link-id': id }, l.url ? '' : t('none')),
            localBtn('editLink', t('editLink'), { class: 'btn small', 'data-link-id': id }),
            actBtn('toggleLink', active ? t('disable') : t('enable'), { class: 'btn small', 'data-link-id': id, 'data-link-action': active ? 'disable' : 'enable' }),
            actBtn('regenerateLink', t('regenerate'), { class: 'btn small', 'data-link-id': id }),
            actBtn('deleteLink', t('delete'), { class: 'btn small danger-ghost', 'data-link-id': id })));
      }) : empty(t('noLinks')),
      h('div', { class: 'link-create', key: 'create', 'data-submit': 'createLink' },
        field(t('linkRemark'), input('link-remark')),
        h('div', { class: 'field' }, h('span', { class: 'field-label' }, t('linkDuration')),
          h('div', { class: 'row' },
            input('link-duration-amount', { type: 'number', min: '1', step: '1', value: '30', 'aria-label': t('linkDuration') }),
            h('select', { id: 'link-duration-unit', key: 'link-duration-unit', class: 'input', 'aria-label': t('linkDuration') },
              h('option', { value: 'day' }, t('unitDay')), h('option', { value: 'hour' }, t('unitHour')), h('option', { value: 'minute' }, t('unitMinute'))),
            h('input', { type: 'hidden', id: 'link-duration-minutes', key: 'link-duration-minutes', value: ui.linkDurationMinutes || '43200' }))),
        h('div', { class: 'field' }, h('span', { class: 'field-label' }, t('linkTraffic')),
          h('div', { class: 'row' },
            input('link-traffic-amount', { type: 'number', min: '1', step: '1', value: '10', 'aria-label': t('linkTraffic') }),
            h('select', { id: 'link-traffic-unit', key: 'link-traffic-unit', class: 'input', 'aria-label': t('linkTraffic') },
              h('option', { value: 'GB' }, 'GB'), h('option', { value: 'MB' }, 'MB')),
            h('input', { type: 'hidden', id: 'link-traffic-bytes', key: 'link-traffic-bytes', value: ui.linkTrafficBytes || '10737418240' }))),
        actBtn('createLink', t('createLink'), { class: 'btn primary' }, full ? limit + '/' + limit + ' ' + t('linksUsed') : '')));
  }

  function securityCard(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    return card(t('changePassword'), { key: 'security', 'data-submit': 'changePassword' },
      field(t('currentPassword'), input('security-current-password', { type: 'password', autocomplete: 'current-password' })),
      field(t('newPassword'), input('security-new-password', { type: 'password', autocomplete: 'new-password' })),
      field(t('confirmPassword'), input('security-confirm-password', { type: 'password', autocomplete: 'new-password' })),
      actBtn('changePassword', t('changePassword'), { class: 'btn' }, s.loading ? t('busyNow') : ''));
  }

  function deleteCard(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var e = obj(s.accountDeletionError);
    var msg = pickStr(e, ['message', 'error', 'text']);
    return card(t('deleteAccount'), { key: 'delete', class: 'card danger-zone' },
      h('div', { class: 'grid two' },
        field(t('password'), input('account-delete-password', { type: 'password', autocomplete: 'current-password' })),
        field(t('deleteConfirmHint'), input('account-delete-confirmation', { placeholder: 'DELETE' }))),
      msg ? h('p', { class: 'err-text selectable', role: 'alert' }, msg) : null,
      h('div', { class: 'row' },
        actBtn('deleteAccount', t('deleteAccount'), { class: 'btn danger' }, s.loading ? t('busyNow') : ''),
        actBtn('openAccountDeletionInfo', t('deletionInfo'), { class: 'btn ghost' }),
        actBtn('openPrivacyPolicy', t('privacy'), { class: 'btn ghost' })));
  }

  // ---------------- Logs ----------------
  var LOG_CAP = 1000;
  function renderLogs(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var tab = ui.logTab === 'connection' || ui.logTab === 'debug' ? ui.logTab : 'app';
    var level = ui.logLevel || 'all';
    var tabs = h('div', { class: 'tabs', role: 'tablist', key: 'tabs' },
      [['app', 'appLog'], ['connection', 'connectionLog'], ['debug', 'debugLog']].map(function (x) {
        return h('button', { type: 'button', role: 'tab', key: x[0], class: 'tab' + (tab === x[0] ? ' active' : ''), 'aria-selected': tab === x[0] ? 'true' : 'false', 'data-log-tab': x[0] }, t(x[1]));
      }));
    var out = [tabs];
    if (tab === 'app') {
      var shown = M.filterLogs(arr(s.logs).map(obj), level);
      var text = shown.map(M.logLine).join('\n');
      out.push(h('div', { class: 'toolbar', key: 'tb' },
        h('div', { class: 'chips', role: 'group' }, [['all', 'levelAll'], ['info', 'levelInfo'], ['ok', 'levelOk'], ['warn', 'levelWarn'], ['err', 'levelErr']].map(function (x) {
          return chip('logFilter', t(x[1]), level === x[0], { 'data-level': x[0], key: x[0] });
        })),
        actBtn('copyLogs', level === 'all' ? t('copyAll') : t('copyShown'), { class: 'btn small', 'data-log-text': text }, shown.length ? '' : t('noLogs')),
        actBtn('clearLogs', t('clearLogs'), { class: 'btn small ghost' }, arr(s.logs).length ? '' : t('noLogs'))));
      var seen = {};
      out.push(h('div', { class: 'log-list', key: 'list', role: 'log' }, shown.length ? shown.slice(0, LOG_CAP).map(function (l) {
        var line = M.logLine(l);
        var k = str(l.timestamp) + '|' + str(l.level) + '|' + str(l.message).slice(0, 60);
        seen[k] = (seen[k] || 0) + 1;
        return h('div', { class: 'log-row lv-' + str(l.level).toLowerCase(), key: k + '#' + seen[k] },
          h('span', { class: 'log-time mono' }, str(l.time) || M.formatTimestampMs(l.timestamp)),
          h('span', { class: 'log-level' }, str(l.level).toUpperCase()),
          h('span', { class: 'log-msg selectable' }, str(l.message)),
          h('button', { type: 'button', class: 'icon-btn', 'data-act': 'copyLog', 'data-log-text': line, 'aria-label': t('copy'), title: t('copy') }, svgIcon('copy')));
      }) : empty(t('noLogs'))));
    } else {
      var debug = tab === 'debug';
      var list = arr(debug ? s.debugLogs : s.connectionLogs).map(obj);
      var parts = list.map(function (l) { return M.connLogParts(l, debug); });
      var lines = parts.map(M.connLogText);
      var ids = {};
      out.push(h('div', { class: 'toolbar', key: 'tb2' },
        actBtn('copyLogs', t('copyAll'), { class: 'btn small', 'data-log-text': lines.join('\n') }, lines.length ? '' : t('noLogs'))));
      out.push(h('div', { class: 'log-list', key: 'list2', role: 'log' },
        !s.signedIn ? empty(t('signInForConnLog')) : lines.length ? list.slice(0, LOG_CAP).map(function (l, i) {
          var p = parts[i];
          // Rows keep their element while newer ones come in on top.
          var id = str(l.id);
          var key = id && !ids[id] ? id : 'c' + i;
          ids[id] = true;
          return h('div', { class: 'log-row lv-' + str(l.level).toLowerCase(), key: key },
            h('span', { class: 'log-time mono' }, p.time),
            h('span', { class: 'log-level' }, p.level),
            h('span', { class: 'log-msg selectable mono' }, p.text,
              p.detail ? h('span', { class: 'log-detail' }, p.detail) : null),
            h('button', { type: 'button', class: 'icon-btn', 'data-act': 'copyLog', 'data-log-text': lines[i], 'aria-label': t('copy'), title: t('copy') }, svgIcon('copy')));
        }) : empty(t('noLogs'))));
    }
    return out;
  }

  // ---------------- Test ----------------
  function statusPill(status) {
    var cls = status === 'ok' ? 'good' : status === 'running' ? '' : status === 'warn' ? 'warn' : 'bad';
    return h('span', { class: 'pill ' + cls }, status === 'running' ? spinner() : null, status);
  }
  function renderTest(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var nd = obj(s.networkDiagnostics);
    var ndRunning = M.flag(nd.running);
    var ip = obj(s.ipTest);
    var ipRunning = M.flag(ip.running);
    var out = [];
    out.push(card(t('diagnostics'), { key: 'diag', 'data-submit': 'networkDiagnostics' },
      h('div', { class: 'row' },
        input('diagnostic-host', { value: str(nd.host), placeholder: 'example.com', 'aria-label': t('diagTarget') }),
        actBtn('networkDiagnostics', ndRunning ? t('running') : t('runDiag'), { class: 'btn primary' }, ndRunning ? t('running') : '')),
      arr(nd.items).length ? arr(nd.items).map(function (it, i) {
        it = obj(it);
        return h('div', { class: 'list-row', key: 'd' + i },
          h('div', { class: 'grow' }, h('div', null, str(it.name), str(it.detail) ? h('span', { class: 'muted' }, ' · ' + str(it.detail)) : null),
            h('div', { class: 'muted selectable pre' }, str(it.message))),
          statusPill(str(it.status)));
      }) : h('p', { class: 'muted' }, t('notRunYet'))));
    out.push(card(t('ipTest'), { key: 'ip' },
      h('div', { class: 'row' }, actBtn('ipTest', ipRunning ? t('running') : t('runIpTest'), { class: 'btn primary' }, ipRunning ? t('running') : '')),
      arr(ip.items).length ? h('div', { class: 'ip-grid' }, arr(ip.items).map(function (it, i) {
        it = obj(it);
        var st = str(it.status);
        return h('div', { class: 'ip-item', key: 'ip' + (str(it.id) || i) },
          h('div', { class: 'card-title-row' }, h('strong', null, str(it.name)), statusPill(st)),
          st === 'ok' ? [h('div', { class: 'ip-addr selectable mono' }, str(it.ip)),
            h('div', { class: 'muted' }, [str(it.countryCode), str(it.detail),
              num(it.latencyMs) > 0 ? Math.trunc(num(it.latencyMs)) + ' ' + t('ms') : ''].filter(Boolean).join(' · '))] :
            st === 'err' ? h('div', { class: 'err-text selectable' }, str(it.error)) : h('div', { class: 'muted' }, str(it.message)));
      })) : h('p', { class: 'muted' }, ip.hasRun ? t('running') : t('notRunYet'))));
    var ad = obj(s.testPageAd);
    if (Object.keys(ad).length) {
      // The image as the client fetched it, on the page's own scheme.
      var media = str(ad.mediaSrc);
      out.push(h('section', { class: 'card ad fx-' + (str(ad.effect) || 'none'), key: 'ad-' + str(ad.id) },
        h('div', { class: 'card-title-row' }, h('span', { class: 'pill' }, t('ad')),
          actBtn('dismissTestPageAd', '×', { class: 'icon-btn', 'aria-label': t('dismiss'), title: t('dismiss') })),
        h('button', { type: 'button', class: 'ad-body', 'data-act': 'openTestPageAd', 'data-ad-id': String(Math.trunc(num(ad.id))), title: t('open') },
          media.indexOf('tavrin-app://app/ad-media/') === 0 || media.indexOf('data:image/') === 0 ? h('img', { src: media, alt: str(ad.alt), class: 'ad-img' }) : null,
          h('span', { class: 'ad-alt' }, str(ad.alt) || t('open')))));
    }
    return out;
  }

  // ---------------- Settings ----------------
  function renderSettings(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var busy = !!s.lanCredentialsBusy;
    var lanReason = !s.lanSharing ? t('lanOffHint') : busy ? t('busyNow') : '';
    var general = card(t('general'), { key: 'general', 'data-submit': 'saveSettings' },
      field(t('language'), h('select', { id: 'setting-language-page-value', key: 'setting-language-page-value', class: 'input', value: I18n.normalizeLanguage(s.language) },
        I18n.LANGS.map(function (c) { return h('option', { value: c, key: c }, I18n.LANGUAGE_NAMES[c]); }))),
      field(t('mixedPort'), input('setting-mixed-port', { type: 'number', min: '1', max: '65535', value: String(Math.trunc(num(s.mixedPort))) })),
      checkRow('setting-start-on-boot', t('startOnBoot'), !!s.startOnBoot),
      checkRow('setting-auto-connect', t('autoConnect'), !!s.autoConnect),
      checkRow('setting-auto-update', t('autoUpdate'), !!s.autoCheckUpdate),
      checkRow('setting-lan-sharing', t('lanSharing'), !!s.lanSharing),
      h('details', { class: 'advanced', key: 'adv' }, h('summary', null, t('apiBase')),
        field(t('apiBase'), input('setting-api-base', { value: str(s.apiBase), type: 'url' })),
        field(t('deviceName'), input('setting-device-name', { value: str(s.deviceName), readonly: true })),
        kv(t('deviceIdLabel'), str(s.deviceId))),
      h('div', { class: 'row' },
        actBtn('saveSettings', t('save'), { class: 'btn primary' }, busy ? t('busyNow') : ''),
        ui.settingsDirty ? h('span', { class: 'muted' }, t('unsaved')) : null,
        busy ? spinner() : null),
      h('label', { class: 'switch-row' }, h('span', null, t('telemetry')),
        h('button', { type: 'button', role: 'switch', class: 'switch' + (s.activationTelemetry ? ' on' : ''), 'aria-checked': s.activationTelemetry ? 'true' : 'false',
          'data-telemetry': s.activationTelemetry ? 'false' : 'true', 'aria-label': t('telemetry'), disabled: busy })));

    var lan = card(t('lanSharing'), { key: 'lan' },
      kv(t('lanUser'), str(s.lanUsername)),
      kv(t('lanPassword'), s.lanPasswordVisible && str(s.lanPassword) ? str(s.lanPassword) : '••••••••', { class: 'kv mono' }),
      !s.lanSharing ? h('p', { class: 'muted' }, t('lanOffHint')) : null,
      h('div', { class: 'row' },
        actBtn('toggleLANPassword', s.lanPasswordVisible ? t('hide') : t('reveal'), { class: 'btn small' }, lanReason),
        actBtn('copyLANPassword', t('copy'), { class: 'btn small' }, lanReason),
        actBtn('rotateLANPassword', t('rotate'), { class: 'btn small' }, lanReason)));

    return [h('div', { class: 'grid two', key: 'g1' }, general, h('div', { class: 'stack', key: 'col' }, lan, updatesCard(s, ui, lang))),
      routingCard(s, ui, lang), appRulesCard(s, ui, lang)];
  }

  function checkRow(id, label, checked) {
    return h('label', { class: 'check-row', key: 'row-' + id }, h('input', { type: 'checkbox', id: id, key: id, checked: checked }), h('span', null, label));
  }

  function updateInProgress(s) {
    var ph = str(obj(s.updateState).phase);
    return ['downloading', 'verifying', 'extracting', 'validating', 'installing', 'restarting', 'cancelling'].indexOf(ph) >= 0;
  }

  function updatesCard(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var ud = obj(s.updateDecision);
    var us = obj(s.updateState);
    var ri = obj(s.releaseInfo);
    var phase = str(us.phase) || 'idle';
    var inProg = updateInProgress(s);
    var level = str(ud.level) || 'none';
    var notes = str(ud.releaseNotes) || pickStr(ri, ['releaseNotes', 'release_notes', 'notes']);
    return card(t('updates'), { key: 'updates' },
      kv(t('version'), str(s.appVersion) + (str(s.appBuild) ? ' (' + str(s.appBuild) + ')' : '')),
      level === 'none' && !str(ud.checkFailure) ? h('p', { class: 'muted' }, t('upToDate')) : null,
      level !== 'none' ? h('p', { class: level === 'required' ? 'err-text' : '' },
        // The required text is a whole sentence: the version follows it in brackets, not after a colon.
        (level === 'required' ? t('updateRequired') + ' ' : t('updateAvailable') + ': ') + str(ud.targetVersion) + (str(ud.targetBuild) ? ' (' + str(ud.targetBuild) + ')' : '')) : null,
      str(ud.failureReason) ? h('p', { class: 'err-text selectable' }, str(ud.failureReason)) : null,
      str(ud.checkFailure) ? h('p', { class: 'err-text selectable' }, str(ud.checkFailure)) : null,
      notes ? h('details', null, h('summary', null, t('releaseNotes')), h('p', { class: 'pre selectable' }, notes)) : null,
      phase !== 'idle' ? h('div', { class: 'update-progress' },
        h('div', null, t('updatePhase') + ': ' + phase + (num(us.totalBytes) > 0 ? ' · ' + M.formatBytes(us.receivedBytes) + ' / ' + M.formatBytes(us.totalBytes) : '')),
        inProg ? progressBar(num(us.progress), phase) : null,
        str(us.error) ? h('p', { class: 'err-text selectable' }, str(us.error)) : null) : null,
      h('div', { class: 'row wrap' },
        actBtn('checkUpdate', t('checkUpdate'), { class: 'btn small' }, inProg ? t('busyNow') : ''),
        level !== 'none' ? actBtn('installUpdate', t('installUpdate'), { class: 'btn small primary' }, inProg ? t('busyNow') : '') : null,
        inProg ? actBtn('cancelUpdate', t('cancelUpdate'), { class: 'btn small danger-ghost' }, us.canCancel === false ? t('busyNow') : '') : null,
        ud.recommendedVisible ? actBtn('dismissRecommendedUpdate', t('later'), { class: 'btn small ghost' }) : null,
        actBtn('openReleaseNotes', t('releaseNotes'), { class: 'btn small ghost' }),
        actBtn('openUpdateWebsite', t('updateWebsite'), { class: 'btn small ghost' }),
        actBtn('openUpdateDirectory', t('updateFolder'), { class: 'btn small ghost' }, ud.canOpenPackage ? '' : t('none'))),
      h('div', { class: 'row wrap' },
        actBtn('copyVersion', t('copyVersion'), { class: 'btn small ghost' }),
        actBtn('openWebsite', t('website'), { class: 'btn small ghost' }),
        actBtn('openPrivacyPolicy', t('privacy'), { class: 'btn small ghost' }),
        actBtn('quitApp', t('quit'), { class: 'btn small danger-ghost', title: t('quitHint') })));
  }

  function routingCard(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var r = obj(s.routing);
    var editable = !!s.routingEditable;
    var reason = editable ? '' : (s.signedIn || s.guestActive ? t('routingNotEditable') : t('signInFirst'));
    var def = str(r.defaultAction) || 'PROXY';
    var pv = obj(s.routingPreview);
    var pvDomain = pickStr(pv, ['domain', 'exactDomain']);
    var rules = arr(r.rules).map(obj);
    return card(null, { key: 'routing' },
      h('div', { class: 'card-title-row' }, h('h2', { class: 'card-title' }, t('routing')),
        h('span', { class: 'pill ' + (str(s.routingSyncState) === 'synced' ? 'good' : 'warn') }, t('syncState') + ': ' + str(s.routingSyncState))),
      !editable ? h('p', { class: 'muted' }, reason) : null,
      s.signedIn && ['saved-local-apply-failed', 'stale-cache', 'offline-cache'].indexOf(str(s.routingSyncState)) >= 0
        ? h('div', { class: 'row' }, actBtn('routingRetry', t('routingRetry'), { class: 'btn small' })) : null,
      h('div', { class: 'row' }, h('span', null, t('defaultAction')),
        h('div', { class: 'segmented' }, [['PROXY', 'viaProxy'], ['DIRECT', 'direct']].map(function (x) {
          return actBtn('routingDefault', t(x[1]), { class: 'seg' + (def === x[0] ? ' active' : ''), 'data-action': x[0], 'aria-pressed': def === x[0] ? 'true' : 'false', key: x[0] }, reason);
        }))),
      h('div', { class: 'row', 'data-submit': 'routingNormalize' },
        input('routing-domain-input', { placeholder: 'example.com', 'aria-label': t('domainInput'), disabled: !editable }),
        actBtn('routingNormalize', t('check'), { class: 'btn' }, reason)),
      pvDomain ? h('div', { class: 'preview row' },
        h('span', { class: 'grow selectable mono' }, pickStr(pv, ['displayDomain']) || pvDomain),
        h('input', { type: 'hidden', id: 'routing-confirmed-domain', key: 'routing-confirmed-domain', value: pvDomain }),
        actBtn('routingUpsert', t('addProxy'), { class: 'btn small primary', 'data-action': 'PROXY', 'data-routing-domain': pvDomain }, reason),
        actBtn('routingUpsert', t('addDirect'), { class: 'btn small', 'data-action': 'DIRECT', 'data-routing-domain': pvDomain }, reason)) : null,
      rules.length ? h('div', { class: 'rule-list' }, rules.map(function (rule) {
        var id = String(Math.trunc(num(rule.id)));
        var act = str(rule.action);
        return h('div', { class: 'list-row', key: 'r' + id },
          h('span', { class: 'grow selectable mono' }, str(rule.displayDomain) || str(rule.domain)),
          h('span', { class: 'pill ' + (act === 'DIRECT' ? '' : 'good') }, act === 'DIRECT' ? t('direct') : t('viaProxy')),
          actBtn('routingMove', act === 'DIRECT' ? t('moveToProxy') : t('moveToDirect'), { class: 'btn small', 'data-rule-id': id, 'data-action': act === 'DIRECT' ? 'PROXY' : 'DIRECT' }, reason),
          actBtn('routingDelete', t('delete'), { class: 'btn small danger-ghost', 'data-rule-id': id }, reason));
      })) : empty(t('noRules')));
  }

  function appRulesCard(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var busy = !!s.applicationRoutingBusy;
    var reason = busy ? t('busyNow') : '';
    var rules = arr(s.applicationRoutingRules).map(obj);
    var have = {};
    rules.forEach(function (r) { have[str(r.processName)] = true; });
    var catalog = arr(s.applicationCatalog).map(obj).filter(function (a) { return !have[str(a.processName)]; });
    function icon(a) {
      var src = str(a.icon);
      return src.indexOf('data:image/') === 0 ? h('img', { class: 'app-icon', src: src, alt: '' }) : h('span', { class: 'app-icon blank', 'aria-hidden': 'true' });
    }
    function appData(a) {
      return { 'data-application-display-name': str(a.displayName), 'data-application-bundle-identifier': str(a.bundleIdentifier), 'data-application-process-name': str(a.processName) };
    }
    return card(null, { key: 'apps' },
      h('div', { class: 'card-title-row' }, h('h2', { class: 'card-title' }, t('appRules')), busy ? spinner() : null),
      rules.length ? rules.map(function (a) {
        var act = str(a.action);
        return h('div', { class: 'list-row', key: 'a' + str(a.processName) }, icon(a),
          h('span', { class: 'grow' }, str(a.displayName) || str(a.processName), h('span', { class: 'muted small' }, ' ' + str(a.processName))),
          h('span', { class: 'pill ' + (act === 'DIRECT' ? '' : 'good') }, act === 'DIRECT' ? t('direct') : t('viaProxy')),
          actBtn('applicationRoutingMove', act === 'DIRECT' ? t('moveToProxy') : t('moveToDirect'), assign({ class: 'btn small', 'data-action': act === 'DIRECT' ? 'PROXY' : 'DIRECT' }, appData(a)), reason),
          actBtn('applicationRoutingDelete', t('delete'), assign({ class: 'btn small danger-ghost' }, appData(a)), reason));
      }) : empty(t('noRules')),
      h('div', { class: 'row' },
        actBtn('applicationRoutingCatalog', t('loadApps'), { class: 'btn small' }, reason),
        actBtn('applicationRoutingChooseFile', t('chooseApp'), { class: 'btn small' }, reason)),
      catalog.length ? h('div', { class: 'catalog' }, catalog.map(function (a) {
        return h('div', { class: 'list-row', key: 'c' + str(a.processName) + ':' + str(a.bundleIdentifier) }, icon(a),
          h('span', { class: 'grow' }, str(a.displayName) || str(a.processName), a.running ? h('span', { class: 'pill good' }, t('runningApp')) : null),
          actBtn('applicationRoutingAdd', t('viaProxy'), assign({ class: 'btn small', 'data-action': 'PROXY' }, appData(a)), reason),
          actBtn('applicationRoutingAdd', t('direct'), assign({ class: 'btn small', 'data-action': 'DIRECT' }, appData(a)), reason));
      })) : null);
  }

  // ---------------- Dialogs ----------------
  function dialog(key, title, body, closeProps, dialogProps) {
    return h('div', { class: 'overlay', key: key },
      h('div', assign({ class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title }, dialogProps || {}),
        h('div', { class: 'card-title-row' }, h('h2', { class: 'card-title' }, title),
          closeProps ? h('button', assign({ type: 'button', class: 'icon-btn', 'aria-label': 'Close' }, closeProps), '×') : null),
        body));
  }

  function renderDialogs(s, ui, lang) {
    var t = function (k) { return I18n.t(lang, k); };
    var out = [];
    var dc = obj(s.deviceChallenge);
    if (Object.keys(dc).length) {
      out.push(dialog('device', t('deviceLimitTitle'), [
        h('p', { class: 'selectable' }, str(dc.message) || t('deviceLimitHint')),
        num(dc.deviceLimit) > 0 ? kv(t('deviceLimit'), String(Math.trunc(num(dc.deviceLimit)))) : null,
        arr(dc.activeDevices).map(obj).map(function (d, i) {
          var id = pickStr(d, ['device_id', 'deviceId', 'id']);
          var cur = id && id === str(dc.currentDeviceId);
          return h('div', { class: 'list-row', key: 'dv' + id + ':' + i },
            h('div', { class: 'grow' }, h('div', null, pickStr(d, ['device_name', 'deviceName', 'name']) || id),
              h('div', { class: 'muted' }, [pickStr(d, ['platform', 'os']), M.formatTime(pickStr(d, ['last_active_at', 'lastActiveAt', 'last_seen_at']))].filter(Boolean).join(' · '))),
            cur ? h('span', { class: 'pill' }, t('thisDevice')) :
              actBtn('resolveDeviceLimit', t('signOutDevice'), { class: 'btn small primary', 'data-device-id': id }, s.loading ? t('busyNow') : ''));
        }),
        h('div', { class: 'row end' }, actBtn('dismissDeviceChallenge', t('cancel'), { class: 'btn' }))],
      { 'data-act': 'dismissDeviceChallenge' }));
    }
    var cr = obj(s.connectionReview);
    if (Object.keys(cr).length) {
      var rating = Math.trunc(num(ui.reviewRating));
      var reasons = ui.reviewReasons || [];
      out.push(dialog('review', t('reviewTitle'), [
        h('p', { class: 'muted' }, [str(cr.nodeName), M.formatDuration(num(cr.durationSeconds) * 1000)].filter(Boolean).join(' · ')),
        h('div', { class: 'stars', role: 'radiogroup', 'aria-label': t('reviewTitle') }, [1, 2, 3, 4, 5].map(function (n) {
          return h('button', { type: 'button', key: 'st' + n, role: 'radio', class: 'star' + (n <= rating ? ' on' : ''), 'aria-checked': n === rating ? 'true' : 'false', 'data-review-rating': String(n), 'aria-label': String(n) }, n <= rating ? '★' : '☆');
        })),
        h('div', { class: 'chips' }, [['connection_speed', 'reviewSpeed'], ['stability', 'reviewStability'], ['node_quality', 'reviewNodes'], ['system_compatibility', 'reviewCompat']].map(function (x) {
          var on = reasons.indexOf(x[0]) >= 0;
          return h('button', { type: 'button', key: x[0], class: 'chip' + (on ? ' active' : ''), 'aria-pressed': on ? 'true' : 'false', 'data-review-reason': x[0] }, t(x[1]));
        })),
        h('input', { type: 'hidden', id: 'connection-review-rating', key: 'connection-review-rating', value: rating ? String(rating) : '' }),
        h('input', { type: 'hidden', id: 'connection-review-reasons', key: 'connection-review-reasons', value: reasons.join(',') }),
        h('textarea', { id: 'connection-review-comment', key: 'connection-review-comment', class: 'input', rows: '3', placeholder: t('reviewComment'), 'aria-label': t('reviewComment') }),
        str(cr.error) ? h('p', { class: 'err-text' }, str(cr.error)) : null,
        h('div', { class: 'row end' },
          actBtn('dismissConnectionReview', t('dismiss'), { class: 'btn ghost' }),
          actBtn('submitConnectionReview', t('send'), { class: 'btn primary' }, cr.submitting ? t('busyNow') : rating ? '' : t('chooseRating')))],
      { 'data-act': 'dismissConnectionReview' }));
    }
    if (ui.dialog === 'messages' && s.signedIn) {
      var items = M.messageItems(s.messages);
      var inflight = !!s.messageReadInFlight;
      out.push(dialog('messages', t('messages'), [
        str(s.messagesError) ? h('p', { class: 'err-text' }, str(s.messagesError)) : null,
        h('div', { class: 'row end' }, actBtn('markMessagesRead', t('markAllRead'), { class: 'btn small' }, inflight ? t('busyNow') : Math.trunc(num(s.unread)) ? '' : t('none'))),
        h('div', { class: 'msg-list' }, items.length ? items.map(function (m, i) {
          var id = pickStr(m, ['id']);
          var read = M.messageRead(m);
          return h('article', { class: 'msg' + (read ? '' : ' unread'), key: 'm' + id + ':' + i },
            h('div', { class: 'card-title-row' }, h('strong', { class: 'selectable' }, pickStr(m, ['title', 'subject'])),
              h('span', { class: 'muted' }, M.formatTime(pickStr(m, ['createdAt', 'created_at', 'time'])))),
            h('p', { class: 'selectable pre' }, pickStr(m, ['body', 'content', 'text', 'message'])),
            h('div', { class: 'row' },
              read ? null : actBtn('markMessageRead', t('markRead'), { class: 'btn small', 'data-message-id': id }, inflight ? t('busyNow') : ''),
              M.messageLink(m) ? actBtn('openMessageLink', t('open'), { class: 'btn small', 'data-message-id': id }) : null));
        }) : empty(t('noMessages')))],
      { 'data-dialog-close': 'messages' }));
    }
    if (ui.dialog === 'qr') {
      var qr = obj(s.shareLinkQR);
      if (Object.keys(qr).length) {
        out.push(dialog('qr', str(qr.title) || t('qrCode'), [
          str(qr.dataURL).indexOf('data:image/') === 0 ? h('img', { class: 'qr', src: str(qr.dataURL), alt: t('qrCode') }) : null,
          qr.valid === false ? h('p', { class: 'err-text' }, t('qrInvalid')) : null,
          h('p', { class: 'selectable mono small break' }, str(qr.url)),
          h('div', { class: 'row end' },
            actBtn('copyLink', t('copy'), { class: 'btn', 'data-link-id': String(Math.trunc(num(qr.id))) }),
            localBtn('closeLinkQR', t('close'), { class: 'btn primary' }))],
        { 'data-act': 'closeLinkQR' }));
      }
    }
    if (ui.dialog === 'editLink') {
      var link = M.shareLinkItems(s.subscriptionLinks).map(M.shareLinkView).filter(function (l) { return String(l.id) === String(ui.editLinkId); })[0];
      if (link) {
        var tr = link.trafficLimitBytes;
        var gb = tr > 0 && tr % 1073741824 === 0;
        out.push(dialog('edit-' + link.id, t('editLink') + ' · ' + (link.title || t('sharing')), [
          field(t('linkRemark'), input('edit-link-remark', { value: link.title })),
          field(t('changeEnd'), input('edit-link-end', { type: 'datetime-local', value: M.toLocalInput(link.endAt) })),
          h('div', { class: 'field' }, h('span', { class: 'field-label' }, t('changeTraffic')),
            h('div', { class: 'row' },
              input('edit-link-traffic', { type: 'number', min: '1', step: '1', value: tr > 0 ? String(gb ? tr / 1073741824 : Math.floor(tr / 1048576)) : '' }),
              h('select', { id: 'edit-link-traffic-unit', key: 'edit-link-traffic-unit', class: 'input', value: gb ? 'GB' : 'MB' },
                h('option', { value: 'GB' }, 'GB'), h('option', { value: 'MB' }, 'MB')))),
          h('div', { class: 'row end' },
            localBtn('closeEditLink', t('cancel'), { class: 'btn ghost' }),
            actBtn('updateLink', t('save'), { class: 'btn primary', 'data-link-id': String(link.id) }, s.loading ? t('busyNow') : ''))],
        { 'data-act': 'closeEditLink' }, { 'data-submit': 'updateLink' }));
      }
    }
    return out;
  }

  var PAGE_RENDERERS = { dashboard: renderDashboard, nodes: renderNodes, plans: renderPlans, account: renderAccount,
    logs: renderLogs, test: renderTest, settings: renderSettings };

  function renderPage(page, s, ui, lang) { return (PAGE_RENDERERS[page] || renderDashboard)(s, ui, lang); }

  // Every element description in a tree, depth first (used by the checks and by the page).
  function walk(tree, fn) {
    (Array.isArray(tree) ? tree : [tree]).forEach(function visit(n) {
      if (!n || typeof n !== 'object') return;
      fn(n);
      n.c.forEach(visit);
    });
  }

  var api = { h: h, NODE_ROW_HEIGHT: NODE_ROW_HEIGHT, renderNav: renderNav, renderTopbar: renderTopbar,
    renderBanner: renderBanner, renderStatusbar: renderStatusbar, renderPage: renderPage, renderDialogs: renderDialogs,
    renderDashboard: renderDashboard, renderNodes: renderNodes, renderPlans: renderPlans, renderAccount: renderAccount,
    renderLogs: renderLogs, renderTest: renderTest, renderSettings: renderSettings, walk: walk, updateInProgress: updateInProgress };
  if (node) module.exports = api;
  else root.TeskView = api;
})(typeof window !== 'undefined' ? window : this);
