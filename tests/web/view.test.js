'use strict';
// Drawing decisions over realistic snapshots.
const test = require('node:test');
const assert = require('node:assert/strict');
const { I18n, M, V, snapshot, baseUi, renderAll, elements, textOf, withAct } = require('./helpers.js');
const { connLog } = require('./fixtures/generate.js');

function page(s, ui, lang) { return V.renderPage(ui.page, s, ui, lang || 'en'); }

test('connection state is never ambiguous', () => {
  const cases = [
    [{ connected: false, canUseProxy: false }, {}, 'locked'],
    [{ connected: false, canUseProxy: true }, {}, 'idle'],
    [{ connected: false, canUseProxy: true, loading: true }, { pendingToggle: true }, 'connecting'],
    [{ connected: false, canUseProxy: true, loading: true }, {}, 'idle'],
    [{ connected: true, canUseProxy: true }, {}, 'connected'],
    [{ connected: true, canUseProxy: true, modeSwitchPhase: 'applying' }, {}, 'switching'],
    [{ connected: true, canUseProxy: true, modeSwitchPhase: 'rollback' }, {}, 'switching'],
    [{ connected: false, canUseProxy: true, modeSwitchPhase: 'failed', errorMessage: 'TUN failed' }, {}, 'failed'],
    [{ connected: false, canUseProxy: true, errorMessage: 'Node refused' }, { toggleFailed: true }, 'failed'],
    [{ connected: false, canUseProxy: true, errorMessage: 'Old error' }, {}, 'idle'],
    // The model's own phases: an auto-connect, the check after a start, a pending reconnect.
    [{ connected: false, canUseProxy: true, loading: true, connectionPhase: 'connecting' }, {}, 'connecting'],
    [{ connected: true, canUseProxy: true, connectionPhase: 'verifying' }, {}, 'verifying'],
    [{ connected: true, canUseProxy: true, connectionPhase: 'connected' }, {}, 'connected'],
    [{ connected: false, canUseProxy: true, connectionPhase: 'reconnecting', reconnectAtMs: 5000 }, { now: 1000 }, 'reconnecting'],
  ];
  for (const [patch, ui, kind] of cases) {
    const s = M.normalizeSnapshot(Object.assign({ modeSwitchPhase: 'idle' }, patch));
    assert.equal(M.connectionState(s, ui).kind, kind, JSON.stringify(patch) + JSON.stringify(ui));
  }
  const failed = M.normalizeSnapshot({ canUseProxy: true, errorMessage: 'Node refused' });
  const hero = textOf({ t: 'x', p: {}, c: V.renderDashboard(failed, baseUi({ toggleFailed: true }), 'en') });
  assert.match(hero, /Connection failed/);
  assert.match(hero, /Node refused/);
  assert.match(hero, /pick another node/);
});

test('a pending reconnect counts down and the toggle withdraws it', () => {
  const s = M.normalizeSnapshot({ canUseProxy: true, connected: false, modeSwitchPhase: 'idle',
    connectionPhase: 'reconnecting', reconnectAtMs: 10500 });
  const ui = baseUi({ now: 6000 });
  assert.equal(M.connectionState(s, ui).seconds, 5);
  const hero = textOf({ t: 'x', p: {}, c: V.renderDashboard(s, ui, 'en') });
  assert.match(hero, /reconnecting/);
  assert.match(hero, /Next attempt in 5 s/);
  const tog = M.toggleControl(s, ui);
  assert.equal(tog.disabled, false);
  assert.equal(tog.label, 'disconnect');
});

test('the connect toggle says why it cannot act', () => {
  const out = snapshot('signed-out');
  const [tog] = withAct(page(out, baseUi()), 'toggle');
  assert.equal(tog.p.disabled, true);
  assert.equal(tog.p.title, I18n.t('en', 'needProxyAccess'));
  const on = snapshot('signed-in-connected-50');
  const [tog2] = withAct(page(on, baseUi()), 'toggle');
  assert.equal(tog2.p.disabled, false);
  assert.match(textOf(tog2), /Disconnect/);
  const switching = snapshot('signed-in-connected-50', { modeSwitchPhase: 'applying', modeSwitchTarget: 'tun' });
  const tree = page(switching, baseUi());
  assert.equal(withAct(tree, 'toggle')[0].p.disabled, true);
  assert.ok(withAct(tree, 'mode').every((b) => b.p.disabled));
});

test('the mode control shows the switch as it applies, rolls back and fails', () => {
  const cases = [
    [{ modeSwitchPhase: 'applying', modeSwitchTarget: 'global' }, /Switching to Global Proxy/, true],
    [{ modeSwitchPhase: 'rollback', modeSwitchTarget: 'tun' }, /restoring the previous mode/, true],
    [{ modeSwitchPhase: 'failed', modeSwitchFailureReason: 'Proxy mode switch and rollback failed' },
      /The mode switch failed\. Proxy mode switch and rollback failed/, false],
    [{ modeSwitchPhase: 'active' }, null, false],
  ];
  for (const [patch, line, busy] of cases) {
    const tree = page(snapshot('signed-in-connected-50', patch), baseUi());
    const text = textOf({ t: 'x', p: {}, c: tree });
    if (line) assert.match(text, line, JSON.stringify(patch));
    else assert.doesNotMatch(text, /Switching to|restoring the previous mode|mode switch failed/);
    assert.equal(withAct(tree, 'mode').every((b) => b.p.disabled), busy, JSON.stringify(patch));
    assert.equal(withAct(tree, 'scene').every((b) => b.p.disabled), busy, JSON.stringify(patch));
  }
  // Another connection operation (a scene switch, a connect) holds the scene control too.
  const loading = page(snapshot('signed-in-connected-50', { loading: true }), baseUi());
  assert.ok(withAct(loading, 'scene').every((b) => b.p.disabled));
});

test('dashboard answers: protected, through which node, how much is left', () => {
  const s = snapshot('signed-in-connected-50');
  const ui = baseUi({ nodeIndex: Object.fromEntries(s.nodes.map((n) => [n.id, n])) });
  const text = textOf({ t: 'x', p: {}, c: page(s, ui) });
  assert.match(text, /Protected/);
  assert.match(text, new RegExp(s.selectedNodeName));
  assert.match(text, /Singapore/);
  assert.match(text, new RegExp(s.selectedNodeLatencyMs + ' ms'));
  assert.match(text, /350 GB left/);
  assert.match(text, /70%/);
  assert.match(text, /9 days left/);
  assert.match(text, /Maintenance on Saturday/);
  assert.match(text, /1\.50 MB\/s/);
  assert.match(text, /Connected for 10:00/);
  const active = withAct(page(s, ui), 'mode').filter((b) => b.p['aria-pressed'] === 'true');
  assert.deepEqual(active.map((b) => b.p['data-proxy-mode']), ['rule']);
});

test('quota view covers limited, unlimited, blocked and guest', () => {
  const lim = M.quotaView(snapshot('signed-in-connected-50'));
  assert.equal(lim.unlimited, false);
  assert.equal(lim.percentAvailable, 70);
  const unl = M.quotaView(snapshot('signed-in-connected-50', { subscription: { trafficMode: 'unlimited', totalBytes: null, trafficLimitBytes: null, usedBytes: 5, planName: 'U' } }));
  assert.equal(unl.unlimited, true);
  const blocked = snapshot('signed-in-connected-50', { subscription: { planName: 'Plus', accessKind: 'expired', blocked: true, accessMessage: 'Your plan expired', trafficMode: 'limited', totalBytes: 10, usedBytes: 10 } });
  const text = textOf({ t: 'x', p: {}, c: page(blocked, baseUi()) });
  assert.match(text, /Expired/);
  assert.match(text, /Your plan expired/);
  const guest = M.quotaView(snapshot('guest'), 1767225600000);
  assert.equal(guest.kind, 'guest');
  assert.equal(guest.remainingBytes, 1073741824 - 52428800);
  assert.equal(Math.round(guest.expiresInMs / 1000), 3601);
  assert.equal(M.quotaView(snapshot('signed-in-connected-50', { subscriptionLoaded: false })).kind, 'loading');
  assert.equal(M.quotaView(snapshot('signed-out')).kind, 'none');
});

test('a 2,000-node list draws only the rows in view', () => {
  const s = snapshot('nodes-2000');
  const ui = baseUi({ page: 'nodes', nodeViewport: 520, nodeScrollTop: 52 * 1000 });
  const els = elements(page(s, ui));
  const rows = els.filter((e) => e.p.role === 'listitem');
  assert.ok(rows.length > 5 && rows.length < 40, String(rows.length));
  assert.equal(rows[0].p.key, 'n:node-' + String(1000 - 8 + 1).padStart(4, '0'));
  const spacers = els.filter((e) => e.p.class === 'node-spacer');
  const total = spacers.reduce((a, e) => a + parseInt(e.p.style.match(/\d+/)[0], 10), 0) + rows.length * V.NODE_ROW_HEIGHT;
  assert.equal(total, 2000 * V.NODE_ROW_HEIGHT);
  const list = els.find((e) => e.p.id === 'node-list');
  assert.equal(list.p['aria-rowcount'], '2000');
  const progress = textOf({ t: 'x', p: {}, c: page(s, ui) });
  assert.match(progress, /1200\/2000/);
  assert.ok(withAct(page(s, ui), 'cancelNodeTests').length === 1);
  const testing = els.filter((e) => e.p.class === 'lat testing');
  assert.ok(testing.length === 0, 'no pending node scrolled into view');
  const top = elements(page(s, baseUi({ page: 'nodes', nodeScrollTop: 52 * 99, nodeViewport: 300 })));
  assert.ok(top.some((e) => e.p.class === 'lat testing'), 'pending nodes show a spinner');
});

test('node filters, sorting, regions and groups', () => {
  const s = snapshot('signed-in-connected-50');
  const f = (ui) => M.filterNodes(s.nodes, s.favoriteNodeIds, ui).map((n) => n.id);
  assert.deepEqual(f({ filter: 'favorites' }), ['node-0002', 'node-0008']);
  assert.ok(f({ filter: 'available' }).every((id) => M.nodeUsable(s.nodes.find((n) => n.id === id))));
  assert.ok(f({ search: 'tokyo' }).length > 0 && f({ search: 'tokyo' }).every((id) => /Tokyo/.test(s.nodes.find((n) => n.id === id).name)));
  assert.ok(f({ continent: 'europe' }).every((id) => ['DE', 'GB', 'NL'].includes(s.nodes.find((n) => n.id === id).countryCode)));
  assert.ok(f({ group: 'gaming' }).length > 0);
  const byLatency = M.filterNodes(s.nodes, [], { sort: 'latency' });
  const lat = byLatency.map((n) => n.latencyMs);
  const firstUntested = lat.indexOf(0);
  assert.ok(firstUntested > 0 && lat.slice(firstUntested).every((x) => x === 0), 'untested nodes sort last');
  for (let i = 1; i < firstUntested; i++) assert.ok(lat[i - 1] <= lat[i]);
  const byName = M.filterNodes(s.nodes, [], { sort: 'name' }).map((n) => n.name);
  assert.deepEqual(byName, byName.slice().sort((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: 'base' })));
  assert.deepEqual(M.nodeFacets(s.nodes).continents, ['asia', 'europe', 'northAmerica', 'southAmerica', 'oceania', 'africa']);
});

test('locked and unusable nodes cannot be chosen, favourites need an account', () => {
  const s = snapshot('signed-in-connected-50');
  const els = elements(page(s, baseUi({ page: 'nodes' })));
  const locked = s.nodes.find((n) => n.locked);
  const sel = els.find((e) => e.p['data-act'] === 'sel' && e.p['data-node-id'] === locked.id);
  assert.equal(sel.p.disabled, true);
  assert.equal(sel.p.title, I18n.t('en', 'locked'));
  const guest = snapshot('guest');
  const favs = elements(page(guest, baseUi({ page: 'nodes' }))).filter((e) => e.p['data-act'] === 'toggleFavoriteNode');
  assert.ok(favs.length && favs.every((b) => b.p.disabled && b.p.title === I18n.t('en', 'signInFirst')));
  const out = snapshot('signed-out');
  assert.match(textOf({ t: 'x', p: {}, c: page(out, baseUi({ page: 'nodes' })) }), /Sign in or start guest access to see the nodes/);
});

test('buying asks for the price first and carries the quote', () => {
  const s = snapshot('signed-in-connected-50', { planCheckoutQuote: { quoteId: 'q', amountCents: 2697, walletAppliedCents: 300, externalAmountCents: 2397, currency: 'USD' } });
  const before = withAct(page(s, baseUi({ page: 'plans', planId: 12 })), 'plan')[0];
  assert.equal(before.p.disabled, true);
  const ui = baseUi({ page: 'plans', planId: 12, planMonths: 3, planChannel: 'alipay', quotedFor: { planId: 12, months: 3 } });
  const tree = page(s, ui);
  const buy = withAct(tree, 'plan')[0];
  assert.equal(buy.p.disabled, undefined);
  assert.equal(buy.p['data-plan-id'], '12');
  assert.equal(buy.p['data-months'], '3');
  assert.equal(buy.p['data-channel'], 'alipay');
  assert.equal(buy.p['data-expected-wallet-applied-cents'], '300');
  const text = textOf({ t: 'x', p: {}, c: tree });
  assert.match(text, /\$26\.97/);
  assert.match(text, /\$23\.97/);
  assert.match(text, /\$9\.99/);
  assert.match(text, /Unlimited/);
  const out = snapshot('signed-out');
  const q = withAct(page(out, baseUi({ page: 'plans', planId: 11 })), 'planQuote')[0];
  assert.equal(q.p.title, I18n.t('en', 'signInToBuy'));
});

test('account page switches between sign-in forms and the signed-in cards', () => {
  const out = snapshot('signed-out', { auth: Object.assign(snapshot('signed-out').auth, { codeCooldown: 42, loginRequiresCode: true }) });
  const login = elements(page(out, baseUi({ page: 'account' })));
  assert.ok(login.some((e) => e.p.id === 'login-code'), 'a required code shows the code field');
  const send = login.find((e) => e.p['data-act'] === 'sendCode');
  assert.equal(send.p.disabled, true);
  assert.match(textOf(send), /42s/);
  const reg = elements(page(out, baseUi({ page: 'account', authTab: 'register', registrationRequestId: 'r1' })));
  assert.equal(reg.find((e) => e.p['data-act'] === 'sendCode').p['data-purpose'], 'register');
  assert.ok(reg.some((e) => e.p.id === 'register-confirm-password'));
  const checked = snapshot('signed-out', { auth: Object.assign({}, out.auth, { registrationEmail: { email: 'a@b.c', status: 'registered', requestId: 'r1' } }) });
  assert.match(textOf({ t: 'x', p: {}, c: page(checked, baseUi({ page: 'account', authTab: 'register', registrationRequestId: 'r1' })) }), /already has an account/);
  assert.doesNotMatch(textOf({ t: 'x', p: {}, c: page(checked, baseUi({ page: 'account', authTab: 'register', registrationRequestId: 'r2' })) }), /already has an account/, 'an older answer is ignored');

  const s = snapshot('signed-in-connected-50');
  const els = elements(page(s, baseUi({ page: 'account' })));
  const revoke = els.filter((e) => e.p['data-act'] === 'revokeSession');
  assert.deepEqual(revoke.map((e) => e.p['data-device-id']), ['phone-7'], 'the current device cannot be signed out from here');
  const toggles = els.filter((e) => e.p['data-act'] === 'toggleLink');
  assert.deepEqual(toggles.map((e) => [e.p['data-link-id'], e.p['data-link-action']]), [['7', 'disable'], ['8', 'enable']]);
  const refreshing = snapshot('signed-in-connected-50', { accountCardRefreshScope: 'invite' });
  const cards = elements(page(refreshing, baseUi({ page: 'account' }))).filter((e) => e.p['data-act'] === 'refreshAccountCard');
  assert.ok(cards.every((b) => b.p.disabled), 'one card refresh at a time');
});

test('share-link edit payload', () => {
  const link = { id: 7, endAt: '2026-01-05T00:00:00Z', trafficLimitBytes: 10737418240 };
  const same = M.shareLinkUpdatePayload({ remark: ' Laptop ', endLocal: M.toLocalInput(link.endAt), trafficAmount: '10', trafficUnit: 'GB' }, link);
  assert.deepEqual(same, { editRemark: 'Laptop', editEndAt: '2026-01-05T00:00:00.000Z', editTimeChanged: false, editTrafficChanged: false, editTrafficBytes: 10737418240, editTrafficUnit: 'GB' });
  const changed = M.shareLinkUpdatePayload({ remark: 'TV', endLocal: '2026-01-07T12:30', trafficAmount: '512', trafficUnit: 'MB' }, link);
  assert.equal(changed.editTimeChanged, true);
  assert.equal(changed.editTrafficChanged, true);
  assert.equal(changed.editTrafficBytes, 512 * 1048576);
  assert.equal(new Date(changed.editEndAt).getTime(), new Date('2026-01-07T12:30').getTime());
  assert.equal(M.durationMinutes('2', 'day'), '2880');
  assert.equal(M.trafficBytes('3', 'GB'), String(3 * 1073741824));
  assert.equal(M.durationMinutes('0', 'day'), '');
});

test('settings: LAN credentials, routing and busy states', () => {
  const off = snapshot('signed-in-connected-50');
  const els = elements(page(off, baseUi({ page: 'settings' })));
  for (const act of ['toggleLANPassword', 'copyLANPassword', 'rotateLANPassword']) {
    const b = els.find((e) => e.p['data-act'] === act);
    assert.equal(b.p.title, I18n.t('en', 'lanOffHint'), act);
  }
  const on = snapshot('signed-in-connected-50', { lanSharing: true, lanPasswordVisible: true, lanPassword: 'pa55' });
  const text = textOf({ t: 'x', p: {}, c: page(on, baseUi({ page: 'settings' })) });
  assert.match(text, /pa55/);
  assert.match(text, /tavrin/);
  const stale = snapshot('signed-in-connected-50', { routingEditable: false, routingSyncState: 'stale-cache' });
  const staleControls = elements(page(stale, baseUi({ page: 'settings' })));
  const routing = staleControls.filter((e) => /^routing/.test(e.p['data-act'] || '') && e.p['data-act'] !== 'routingRetry');
  assert.ok(routing.length && routing.every((b) => b.p.disabled && b.p.title === I18n.t('en', 'routingNotEditable')));
  // The way out of a failed sync or a put-back apply stays open while the edits are locked.
  const retry = staleControls.filter((e) => e.p['data-act'] === 'routingRetry');
  assert.equal(retry.length, 1);
  assert.ok(!retry[0].p.disabled);
  assert.equal(withAct(page(on, baseUi({ page: 'settings' })), 'routingRetry').length, 0, 'nothing to retry when synced');
  const catalog = elements(page(off, baseUi({ page: 'settings' }))).filter((e) => e.p['data-act'] === 'applicationRoutingAdd');
  assert.deepEqual([...new Set(catalog.map((e) => e.p['data-application-process-name']))], ['steam'], 'apps that have a rule are not offered again');
  const busy = snapshot('signed-in-connected-50', { lanCredentialsBusy: true });
  assert.equal(withAct(page(busy, baseUi({ page: 'settings' })), 'saveSettings')[0].p.disabled, true);
  const form = elements(page(off, baseUi({ page: 'settings' })));
  assert.equal(form.find((e) => e.p.id === 'setting-mixed-port').p.value, '20260');
  assert.equal(form.find((e) => e.p.id === 'setting-language-page-value').p.value, 'en');
});

test('updates, ticker and the test page', () => {
  const s = snapshot('signed-in-connected-50', {
    updateDecision: { level: 'required', targetVersion: '3.0.0', targetBuild: '300', releaseNotes: '', failureReason: '', checkFailure: '', canOpenPackage: false, recommendedVisible: false },
  });
  const banner = V.renderBanner(s, baseUi({ tickerIndex: 1 }), 'en');
  const text = textOf({ t: 'x', p: {}, c: banner });
  assert.match(text, /no longer supported.*3\.0\.0/);
  assert.match(text, /Renew before Friday/);
  assert.ok(elements(banner).some((e) => e.p['data-ticker-key'] === '14:1'));
  const t = snapshot('signed-in-connected-50', {
    ipTest: { running: false, hasRun: true, items: [{ id: 'a', name: 'Echo', status: 'ok', ip: '203.0.113.9', countryCode: 'JP', detail: 'Tokyo', latencyMs: 88 }, { id: 'b', name: 'Other', status: 'err', error: 'Timed out' }] },
    networkDiagnostics: { host: 'https://www.example.com/', running: true, items: [{ name: 'DNS', status: 'running', message: 'Checking…' }] },
  });
  const tree = page(t, baseUi({ page: 'test' }));
  const tt = textOf({ t: 'x', p: {}, c: tree });
  assert.match(tt, /203\.0\.113\.9/);
  assert.match(tt, /Timed out/);
  assert.equal(withAct(tree, 'networkDiagnostics')[0].p.disabled, true);
  assert.equal(elements(tree).find((e) => e.p.id === 'diagnostic-host').p.value, 'https://www.example.com/');
});

// Connection and debug rows from the model's page objects: what a row shows is what its copy
// and "Copy all" hold; the status shows unless plain "recorded"; the debug list adds the detail.
test('connection and debug log rows', () => {
  const cases = [
    [{ time: '09:01:05', host: 'video.example.com', nodeName: 'Tokyo 01', rule: 'DomainSuffix', rulePayload: 'example.com',
      raw: 'chains=Tokyo 01>PROXY port=443 [TCP] 127.0.0.1:51514 --> video.example.com:443 match DomainSuffix(example.com) using PROXY[Tokyo 01]' },
    '09:01:05  INFO  DomainSuffix(example.com)  video.example.com → PROXY → Tokyo 01'],
    [{ time: '09:01:04', host: 'shop.example.net', outbound: 'direct', status: 'failed', rule: 'Match', rulePayload: '',
      raw: 'chains=DIRECT port=443 error=connect: connection refused [TCP] dial DIRECT (match Match/) 127.0.0.1:51515 --> shop.example.net:443 error: connect: connection refused' },
    '09:01:04  WARN  failed  Match  shop.example.net → DIRECT'],
    [{ time: '09:01:03', host: '10.1.2.3', outbound: 'direct', status: 'timeout', rule: 'IPCIDR', rulePayload: '10.0.0.0/8',
      routingReasonKind: 'systemSafety', routingReasonAction: 'DIRECT',
      raw: 'chains=DIRECT ip=10.1.2.3 port=80 error=dial tcp 10.1.2.3:80: i/o timeout [TCP] dial DIRECT (match IPCIDR/10.0.0.0/8) 127.0.0.1:51516 --> 10.1.2.3:80 error: dial tcp 10.1.2.3:80: i/o timeout' },
    '09:01:03  WARN  timeout  IPCIDR(10.0.0.0/8)  10.1.2.3 → DIRECT'],
    // A payload that only repeats the host is left out.
    [{ time: '09:01:02', host: 'ads.example.org', outbound: 'block', status: 'blocked', rule: 'Domain', rulePayload: 'ads.example.org',
      raw: 'chains=REJECT port=443 [TCP] 127.0.0.1:51517 --> ads.example.org:443 match Domain(ads.example.org) using REJECT' },
    '09:01:02  WARN  blocked  Domain  ads.example.org → BLOCK'],
  ];
  const records = cases.map(([r], i) => Object.assign(r, { id: 'event-' + i }));
  const s = snapshot('signed-in-connected-50', {
    connectionLogs: records.map((r) => connLog(Object.assign({}, r, { raw: '' }))),
    debugLogs: records.map((r) => connLog(r)),
  });
  const tabs = {
    connection: cases.map(([, line]) => line),
    debug: cases.map(([r, line]) => line + '  ' + r.raw),
  };
  // The row's own texts in order, without its copy button.
  const shown = (row) => elements(row.c.filter((c) => c.t !== 'button')).flatMap((e) => e.c.filter((c) => typeof c === 'string'));
  for (const [logTab, lines] of Object.entries(tabs)) {
    const tree = page(s, baseUi({ page: 'logs', logTab }));
    const rows = elements(tree).filter((e) => /\blog-row\b/.test(e.p.class || ''));
    assert.deepEqual(rows.map((r) => shown(r).join('  ')), lines, logTab + ': rows');
    assert.deepEqual(withAct(tree, 'copyLog').map((b) => b.p['data-log-text']), lines, logTab + ': row copies');
    assert.equal(withAct(tree, 'copyLogs')[0].p['data-log-text'], lines.join('\n'), logTab + ': copy all');
    assert.deepEqual(rows.map((r) => r.p.class), ['log-row lv-info', 'log-row lv-warn', 'log-row lv-warn', 'log-row lv-warn'], logTab);
  }
});

test('dialogs: device limit, review, messages, QR', () => {
  const s = snapshot('signed-in-connected-50', {
    deviceChallenge: { message: 'Too many devices', deviceLimit: 2, activeDevices: [{ device_id: 'old', device_name: 'Old PC' }, { device_id: 'me', device_name: 'This' }], currentDeviceName: 'This', currentDeviceId: 'me' },
    connectionReview: { id: 'r', nodeName: 'Tokyo 01', durationSeconds: 900, proxyMode: 'rule', protocolScene: 'automatic', submitting: false, error: '' },
  });
  const d = elements(V.renderDialogs(s, baseUi({ reviewRating: 4, reviewReasons: ['stability', 'node_quality'] }), 'en'));
  assert.deepEqual(d.filter((e) => e.p['data-act'] === 'resolveDeviceLimit').map((e) => e.p['data-device-id']), ['old']);
  assert.equal(d.find((e) => e.p.id === 'connection-review-rating').p.value, '4');
  assert.equal(d.find((e) => e.p.id === 'connection-review-reasons').p.value, 'stability,node_quality');
  const noRating = elements(V.renderDialogs(s, baseUi({ reviewRating: 0 }), 'en'));
  assert.equal(noRating.find((e) => e.p['data-act'] === 'submitConnectionReview').p.disabled, true);
  const msgs = elements(V.renderDialogs(s, baseUi({ dialog: 'messages' }), 'en'));
  assert.deepEqual(msgs.filter((e) => e.p['data-act'] === 'markMessageRead').map((e) => e.p['data-message-id']), ['301', '302']);
  assert.deepEqual(msgs.filter((e) => e.p['data-act'] === 'openMessageLink').map((e) => e.p['data-message-id']), ['302']);
  // "Open" only where the application finds a web link to open.
  const links = snapshot('signed-in-connected-50', { messages: { unread: 4, items: [
    { id: 1, url: 'javascript:alert(1)' }, { id: 2, url: 'ftp://files.example/x', action: { href: 'https://example.org/a' } },
    { id: 3, actionUrl: ' HTTPS://example.org/b ' }, { id: 4, link: 'https://user:pw@example.org/' }, { id: 5, cta: 'http:///nohost' }] } });
  const linked = elements(V.renderDialogs(links, baseUi({ dialog: 'messages' }), 'en'));
  assert.deepEqual(linked.filter((e) => e.p['data-act'] === 'openMessageLink').map((e) => e.p['data-message-id']), ['2', '3']);
  const qr = snapshot('signed-in-connected-50', { shareLinkQR: { id: 8, title: 'TV', url: 'u', dataURL: 'data:image/png;base64,AA', valid: false } });
  const q = elements(V.renderDialogs(qr, baseUi({ dialog: 'qr' }), 'en'));
  assert.ok(q.some((e) => e.t === 'img' && e.p.src.startsWith('data:image/png')));
  assert.match(textOf({ t: 'x', p: {}, c: V.renderDialogs(qr, baseUi({ dialog: 'qr' }), 'en') }), /not active/);
  assert.equal(V.renderDialogs(snapshot('signed-out'), baseUi({ dialog: 'messages' }), 'en').length, 0);
});

test('texts exist in all five languages and follow the snapshot language', () => {
  for (const [key, row] of Object.entries(I18n.TEXTS)) {
    assert.equal(row.length, 5, key);
    row.forEach((x) => assert.ok(typeof x === 'string' && x.length, key));
  }
  const cases = [['zh-Hans', 'zh'], ['PT_br', 'pt'], ['es', 'es'], ['id', 'id'], ['fr', 'en'], ['', 'en'], [' -zh', 'zh']];
  for (const [code, want] of cases) assert.equal(I18n.normalizeLanguage(code), want, code);
  const s = snapshot('signed-in-connected-50', { language: 'zh' });
  const lang = I18n.normalizeLanguage(s.language);
  const nav = textOf({ t: 'x', p: {}, c: V.renderNav(s, baseUi(), lang) });
  assert.match(nav, /节点/);
  assert.match(nav, /已保护/);
});

test('formatting of bytes, money, durations and the fragment', () => {
  assert.equal(M.formatBytes(0), '0 B');
  assert.equal(M.formatBytes(1536), '1.50 KB');
  assert.equal(M.formatBytes(536870912000), '500 GB');
  assert.equal(M.formatMoney(999, 'usd'), '$9.99');
  assert.equal(M.formatMoney(15000, 'JPY'), '¥15000');
  assert.equal(M.formatMoney(1234, 'CHF'), '12.34 CHF');
  assert.equal(M.formatDuration(3723000), '1:02:03');
  assert.equal(M.formatDuration(65000), '1:05');
  assert.equal(M.pageFromHash('#page=nodes'), 'nodes');
  assert.equal(M.pageFromHash('#page=home'), 'dashboard');
  assert.equal(M.normalizeSnapshot({}).page, 'dashboard');
  assert.deepEqual(M.normalizeSnapshot({ nodes: null, ticker: 3 }).nodes, []);
});

test('every page draws from the empty snapshot the native side sends on failure', () => {
  const s = M.normalizeSnapshot({});
  for (const p of M.PAGES) assert.ok(renderAll(s, baseUi({ page: p, dialog: 'editLink' })).length > 0, p);
});

// Enter in a field submits the form it sits in (app.js presses the button its data-submit
// names): each form names a button of its own and holds the fields that button sends.
test('forms name the button that Enter presses', () => {
  const signedOut = snapshot('signed-out');
  const signedIn = snapshot('signed-in-connected-50');
  const cases = [
    ['sign in', page(signedOut, baseUi({ page: 'account' })), 'login', ['login-email', 'login-password']],
    ['register', page(signedOut, baseUi({ page: 'account', authTab: 'register' })), 'register', ['login-email', 'register-confirm-password']],
    ['reset', page(signedOut, baseUi({ page: 'account', authTab: 'reset' })), 'resetPassword', ['login-email', 'login-password']],
    ['change password', page(signedIn, baseUi({ page: 'account' })), 'changePassword', ['security-current-password', 'security-new-password']],
    ['share link', page(signedIn, baseUi({ page: 'account' })), 'createLink', ['link-remark', 'link-duration-amount']],
    ['redeem', page(signedIn, baseUi({ page: 'plans' })), 'redeem', ['redeem-code']],
    ['diagnostics', page(signedIn, baseUi({ page: 'test' })), 'networkDiagnostics', ['diagnostic-host']],
    ['settings', page(signedIn, baseUi({ page: 'settings' })), 'saveSettings', ['setting-mixed-port']],
    ['routing', page(signedIn, baseUi({ page: 'settings' })), 'routingNormalize', ['routing-domain-input']],
    ['edit link', V.renderDialogs(signedIn, baseUi({ dialog: 'editLink', editLinkId: '7' }), 'en'), 'updateLink', ['edit-link-remark', 'edit-link-traffic']],
  ];
  for (const [name, trees, act, fields] of cases) {
    const forms = elements(trees).filter((e) => e.p['data-submit'] === act);
    assert.equal(forms.length, 1, name + ': one form submits ' + act);
    const inside = elements(forms[0].c);
    assert.equal(inside.filter((e) => e.t === 'button' && e.p['data-act'] === act).length, 1, name + ': its button is inside');
    for (const id of fields) assert.ok(inside.some((e) => e.p.id === id), name + ': ' + id + ' is inside');
  }
});
