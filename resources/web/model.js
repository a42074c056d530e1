// Pure derivations over the snapshot: formatting, the connection state, node filtering and
// sorting, and the small tolerant readers for the service objects that arrive unchanged.
(function (root) {
  'use strict';

  function isObj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function obj(v) { return isObj(v) ? v : {}; }
  function arr(v) { return Array.isArray(v) ? v : []; }
  function str(v) {
    if (v === null || v === undefined) return '';
    if (typeof v === 'string') return v;
    if (typeof v === 'number' || typeof v === 'boolean') return String(v);
    return '';
  }
  function num(v) {
    if (typeof v === 'number') return isFinite(v) ? v : 0;
    if (typeof v === 'string' && v.trim() !== '') { var n = Number(v); return isFinite(n) ? n : 0; }
    return 0;
  }
  function flag(v) {
    if (v === true) return true;
    if (typeof v === 'number') return v !== 0;
    if (typeof v === 'string') { var s = v.toLowerCase(); return s === 'true' || s === '1' || s === 'yes' || s === 'on'; }
    return false;
  }
  // First present key wins, whatever its value, as the service readers do.
  function pick(o, keys) {
    o = obj(o);
    for (var i = 0; i < keys.length; i++) if (Object.prototype.hasOwnProperty.call(o, keys[i])) return o[keys[i]];
    return undefined;
  }
  function pickStr(o, keys) { return str(pick(o, keys)); }
  function pickNum(o, keys) { return num(pick(o, keys)); }
  function listOf(o, keys) {
    var v = pick(o, keys);
    return arr(v).filter(isObj);
  }

  // Snapshot with every key present, so a partial or "{}" push never breaks drawing.
  function normalizeSnapshot(s) {
    s = obj(s);
    var out = {};
    for (var k in s) if (Object.prototype.hasOwnProperty.call(s, k)) out[k] = s[k];
    out.page = PAGES.indexOf(str(s.page)) >= 0 ? str(s.page) : 'dashboard';
    ['testPageAd', 'ticker', 'guestAccess', 'connectionReview', 'authConfig', 'auth', 'accountDeletionError',
      'subscription', 'planCheckoutQuote', 'pendingPlanPayment', 'ownNodeImport', 'dashboard', 'profile',
      'subscriptionDetail', 'subscriptionEligibility', 'messages', 'sessions', 'wallet', 'invite', 'orders',
      'settings', 'subscriptionLinks', 'shareLinkQR', 'liveTraffic', 'networkDiagnostics', 'ipTest',
      'releaseInfo', 'updateDecision', 'updateState', 'routing', 'routingPreview', 'deviceChallenge', 'toast'
    ].forEach(function (k) { out[k] = obj(s[k]); });
    ['testingNodeIds', 'favoriteNodeIds', 'planPurchaseOptions', 'paymentMethods', 'pendingPlanPayments',
      'applicationRoutingRules', 'applicationCatalog', 'connectionLogs', 'debugLogs', 'nodes', 'plans', 'logs'
    ].forEach(function (k) { out[k] = arr(s[k]); });
    // Copies: the pushed value stays as it came, the base of the next patch.
    out.auth = copyObj(out.auth);
    out.auth.registrationEmail = obj(out.auth.registrationEmail);
    out.ticker = copyObj(out.ticker);
    out.ticker.items = arr(out.ticker.items).filter(isObj);
    out.ticker.settings = obj(out.ticker.settings);
    return out;
  }

  var hasOwn = Object.prototype.hasOwnProperty;
  function setOwn(o, k, v) {
    // "__proto__" is an ordinary key in JSON; plain assignment would set the prototype.
    if (k === '__proto__') Object.defineProperty(o, k, { value: v, writable: true, enumerable: true, configurable: true });
    else o[k] = v;
  }
  function copyObj(o) {
    if (!hasOwn.call(o, '__proto__')) return Object.assign({}, o);
    var out = {};
    for (var k in o) if (hasOwn.call(o, k)) setOwn(out, k, o[k]);
    return out;
  }

  // The value a patch from the shell makes of `base`, the value the page took in last:
  // {v: X} is X; {o: {key: P}} the object with those members patched; {n: N, a: [i, P, ...]}
  // the array of N elements with element i patched by P. What the patch leaves out is kept as it
  // is (the same objects); base itself is not changed.
  function applyPatch(base, p) {
    if (p === null || typeof p !== 'object') throw new TypeError('not a patch');
    if (hasOwn.call(p, 'v')) return p.v;
    var out, k, i;
    var members = p.o, elements = p.a;
    if (members !== null && typeof members === 'object') {
      if (!isObj(base)) throw new TypeError('patch of an object on something else');
      out = copyObj(base);
      for (k in members) if (hasOwn.call(members, k)) setOwn(out, k, applyPatch(base[k], members[k]));
      return out;
    }
    if (Array.isArray(elements) && typeof p.n === 'number') {
      if (!Array.isArray(base)) throw new TypeError('patch of an array on something else');
      out = base.slice(0, p.n);
      for (i = 0; i + 1 < elements.length; i += 2) out[elements[i]] = applyPatch(base[elements[i]], elements[i + 1]);
      if (out.length !== p.n) throw new TypeError('array patch leaves a gap');
      return out;
    }
    throw new TypeError('not a patch');
  }

  // The ids of a node list as the act "testVisibleNodes" carries them.
  function nodeIdsJSON(nodes) {
    return JSON.stringify(arr(nodes).map(function (n) { return str(obj(n).id); }));
  }

  var PAGES = ['dashboard', 'nodes', 'plans', 'account', 'logs', 'test', 'settings'];

  function pageFromHash(hash) {
    var m = /(?:^|[#&])page=([a-z]+)/.exec(String(hash || ''));
    return m && PAGES.indexOf(m[1]) >= 0 ? m[1] : 'dashboard';
  }

  // ---- Formatting ----
  function formatBytes(bytes) {
    if (bytes === null || bytes === undefined) return '';
    var b = num(bytes);
    var neg = b < 0; if (neg) b = -b;
    var units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
    var i = 0;
    while (b >= 1024 && i < units.length - 1) { b /= 1024; i++; }
    var text = i === 0 ? String(Math.round(b)) : (b >= 100 ? b.toFixed(0) : b >= 10 ? b.toFixed(1) : b.toFixed(2));
    return (neg ? '-' : '') + text + ' ' + units[i];
  }
  function formatRate(bps) { return formatBytes(bps) + '/s'; }

  var ZERO_DECIMAL = ['JPY', 'KRW', 'VND', 'IDR', 'CLP', 'ISK', 'HUF', 'TWD', 'UGX'];
  function formatMoney(cents, currency) {
    var cur = str(currency || 'USD').toUpperCase() || 'USD';
    var c = Math.trunc(num(cents));
    var digits = ZERO_DECIMAL.indexOf(cur) >= 0 ? 0 : 2;
    var value = digits ? c / 100 : c;
    var symbols = { USD: '$', CNY: '¥', EUR: '€', GBP: '£', JPY: '¥', BRL: 'R$', IDR: 'Rp ', HKD: 'HK$' };
    var text = value.toFixed(digits);
    return symbols[cur] ? symbols[cur] + text : text + ' ' + cur;
  }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }
  function formatDuration(ms) {
    var s = Math.max(0, Math.floor(num(ms) / 1000));
    var h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
    if (h >= 48) return Math.floor(h / 24) + 'd ' + (h % 24) + 'h';
    return (h ? h + ':' + pad2(m) : m) + ':' + pad2(sec);
  }
  // Service times are texts; show the date part readably when they parse.
  function formatTime(text) {
    var t = str(text);
    if (!t) return '';
    var d = new Date(t);
    if (isNaN(d.getTime())) return t;
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }
  function formatTimestampMs(ms) {
    var n = num(ms);
    if (!n) return '';
    var d = new Date(n);
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
  }

  // ---- Connection ----
  // ui.pendingToggle: the user asked to connect and the answer has not come yet.
  function connectionState(s, ui) {
    ui = ui || {};
    var phase = str(s.modeSwitchPhase);
    if (phase === 'applying' || phase === 'rollback') return { kind: 'switching', phase: phase };
    var conn = str(s.connectionPhase);
    if (s.connected) return { kind: conn === 'verifying' ? 'verifying' : 'connected' };
    if (conn === 'reconnecting') {
      var left = Math.max(0, Math.ceil((num(s.reconnectAtMs) - (ui.now || Date.now())) / 1000));
      return { kind: 'reconnecting', seconds: left };
    }
    if (conn === 'connecting' || (ui.pendingToggle && s.loading)) return { kind: 'connecting' };
    if (phase === 'failed') return { kind: 'failed', reason: str(s.errorMessage) };
    if (ui.toggleFailed && str(s.errorMessage)) return { kind: 'failed', reason: str(s.errorMessage) };
    if (!s.canUseProxy) return { kind: 'locked' };
    return { kind: 'idle' };
  }

  function toggleControl(s, ui) {
    var st = connectionState(s, ui);
    if (st.kind === 'connected' || st.kind === 'verifying' || st.kind === 'reconnecting')
      return { disabled: false, label: 'disconnect', reason: '' };
    if (st.kind === 'switching') return { disabled: true, label: 'disconnect', reason: 'modeBusy' };
    if (st.kind === 'connecting') return { disabled: true, label: 'connect', reason: 'busyNow' };
    if (!s.canUseProxy) return { disabled: true, label: 'connect', reason: 'needProxyAccess' };
    return { disabled: false, label: 'connect', reason: '' };
  }

  // ---- Subscription ----
  function accessKey(kind) {
    return { available: 'accessAvailable', quota_exceeded: 'accessQuota', expired: 'accessExpired',
      inactive: 'accessInactive', server_blocked: 'accessBlocked' }[str(kind)] || '';
  }

  function quotaView(s, nowMs) {
    if (s.signedIn) {
      var sub = obj(s.subscription);
      if (!s.subscriptionLoaded) return { kind: 'loading' };
      var status = str(sub.status);
      var unlimited = str(sub.trafficMode) === 'unlimited' || sub.totalBytes === null;
      return {
        kind: 'subscription',
        planName: str(sub.planName),
        status: status,
        accessKind: str(sub.accessKind),
        accessMessage: str(sub.accessMessage),
        blocked: !!sub.blocked,
        unlimited: unlimited && str(sub.trafficMode) !== 'limited',
        usedBytes: num(sub.usedBytes),
        totalBytes: sub.totalBytes === null ? null : num(sub.totalBytes),
        remainingBytes: num(sub.remainingBytes),
        percentAvailable: Math.trunc(num(sub.percentAvailable)),
        progress: Math.min(1, Math.max(0, num(sub.progress))),
        remainingDays: Math.trunc(num(sub.remainingDays)),
        endAt: str(sub.endAt),
        startAt: str(sub.startAt),
        deviceLimit: Math.trunc(num(sub.deviceLimit)),
        queuedPlans: arr(sub.queuedPlans).filter(isObj),
      };
    }
    if (s.guestActive) {
      var g = obj(s.guestAccess);
      var limit = g.trafficLimitBytes === null || g.trafficLimitBytes === undefined ? null : num(g.trafficLimitBytes);
      var used = num(g.trafficUsedBytes);
      var leftMs = num(g.expiresAt) * 1000 - (nowMs || Date.now());
      return {
        kind: 'guest',
        unlimited: limit === null,
        usedBytes: used,
        totalBytes: limit,
        remainingBytes: limit === null ? 0 : Math.max(0, limit - used),
        progress: limit ? Math.min(1, Math.max(0, used / limit)) : 0,
        expiresInMs: Math.max(0, leftMs),
        bandwidthLimitBps: num(g.bandwidthLimitBps),
        nodeLimit: Math.trunc(num(g.nodeLimit)),
        trafficMode: str(g.trafficMode),
      };
    }
    return { kind: 'none' };
  }

  // ---- Nodes ----
  var CONTINENTS = {
    asia: 'CN HK TW MO JP KR KP SG MY TH VN PH ID IN PK BD LK NP MM KH LA MN KZ UZ KG TJ TM AE SA QA KW BH OM IL JO LB SY IQ IR TR AZ GE AM YE AF BN TL MV BT PS',
    europe: 'GB UK IE FR DE NL BE LU CH AT IT ES PT SE NO DK FI IS PL CZ SK HU RO BG GR RS HR SI BA ME MK AL MD UA BY RU LT LV EE MT CY LI MC SM AD VA XK',
    northAmerica: 'US CA MX GT BZ SV HN NI CR PA CU DO HT JM BS BB TT PR',
    southAmerica: 'BR AR CL PE CO VE EC BO PY UY GY SR',
    oceania: 'AU NZ FJ PG SB VU WS TO',
    africa: 'ZA EG NG KE MA DZ TN GH ET TZ UG SN CI CM AO MZ ZW ZM RW MU LY SD',
  };
  var CONTINENT_OF = {};
  Object.keys(CONTINENTS).forEach(function (c) {
    CONTINENTS[c].split(' ').forEach(function (cc) { CONTINENT_OF[cc] = c; });
  });
  var CONTINENT_ORDER = ['asia', 'europe', 'northAmerica', 'southAmerica', 'oceania', 'africa', 'other'];
  function continentOf(node) {
    var cc = str(node.countryCode).trim().toUpperCase();
    return CONTINENT_OF[cc] || 'other';
  }
  function groupOf(node) {
    return str(node.routeCategory) || str(node.tier) || str(node.label) || '';
  }

  function nodeUsable(node) {
    return !node.locked && node.connectable !== false && str(node.status || 'available') === 'available';
  }

  // ui: {search, filter ('all'|'favorites'|'available'|'own'), sort ('default'|'latency'|'name'),
  //      group ('' = all), continent ('' = all)}
  function filterNodes(nodes, favoriteIds, ui) {
    ui = ui || {};
    var favs = {};
    arr(favoriteIds).forEach(function (id) { favs[str(id)] = true; });
    var q = str(ui.search).trim().toLowerCase();
    var out = [];
    for (var i = 0; i < nodes.length; i++) {
      var n = nodes[i];
      if (!isObj(n)) continue;
      if (ui.filter === 'favorites' && !favs[str(n.id)]) continue;
      if (ui.filter === 'available' && !nodeUsable(n)) continue;
      if (ui.filter === 'own' && !n.isImported) continue;
      if (ui.group && groupOf(n) !== ui.group) continue;
      if (ui.continent && continentOf(n) !== ui.continent) continue;
      if (q) {
        var hay = (str(n.name) + ' ' + str(n.region) + ' ' + str(n.country) + ' ' + str(n.city) + ' ' +
          str(n.countryCode) + ' ' + str(n.tag) + ' ' + arr(n.tags).join(' ')).toLowerCase();
        if (hay.indexOf(q) < 0) continue;
      }
      out.push(n);
    }
    if (ui.sort === 'latency') {
      out = out.map(function (n, i) { return { n: n, i: i }; }).sort(function (a, b) {
        var la = num(a.n.latencyMs), lb = num(b.n.latencyMs);
        var ka = la > 0 ? la : Infinity, kb = lb > 0 ? lb : Infinity;
        return ka === kb ? a.i - b.i : ka - kb;
      }).map(function (x) { return x.n; });
    } else if (ui.sort === 'name') {
      out = out.slice().sort(function (a, b) {
        return str(a.name).localeCompare(str(b.name), undefined, { numeric: true, sensitivity: 'base' });
      });
    }
    return out;
  }

  function nodeFacets(nodes) {
    var groups = {}, continents = {};
    nodes.forEach(function (n) {
      if (!isObj(n)) return;
      var g = groupOf(n); if (g) groups[g] = (groups[g] || 0) + 1;
      var c = continentOf(n); continents[c] = (continents[c] || 0) + 1;
    });
    return {
      groups: Object.keys(groups).sort(),
      continents: CONTINENT_ORDER.filter(function (c) { return continents[c]; }),
    };
  }

  function latencyClass(ms) {
    var v = num(ms);
    if (v <= 0) return 'none';
    if (v < 150) return 'good';
    if (v < 400) return 'fair';
    return 'poor';
  }

  // Windowing of the node list: the rows to draw for a scroll offset.
  function windowRange(count, rowHeight, scrollTop, viewport, overscan) {
    overscan = overscan === undefined ? 8 : overscan;
    if (count <= 0) return { start: 0, end: 0, top: 0, bottom: 0 };
    var first = Math.floor(Math.max(0, scrollTop) / rowHeight);
    var visible = Math.ceil(Math.max(viewport, rowHeight) / rowHeight);
    var start = Math.max(0, Math.min(count - 1, first - overscan));
    var end = Math.min(count, first + visible + overscan);
    if (end <= start) end = Math.min(count, start + 1);
    return { start: start, end: end, top: start * rowHeight, bottom: (count - end) * rowHeight };
  }

  // ---- Account data (service objects arrive as sent; several spellings are accepted) ----
  function sessionItems(sessions) { return listOf(sessions, ['items', 'sessions']); }
  function shareLinkItems(links) {
    var items = listOf(links, ['items']).filter(function (o) { return Object.keys(o).length; });
    if (!items.length) items = listOf(links, ['links']).filter(function (o) { return Object.keys(o).length; });
    return items;
  }
  function shareLinkView(link) {
    return {
      id: Math.trunc(num(link.id)),
      url: pickStr(link, ['url', 'clashUrl', 'clash_url', 'subscriptionUrl', 'subscription_url', 'subscribeUrl', 'subscribe_url']),
      title: pickStr(link, ['remark', 'name', 'title']),
      status: pickStr(link, ['status']).toLowerCase(),
      startAt: pickStr(link, ['startAt', 'start_at', 'createdAt', 'created_at']),
      endAt: pickStr(link, ['endAt', 'end_at']),
      trafficLimitBytes: pickNum(link, ['trafficLimitBytes', 'traffic_limit_bytes']),
      trafficUsedBytes: pickNum(link, ['trafficUsedBytes', 'traffic_used_bytes', 'usedBytes', 'used_bytes']),
    };
  }
  function linkActive(view) { return view.status === '' || view.status === 'active'; }
  function shareLinkLimit(links, profile) {
    var cands = [pick(links, ['deviceLimit']), pick(links, ['device_limit']), pick(links, ['linkLimit']),
      pick(links, ['link_limit']), pick(links, ['limit']), pick(profile, ['subscriptionLinkLimit']),
      pick(profile, ['subscription_link_limit']), pick(profile, ['deviceLimit']), pick(profile, ['device_limit'])];
    for (var i = 0; i < cands.length; i++) { var n = Math.trunc(num(cands[i])); if (n > 0) return n; }
    return 0;
  }
  function messageItems(messages) { return arr(obj(messages).items).map(obj); }
  // The message's web link as the application chooses it (first http or https address with a
  // host and no user part, direct or inside an action container); empty when the message has
  // none, so the page offers no "Open" that would do nothing.
  var messageURLKeys = ['actionUrl', 'action_url', 'actionLink', 'action_link', 'targetUrl', 'target_url',
    'downloadUrl', 'download_url', 'url', 'link', 'href', 'deepLink', 'deep_link'];
  var messageContainerKeys = ['action', 'actionData', 'action_data', 'cta', 'button', 'target', 'payload'];
  function webLink(text) {
    if (typeof text !== 'string') return '';
    text = text.trim();
    // The URL parser takes the path after an empty authority for the host: that is no host.
    if (!/^[a-z][a-z0-9+.-]*:\/\/[^\/?#]/i.test(text)) return '';
    var u;
    try { u = new URL(text); } catch (e) { return ''; }
    var scheme = u.protocol.replace(/:$/, '');
    if ((scheme !== 'http' && scheme !== 'https') || !u.hostname || u.username || u.password) return '';
    return u.href;
  }
  function messageLink(m) {
    m = obj(m);
    var candidates = [];
    messageURLKeys.forEach(function (k) { if (typeof m[k] === 'string') candidates.push(m[k]); });
    messageContainerKeys.forEach(function (k) {
      var v = m[k];
      if (typeof v === 'string') candidates.push(v);
      else if (isObj(v)) messageURLKeys.forEach(function (u) { if (typeof v[u] === 'string') candidates.push(v[u]); });
    });
    for (var i = 0; i < candidates.length; i++) { var link = webLink(candidates[i]); if (link) return link; }
    return '';
  }
  function messageRead(m) { return flag(pick(m, ['read', 'isRead', 'is_read'])) || !!pickStr(m, ['readAt', 'read_at']); }

  function planFeatures(plan) { return arr(plan.description).map(str).filter(Boolean); }

  function purchaseMonths(options, planId) {
    var out = [];
    arr(options).forEach(function (o) {
      o = obj(o);
      var pid = Math.trunc(pickNum(o, ['planId', 'plan_id']));
      if (pid && pid !== planId) return;
      var m = Math.trunc(pickNum(o, ['months', 'month', 'periodMonths', 'period_months']));
      if (m > 0 && out.indexOf(m) < 0) out.push(m);
    });
    out.sort(function (a, b) { return a - b; });
    return out.length ? out : [1];
  }
  function paymentMethodList(methods) {
    return arr(methods).map(obj).map(function (m) {
      return { code: pickStr(m, ['code', 'channel', 'id', 'method']), name: pickStr(m, ['name', 'label', 'title', 'code']) };
    }).filter(function (m) { return m.code; });
  }
  function quoteView(q) {
    q = obj(q);
    if (!Object.keys(q).length) return null;
    return {
      quoteId: pickStr(q, ['quoteId', 'quote_id']),
      planId: Math.trunc(pickNum(q, ['planId', 'plan_id'])),
      months: Math.trunc(pickNum(q, ['months'])),
      durationDays: Math.trunc(pickNum(q, ['durationDays', 'duration_days'])),
      amountCents: Math.trunc(pickNum(q, ['amountCents', 'amount_cents'])),
      walletAppliedCents: Math.trunc(pickNum(q, ['walletAppliedCents', 'wallet_applied_cents'])),
      externalAmountCents: Math.trunc(pickNum(q, ['externalAmountCents', 'external_amount_cents'])),
      currency: pickStr(q, ['currency']) || 'USD',
    };
  }

  function filterLogs(logs, level) {
    if (!level || level === 'all') return logs;
    return logs.filter(function (l) { return str(obj(l).level).toLowerCase() === level; });
  }
  function logLine(l) {
    l = obj(l);
    return '[' + (str(l.time) || formatTimestampMs(l.timestamp)) + '] ' + str(l.level).toUpperCase() + ' ' + str(l.message);
  }
  // One connection record as its row shows it and as it is copied: the time, the level, the
  // status unless it is the plain "recorded", the core's rule, the message (host → outbound →
  // node); the debug list adds the record's detail line. The payload is left out when it only
  // repeats the host, which the message already starts with.
  function connLogParts(l, detail) {
    l = obj(l);
    var status = str(l.status);
    var rule = str(l.rule);
    var payload = str(l.rulePayload);
    if (rule && payload && payload.toLowerCase() !== str(l.host).toLowerCase()) rule += '(' + payload + ')';
    return {
      time: str(l.time) || formatTimestampMs(l.timestamp),
      level: str(l.level).toUpperCase(),
      text: [status === 'recorded' ? '' : status, rule, str(l.message)].filter(Boolean).join('  '),
      detail: detail ? str(l.raw) : '',
    };
  }
  // The copied text of a row's parts.
  function connLogText(p) {
    return [p.time, p.level, p.text, p.detail].filter(Boolean).join('  ');
  }
  function connLogLine(l, detail) {
    return connLogText(connLogParts(l, detail));
  }

  // Share-link edit: the update payload from the dialog's fields.
  function shareLinkUpdatePayload(form, original) {
    form = obj(form);
    var payload = { editRemark: str(form.remark).trim(), editEndAt: '', editTimeChanged: false,
      editTrafficChanged: false, editTrafficBytes: 0, editTrafficUnit: str(form.trafficUnit) || 'MB' };
    if (form.endLocal) {
      var d = new Date(form.endLocal);
      if (!isNaN(d.getTime())) {
        payload.editEndAt = d.toISOString();
        var origEnd = new Date(str(obj(original).endAt)).getTime();
        payload.editTimeChanged = isNaN(origEnd) || Math.abs(origEnd - d.getTime()) >= 60000;
      }
    }
    var amount = num(form.trafficAmount);
    if (amount > 0) {
      var unitBytes = payload.editTrafficUnit === 'GB' ? 1073741824 : 1048576;
      payload.editTrafficBytes = Math.floor(amount * unitBytes);
      payload.editTrafficChanged = payload.editTrafficBytes !== Math.floor(num(obj(original).trafficLimitBytes));
    }
    return payload;
  }

  function durationMinutes(amount, unit) {
    var a = num(amount);
    if (a <= 0) return '';
    var f = unit === 'day' ? 1440 : unit === 'hour' ? 60 : 1;
    return String(Math.floor(a * f));
  }
  function trafficBytes(amount, unit) {
    var a = num(amount);
    if (a <= 0) return '';
    return String(Math.floor(a * (unit === 'GB' ? 1073741824 : 1048576)));
  }

  function toLocalInput(text) {
    var d = new Date(str(text));
    if (isNaN(d.getTime())) return '';
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + 'T' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }

  function tickerKey(item) {
    item = obj(item);
    return Math.trunc(num(item.id)) + ':' + Math.max(1, Math.trunc(num(item.revision)));
  }

  var api = {
    PAGES: PAGES, isObj: isObj, obj: obj, arr: arr, str: str, num: num, flag: flag, pick: pick,
    pickStr: pickStr, pickNum: pickNum, normalizeSnapshot: normalizeSnapshot, applyPatch: applyPatch, pageFromHash: pageFromHash,
    formatBytes: formatBytes, formatRate: formatRate, formatMoney: formatMoney, formatDuration: formatDuration,
    formatTime: formatTime, formatTimestampMs: formatTimestampMs, connectionState: connectionState,
    toggleControl: toggleControl, accessKey: accessKey, quotaView: quotaView, continentOf: continentOf,
    groupOf: groupOf, nodeUsable: nodeUsable, filterNodes: filterNodes, nodeFacets: nodeFacets, nodeIdsJSON: nodeIdsJSON,
    latencyClass: latencyClass, windowRange: windowRange, sessionItems: sessionItems,
    shareLinkItems: shareLinkItems, shareLinkView: shareLinkView, linkActive: linkActive,
    shareLinkLimit: shareLinkLimit, messageItems: messageItems, messageLink: messageLink,
    messageRead: messageRead, planFeatures: planFeatures, purchaseMonths: purchaseMonths,
    paymentMethodList: paymentMethodList, quoteView: quoteView, filterLogs: filterLogs, logLine: logLine,
    connLogParts: connLogParts, connLogText: connLogText, connLogLine: connLogLine, shareLinkUpdatePayload: shareLinkUpdatePayload,
    durationMinutes: durationMinutes, trafficBytes: trafficBytes, toLocalInput: toLocalInput,
    tickerKey: tickerKey, CONTINENT_ORDER: CONTINENT_ORDER,
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.TeskModel = api;
})(typeof window !== 'undefined' ? window : this);
