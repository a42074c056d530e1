// The page's glue: receives snapshots, keeps the page's own state (filters, open dialogs, the
// chosen plan...), handles the page-local acts and redraws through view.js and vdom.js.
(function () {
  'use strict';

  var I18n = window.TeskI18n, M = window.TeskModel, V = window.TeskView, D = window.TeskDom;
  var LOCAL_ACTS = ['closeEditLink', 'closeLinkQR', 'editLink', 'language', 'logFilter', 'nodeFilter', 'nodeSort',
    'nodeGroup', 'nodeContinent', 'theme', 'toggleLanguage'];

  var snap = M.normalizeSnapshot({});
  var hasSnapshot = false;
  var lastSnapLanguage = null;
  var lastToastId = '';
  var toasts = [];
  var nodesRef = null, favRef = null, nodeUiKey = '';
  var frame = 0;
  var started = false;
  var decorated = false;
  var requestCounter = 0;
  var shownPage = '';
  var pageScroll = {};

  var ui = {
    page: M.pageFromHash(location.hash), pendingPage: null, pendingAt: 0,
    theme: loadTheme(), languageMenu: false, localLang: null,
    dialog: null, editLinkId: null, qrRequested: null,
    nodeUi: { search: '', filter: 'all', sort: 'default', group: '', continent: '' },
    nodeScrollTop: 0, nodeViewport: 600, ownSourceType: 'subscription',
    planId: null, planMonths: null, planChannel: null, quotedFor: null,
    authTab: 'login', registrationRequestId: '', logTab: 'app', logLevel: 'all',
    reviewRating: 0, reviewReasons: [], reviewId: '', tickerIndex: 0, now: Date.now(),
    pendingToggle: false, pendingSince: 0, sawLoading: false, toggleFailed: false,
    settingsDirty: false, linkDurationMinutes: '43200', linkTrafficBytes: '10737418240',
  };

  function bridge() {
    var w = window.webkit;
    return w && w.messageHandlers && w.messageHandlers.tavrin ? w.messageHandlers.tavrin : null;
  }
  function post(message) {
    var b = bridge();
    if (!b) return false;
    try { b.postMessage(message); return true; } catch (e) { return false; }
  }

  function lang() { return ui.localLang || I18n.normalizeLanguage(snap.language); }

  function loadTheme() {
    try { var t = window.localStorage.getItem('tesk.theme'); return t === 'light' || t === 'dark' ? t : 'system'; } catch (e) { return 'system'; }
  }
  function saveTheme() {
    try { window.localStorage.setItem('tesk.theme', ui.theme); } catch (e) { /* storage may be off */ }
  }
  function applyTheme() {
    var root = document.documentElement;
    if (ui.theme === 'system') root.removeAttribute('data-theme');
    else root.setAttribute('data-theme', ui.theme);
  }

  // ---------- snapshot intake ----------
  function apply(raw) {
    snap = M.normalizeSnapshot(raw);
    hasSnapshot = hasSnapshot || !!snap.hasSnapshot;
    var now = Date.now();
    ui.now = now;

    if (lastSnapLanguage !== null && snap.language !== lastSnapLanguage) ui.localLang = null;
    lastSnapLanguage = snap.language;

    if (ui.pendingPage && (snap.page === ui.pendingPage || now - ui.pendingAt > 1500)) ui.pendingPage = null;
    ui.page = ui.pendingPage || snap.page;

    if (ui.pendingToggle) {
      if (snap.connected) { ui.pendingToggle = false; ui.toggleFailed = false; }
      else if (snap.loading) ui.sawLoading = true;
      else if (ui.sawLoading || now - ui.pendingSince > 120000) { ui.pendingToggle = false; ui.toggleFailed = !!snap.errorMessage; }
    }
    if (snap.connected) ui.toggleFailed = false;

    var toast = snap.toast;
    var tid = M.str(toast.id);
    if (tid && tid !== lastToastId && M.str(toast.message)) {
      lastToastId = tid;
      showToast(M.str(toast.level) || 'ok', M.str(toast.message), tid);
    }

    var qr = snap.shareLinkQR;
    if (ui.qrRequested !== null && M.str(qr.id) === String(ui.qrRequested)) { ui.dialog = 'qr'; ui.qrRequested = null; }
    if (ui.dialog === 'messages' && !snap.signedIn) ui.dialog = null;
    var review = snap.connectionReview;
    if (M.str(review.id) !== ui.reviewId) { ui.reviewId = M.str(review.id); ui.reviewRating = 0; ui.reviewReasons = []; }

    schedule();
  }

  function schedule() {
    if (!started || frame) return;
    var raf = window.requestAnimationFrame || function (f) { return setTimeout(f, 16); };
    frame = raf(function () { frame = 0; render(); });
  }

  // ---------- drawing ----------
  function derived() {
    var nu = ui.nodeUi;
    var key = [nu.search, nu.filter, nu.sort, nu.group, nu.continent].join('\u0001');
    if (snap.nodes !== nodesRef || snap.favoriteNodeIds !== favRef || key !== nodeUiKey) {
      var sameNodes = snap.nodes === nodesRef;
      nodesRef = snap.nodes; favRef = snap.favoriteNodeIds; nodeUiKey = key;
      ui.filteredNodes = M.filterNodes(snap.nodes, snap.favoriteNodeIds, nu);
      ui.filteredNodeIdsJSON = M.nodeIdsJSON(ui.filteredNodes);
      if (!sameNodes) {
        var idx = {};
        snap.nodes.forEach(function (n) { if (M.isObj(n)) idx[M.str(n.id)] = n; });
        ui.nodeIndex = idx;
        ui.nodeFacets = M.nodeFacets(snap.nodes);
      }
    }
  }

  function patchInto(id, tree) {
    var el = document.getElementById(id);
    if (el) D.patch(el, tree);
  }

  function render() {
    var l = lang();
    document.documentElement.lang = l === 'zh' ? 'zh-CN' : l;
    derived();
    ui.now = Date.now();
    var listEl = document.getElementById('node-list');
    if (listEl && ui.page === 'nodes' && shownPage === 'nodes') { ui.nodeScrollTop = listEl.scrollTop; ui.nodeViewport = listEl.clientHeight || ui.nodeViewport; }
    var openBefore = ui.dialogKey || '';

    patchInto('sidebar', V.renderNav(snap, ui, l));
    patchInto('topbar', V.renderTopbar(snap, ui, l));
    patchInto('banner', V.renderBanner(snap, ui, l));
    var switched = shownPage !== ui.page;
    if (switched && shownPage) {
      var oldSec = document.getElementById('page-' + shownPage);
      if (oldSec) pageScroll[shownPage] = oldSec.scrollTop;
    }
    M.PAGES.forEach(function (p) {
      var sec = document.getElementById('page-' + p);
      if (!sec) return;
      var show = p === ui.page;
      if (sec.hidden === show) sec.hidden = !show;
    });
    patchInto('page-' + ui.page, hasSnapshot || !bridge() ? V.renderPage(ui.page, snap, ui, l) : [V.h('p', { class: 'empty' }, I18n.t(l, 'loading'))]);
    if (switched) {
      // Hidden sections lose their scroll offset; put back where the user was.
      var sec = document.getElementById('page-' + ui.page);
      if (sec) sec.scrollTop = pageScroll[ui.page] || 0;
      var list = ui.page === 'nodes' ? document.getElementById('node-list') : null;
      if (list) list.scrollTop = ui.nodeScrollTop;
      shownPage = ui.page;
    }
    var dialogs = V.renderDialogs(snap, ui, l);
    patchInto('overlay', dialogs);
    patchInto('statusbar', V.renderStatusbar(snap, ui, l));
    patchInto('toasts', toasts.map(function (t) {
      return V.h('div', { class: 'toast ' + (t.level === 'err' ? 'err' : t.level === 'warn' ? 'warn' : 'ok'), key: t.key, role: t.level === 'err' ? 'alert' : 'status' },
        V.h('span', { class: 'selectable' }, t.message),
        V.h('button', { type: 'button', class: 'icon-btn', 'data-toast-close': t.key, 'aria-label': I18n.t(l, 'close') }, '×'));
    }));

    if (hasSnapshot && !decorated) {
      var raf = window.requestAnimationFrame || function (f) { return setTimeout(f, 16); };
      raf(function () { setTimeout(decorate, 0); });
    }

    // Move focus into a dialog that has just opened.
    ui.dialogKey = dialogs.map(function (d) { return d.p.key; }).join(',');
    if (ui.dialogKey && ui.dialogKey !== openBefore) {
      var first = document.querySelector('#overlay .overlay:last-child .dialog button, #overlay .overlay:last-child .dialog input');
      if (first && typeof first.focus === 'function') first.focus();
    }
  }

  // The cards' soft shadows join once the first snapshot is on screen: drawn in software, they
  // would make that first frame some 80 ms later.
  function decorate() {
    if (decorated) return;
    decorated = true;
    document.documentElement.classList.add('decorated');
  }

  function showToast(level, message, id) {
    var key = 't' + id;
    toasts.push({ key: key, level: level, message: message });
    if (toasts.length > 3) toasts.shift();
    setTimeout(function () {
      toasts = toasts.filter(function (t) { return t.key !== key; });
      schedule();
    }, level === 'err' ? 8000 : 4500);
  }

  // ---------- page-local acts and side effects of posted acts ----------
  function postSettings(overrides) {
    if (!hasSnapshot) return;
    var msg = {
      act: 'saveSettings', apiBase: M.str(snap.apiBase), deviceName: M.str(snap.deviceName), language: M.str(snap.language),
      mixedPort: String(Math.trunc(M.num(snap.mixedPort))), autoCheckUpdate: String(!!snap.autoCheckUpdate),
      startOnBoot: String(!!snap.startOnBoot), autoConnect: String(!!snap.autoConnect), lanSharing: String(!!snap.lanSharing),
    };
    for (var k in overrides) msg[k] = overrides[k];
    post(msg);
  }

  function handleLocalAct(act, el) {
    var d = el.dataset;
    switch (act) {
      case 'theme':
        ui.theme = ui.theme === 'system' ? 'light' : ui.theme === 'light' ? 'dark' : 'system';
        saveTheme(); applyTheme(); break;
      case 'toggleLanguage': ui.languageMenu = !ui.languageMenu; break;
      case 'language': {
        var code = I18n.normalizeLanguage(d.lang);
        ui.localLang = code; ui.languageMenu = false;
        var sel = document.getElementById('setting-language-page-value');
        if (sel) { sel.value = code; sel.__dirty = false; }
        if (code !== I18n.normalizeLanguage(snap.language)) postSettings({ language: code });
        break;
      }
      case 'nodeFilter': ui.nodeUi.filter = d.filter || 'all'; resetNodeScroll(); break;
      case 'nodeSort': ui.nodeUi.sort = d.sort || 'default'; resetNodeScroll(); break;
      case 'nodeGroup': ui.nodeUi.group = d.group || ''; resetNodeScroll(); break;
      case 'nodeContinent': ui.nodeUi.continent = d.continent || ''; resetNodeScroll(); break;
      case 'logFilter': ui.logLevel = d.level || 'all'; break;
      case 'editLink': ui.dialog = 'editLink'; ui.editLinkId = d.linkId || ''; break;
      case 'closeEditLink': if (ui.dialog === 'editLink') ui.dialog = null; break;
      case 'closeLinkQR': if (ui.dialog === 'qr') ui.dialog = null; break;
    }
  }

  function resetNodeScroll() {
    var list = document.getElementById('node-list');
    if (list) list.scrollTop = 0;
    ui.nodeScrollTop = 0;
  }

  // Runs after the injected click script (which listens in the capture phase) has posted.
  function afterPostedAct(act, el) {
    var d = el.dataset;
    switch (act) {
      case 'toggle':
        if (!snap.connected) { ui.pendingToggle = true; ui.pendingSince = Date.now(); ui.sawLoading = false; ui.toggleFailed = false; }
        break;
      case 'notify': ui.dialog = 'messages'; break;
      case 'showLinkQR': ui.qrRequested = d.linkId || ''; if (M.str(snap.shareLinkQR.id) === ui.qrRequested) { ui.dialog = 'qr'; ui.qrRequested = null; } break;
      case 'updateLink': if (ui.dialog === 'editLink') ui.dialog = null; break;
      case 'authMode': ui.authTab = d.authMode === 'register' ? 'register' : 'login'; break;
      case 'planQuote': ui.quotedFor = { planId: parseInt(d.planId, 10), months: parseInt(d.months, 10) }; break;
      case 'saveSettings':
        document.querySelectorAll('[id^="setting-"]').forEach(function (f) { f.__dirty = false; });
        ui.settingsDirty = false; ui.localLang = null; break;
      case 'createLink':
        ['link-remark'].forEach(clearField); break;
      case 'redeem': clearField('redeem-code'); break;
      case 'changePassword':
        ['security-current-password', 'security-new-password', 'security-confirm-password'].forEach(clearField); break;
      case 'submitConnectionReview': clearField('connection-review-comment'); break;
    }
  }

  function clearField(id) {
    var f = document.getElementById(id);
    if (f) { f.value = ''; f.__dirty = false; }
  }

  function onClick(e) {
    var el = e.target && e.target.closest ? e.target.closest('[data-act],[data-page],[data-ticker-key],[data-toast-close],[data-dialog-close],[data-auth-tab],[data-own-source],[data-plan-pick],[data-plan-months],[data-plan-channel],[data-log-tab],[data-review-rating],[data-review-reason],[data-telemetry]') : null;
    if (!el) { if (ui.languageMenu) { ui.languageMenu = false; render(); } return; }
    if (el.disabled || el.getAttribute('aria-disabled') === 'true') return;
    var d = el.dataset;
    if (el.tagName === 'BUTTON') e.preventDefault();
    if (d.act) {
      if (LOCAL_ACTS.indexOf(d.act) >= 0) handleLocalAct(d.act, el);
      else afterPostedAct(d.act, el);
      if (d.act !== 'toggleLanguage' && d.act !== 'language') ui.languageMenu = false;
    } else if (d.page) {
      if (M.PAGES.indexOf(d.page) >= 0) { ui.page = d.page; ui.pendingPage = bridge() ? d.page : null; ui.pendingAt = Date.now(); }
      ui.languageMenu = false;
    } else if (d.tickerKey) {
      post({ act: 'dismissTicker', key: d.tickerKey });
    } else if (d.toastClose) {
      toasts = toasts.filter(function (t) { return t.key !== d.toastClose; });
    } else if (d.dialogClose) {
      if (ui.dialog === d.dialogClose) ui.dialog = null;
    } else if (d.authTab) {
      ui.authTab = d.authTab;
    } else if (d.ownSource) {
      ui.ownSourceType = d.ownSource === 'configuration' ? 'configuration' : 'subscription';
    } else if (d.planPick) {
      var pid = parseInt(d.planPick, 10);
      if (ui.planId !== pid) { ui.planId = pid; ui.planMonths = null; ui.quotedFor = null; }
    } else if (d.planMonths) {
      ui.planMonths = parseInt(d.planMonths, 10);
    } else if (d.planChannel) {
      ui.planChannel = d.planChannel;
    } else if (d.logTab) {
      ui.logTab = d.logTab;
    } else if (d.reviewRating) {
      ui.reviewRating = parseInt(d.reviewRating, 10) || 0;
    } else if (d.reviewReason) {
      var r = d.reviewReason, i = ui.reviewReasons.indexOf(r);
      ui.reviewReasons = i >= 0 ? ui.reviewReasons.filter(function (x) { return x !== r; }) : ui.reviewReasons.concat([r]);
    } else if (d.telemetry) {
      postSettings({ activationTelemetry: d.telemetry });
    }
    render();
  }

  var emailTimer = 0;
  function checkRegistrationEmail() {
    var f = document.getElementById('login-email');
    if (!f || ui.authTab !== 'register' || snap.signedIn) return;
    var email = f.value.trim();
    if (!email) return;
    requestCounter += 1;
    ui.registrationRequestId = 'reg-' + Date.now().toString(36) + '-' + requestCounter;
    post({ act: 'checkRegistrationEmail', email: email, requestId: ui.registrationRequestId });
  }

  function onInput(e) {
    var el = e.target;
    if (!el || !el.id) return;
    el.__dirty = true;
    var id = el.id;
    if (id === 'node-search') { ui.nodeUi.search = el.value; resetNodeScroll(); render(); return; }
    if (id.indexOf('setting-') === 0) { if (!ui.settingsDirty) { ui.settingsDirty = true; render(); } return; }
    if (id === 'link-duration-amount' || id === 'link-duration-unit' || id === 'link-traffic-amount' || id === 'link-traffic-unit') {
      var v = function (x) { var f = document.getElementById(x); return f ? f.value : ''; };
      ui.linkDurationMinutes = M.durationMinutes(v('link-duration-amount'), v('link-duration-unit'));
      ui.linkTrafficBytes = M.trafficBytes(v('link-traffic-amount'), v('link-traffic-unit'));
      var dm = document.getElementById('link-duration-minutes'), tb = document.getElementById('link-traffic-bytes');
      if (dm) dm.value = ui.linkDurationMinutes;
      if (tb) tb.value = ui.linkTrafficBytes;
      return;
    }
    if (id === 'login-email' && ui.authTab === 'register') {
      clearTimeout(emailTimer);
      emailTimer = setTimeout(checkRegistrationEmail, 700);
    }
  }

  // Enter in a text field of a form presses that form's own button (named by its data-submit),
  // as a form would; the button's click goes the way of every other click.
  function submitOnEnter(e) {
    var f = e.target;
    if (e.isComposing || e.shiftKey || e.altKey || e.ctrlKey || e.metaKey) return false;
    if (!f || f.tagName !== 'INPUT' || /^(checkbox|radio|button|submit|reset|hidden|file|range|color)$/.test(f.type)) return false;
    var form = f.closest ? f.closest('[data-submit]') : null;
    if (!form) return false;
    var act = form.getAttribute('data-submit');
    var buttons = form.querySelectorAll('button[data-act]');
    for (var i = 0; i < buttons.length; i++) {
      if (buttons[i].getAttribute('data-act') !== act) continue;
      e.preventDefault();
      if (!buttons[i].disabled) buttons[i].click();
      return true;
    }
    return false;
  }

  function onKey(e) {
    if (e.key === 'Enter' && submitOnEnter(e)) return;
    if (e.key !== 'Escape') return;
    if (ui.languageMenu) ui.languageMenu = false;
    else if (ui.dialog) ui.dialog = null;
    else return;
    render();
  }

  function onScroll(e) {
    if (e.target && e.target.id === 'node-list') {
      ui.nodeScrollTop = e.target.scrollTop;
      ui.nodeViewport = e.target.clientHeight;
      schedule();
    }
  }

  // The edit dialog's fields, as the share-link update act expects them; null when no edit is open.
  window.TAVRINShareLinkUpdatePayload = function () {
    if (ui.dialog !== 'editLink') return null;
    var v = function (x) { var f = document.getElementById(x); return f ? f.value : ''; };
    var link = M.shareLinkItems(snap.subscriptionLinks).map(M.shareLinkView).filter(function (l) { return String(l.id) === String(ui.editLinkId); })[0];
    if (!link) return null;
    return M.shareLinkUpdatePayload({ remark: v('edit-link-remark'), endLocal: v('edit-link-end'),
      trafficAmount: v('edit-link-traffic'), trafficUnit: v('edit-link-traffic-unit') }, link);
  };

  var pendingRaw = null;
  // The snapshot as the shell last handed it over and its number, the base of the next patch.
  var lastRaw = null, lastSeq = 0;
  function take(snapshot) {
    if (!started) { pendingRaw = snapshot; return; }
    apply(snapshot);
  }
  window.TAVRINNative = {
    // A whole snapshot; `seq` (optional) numbers it for the patches that follow.
    apply: function (snapshot, seq) {
      lastRaw = snapshot; lastSeq = typeof seq === 'number' ? seq : 0;
      take(snapshot);
      return true;
    },
    // What changed since snapshot `base`; false (nothing taken in) when that is not the one the
    // page holds or the patch does not fit it, and the shell then sends the newest snapshot whole.
    patch: function (patch, base, seq) {
      if (lastRaw === null || !lastSeq || base !== lastSeq) return false;
      var next;
      try { next = M.applyPatch(lastRaw, patch); } catch (e) { return false; }
      lastRaw = next; lastSeq = seq;
      take(next);
      return true;
    },
  };

  function start() {
    if (started) return;
    started = true;
    applyTheme();
    document.addEventListener('click', onClick, false);
    document.addEventListener('input', onInput, false);
    document.addEventListener('change', onInput, false);
    document.addEventListener('keydown', onKey, false);
    document.addEventListener('scroll', onScroll, true);
    document.addEventListener('focusout', function (e) { if (e.target && e.target.id === 'login-email') { clearTimeout(emailTimer); checkRegistrationEmail(); } }, false);
    window.addEventListener('resize', schedule, false);
    var mq = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
    if (mq && mq.addEventListener) mq.addEventListener('change', schedule);
    // Clocks on the page: the connection timer, guest time left and the ticker.
    setInterval(function () {
      if (snap.connected || snap.guestActive || snap.connectionPhase === 'reconnecting') { ui.now = Date.now(); schedule(); }
    }, 1000);
    var tickerLast = Date.now();
    setInterval(function () {
      var items = snap.ticker.items;
      var every = Math.min(60, Math.max(3, M.num(snap.ticker.settings.intervalSeconds) || 6)) * 1000;
      if (items.length > 1 && Date.now() - tickerLast >= every) { tickerLast = Date.now(); ui.tickerIndex += 1; schedule(); }
    }, 1000);
    if (pendingRaw !== null) { apply(pendingRaw); pendingRaw = null; }
    // Without a snapshot (no shell around the page) the shadows do not wait for one.
    setTimeout(decorate, 1000);
    render();
    post({ act: 'webviewReady', ready: true });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
