'use strict';
// The page against the bridge contract: snapshot keys, the dispatcher's acts and the form fields
// that the injected click script reads.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { WEB, M, V, snapshot, fixture, baseUi, renderAll, elements, withAct } = require('./helpers.js');

const SNAPSHOT_KEYS = ['page', 'homepageAnnouncement', 'testPageAd', 'ticker', 'signedIn', 'canUseProxy', 'guestActive',
  'guestAccess', 'subscriptionLoaded', 'loading', 'accountCardRefreshScope', 'hasSnapshot', 'connected', 'connectionReview',
  'liveTrafficEnabled', 'connectionStartedAtMs', 'mode', 'scene', 'modeLabel', 'modeSwitchPhase', 'modeSwitchTarget', 'modeSwitchFailureReason', 'email',
  'deviceId', 'deviceName', 'language', 'appVersion', 'appBuild', 'apiBase', 'mixedPort', 'autoCheckUpdate',
  'activationTelemetry', 'startOnBoot', 'autoConnect', 'lanSharing', 'lanUsername', 'lanPassword', 'lanPasswordVisible',
  'lanCredentialsBusy', 'authConfig', 'auth', 'testingNodes', 'testingNodeIds', 'nodeTestCompletedCount',
  'nodeTestTotalCount', 'nodeTestSummary', 'errorMessage', 'accountDeletionError', 'unread', 'selectedNodeId',
  'favoriteNodeIds', 'selectedNodeName', 'selectedNodeLatencyMs', 'subscription', 'planPurchaseOptions', 'paymentMethods',
  'planCheckoutQuote', 'pendingPlanPayment', 'pendingPlanPayments', 'ownNodeImport', 'dashboard', 'profile',
  'subscriptionDetail', 'subscriptionEligibility', 'messages', 'messagesError', 'messageReadInFlight', 'sessions', 'wallet',
  'invite', 'orders', 'settings', 'subscriptionLinks', 'shareLinkQR', 'liveTraffic', 'networkDiagnostics', 'ipTest',
  'releaseInfo', 'updateDecision', 'updateState', 'routing', 'routingSyncState', 'routingPreview', 'routingEditable',
  'applicationRoutingRules', 'applicationCatalog', 'applicationRoutingBusy', 'connectionLogs', 'debugLogs',
  'deviceChallenge', 'toast', 'nodes', 'plans', 'logs'];

const DISPATCHER_ACTS = ['webviewReady', 'nav', 'saveSettings', 'toggleLANPassword', 'copyLANPassword', 'rotateLANPassword',
  'quitApp', 'login', 'checkRegistrationEmail', 'sendCode', 'register', 'resetPassword', 'changePassword', 'deleteAccount',
  'openAccountDeletionInfo', 'openPrivacyPolicy', 'resolveDeviceLimit', 'dismissDeviceChallenge', 'logout', 'revokeSession',
  'copyInvite', 'copyInviteCode', 'refresh', 'refreshAccountCard', 'activateQueuedSubscription', 'createLink', 'updateLink',
  'toggleLink', 'regenerateLink', 'deleteLink', 'copyLink', 'showLinkQR', 'sel', 'testNodes', 'testVisibleNodes',
  'cancelNodeTests', 'testNode', 'toggleFavoriteNode', 'toggle', 'mode', 'scene', 'toggleLiveTraffic', 'routingDefault',
  'routingNormalize', 'routingRetry', 'routingUpsert', 'routingMove', 'routingDelete', 'applicationRoutingCatalog',
  'applicationRoutingChooseFile', 'applicationRoutingAdd', 'applicationRoutingMove', 'applicationRoutingDelete',
  'ownNodeImport', 'ownNodeChooseFile', 'ownNodeRefresh', 'ownNodeCancel', 'ownNodeClear', 'plan', 'planQuote',
  'resumePlanPayment', 'cancelPlanPayment', 'redeem', 'authMode', 'checkUpdate', 'installUpdate', 'cancelUpdate',
  'dismissRecommendedUpdate', 'openUpdateDirectory', 'openReleaseNotes', 'openUpdateWebsite', 'dismissConnectionReview',
  'submitConnectionReview', 'notify', 'markMessagesRead', 'markMessageRead', 'openMessageLink', 'dismissAnnouncement',
  'dismissTicker', 'dismissTestPageAd', 'openTestPageAd', 'openWebsite', 'openOrdersWebsite', 'openPrivateNodeStudio',
  'ipTest', 'networkDiagnostics', 'copyLogs', 'copyLog', 'copyVersion', 'clearLogs'];
// Posted by the page's own scripts rather than from a data-act control.
const PAGE_POSTED = ['webviewReady', 'checkRegistrationEmail', 'dismissTicker'];
const LOCAL_ACTS = ['closeEditLink', 'closeLinkQR', 'editLink', 'language', 'logFilter', 'nodeFilter', 'nodeSort', 'nodeGroup',
  'nodeContinent', 'theme', 'toggleLanguage'];
const CLICK_SCRIPT_IDS = ['routing-confirmed-domain', 'routing-domain-input', 'login-email', 'login-password',
  'register-confirm-password', 'security-current-password', 'security-new-password', 'security-confirm-password',
  'account-delete-password', 'account-delete-confirmation', 'login-code', 'register-invite', 'link-remark',
  'link-duration-minutes', 'link-duration-unit', 'link-traffic-bytes', 'link-traffic-unit', 'redeem-code',
  'diagnostic-host', 'setting-api-base', 'setting-device-name', 'setting-language-page-value', 'setting-mixed-port',
  'setting-auto-update', 'setting-start-on-boot', 'setting-auto-connect', 'setting-lan-sharing', 'own-node-source',
  'own-node-name', 'connection-review-rating', 'connection-review-reasons', 'connection-review-comment'];

// Every state a user can bring the page into, over the fixtures.
function everyView() {
  const trees = [];
  const busy = snapshot('signed-in-connected-50', {
    connectionReview: { id: 'r1', nodeName: 'Tokyo 01', durationSeconds: 1300, proxyMode: 'rule', protocolScene: 'automatic', submitting: false, error: '' },
    deviceChallenge: { message: 'Device limit reached', deviceLimit: 2, activeDevices: [{ device_id: 'a', device_name: 'Old laptop' }], currentDeviceName: 'x', currentDeviceId: 'b' },
    shareLinkQR: { id: 7, title: 'Laptop', url: 'https://sub.example.org/s/abc', dataURL: 'data:image/png;base64,AAAA', valid: true },
    testPageAd: { id: 3, mediaURL: 'https://ads.example.org/a.png', alt: 'Try the new routes', origin: '', endsAt: 1, effect: 'fade', transitionMs: 300, animate: true },
    updateDecision: { level: 'recommended', targetVersion: '2.5.0', targetBuild: '250', releaseNotes: 'Faster.', failureReason: '', checkFailure: '', canOpenPackage: true, recommendedVisible: true },
    updateState: { phase: 'downloading', progress: 0.4, receivedBytes: 4, totalBytes: 10, canCancel: true },
    planCheckoutQuote: { quoteId: 'q1', amountCents: 999, walletAppliedCents: 300, externalAmountCents: 699, currency: 'USD' },
    ownNodeImport: { canUse: true, canCreatePrivateNodes: true, busy: true, canCancel: true, revision: 1, count: 2, sourceType: 'subscription', canRefresh: true },
    lanSharing: true, lanPasswordVisible: true, lanPassword: 'secret',
  });
  const tested = snapshot('signed-in-connected-50', { testingNodes: true, testingNodeIds: ['node-0001'], nodeTestTotalCount: 50, nodeTestCompletedCount: 3 });
  const out = snapshot('signed-out');
  const putBack = snapshot('signed-in-connected-50', { routingEditable: false, routingSyncState: 'saved-local-apply-failed' });
  for (const page of M.PAGES) {
    trees.push(...renderAll(putBack, baseUi({ page })));
    for (const dialog of [null, 'messages', 'qr', 'editLink']) {
      trees.push(...renderAll(busy, baseUi({ page, dialog, editLinkId: '7', planId: 12, planMonths: 3, quotedFor: { planId: 12, months: 3 }, languageMenu: true })));
    }
    trees.push(...renderAll(tested, baseUi({ page })));
    for (const authTab of ['login', 'register', 'reset']) trees.push(...renderAll(out, baseUi({ page, authTab, showLoginCode: true })));
    for (const logTab of ['app', 'connection', 'debug']) trees.push(...renderAll(busy, baseUi({ page, logTab })));
  }
  return trees;
}

test('fixtures carry every snapshot key and only those', () => {
  assert.equal(SNAPSHOT_KEYS.length, 94);
  for (const name of ['signed-out', 'signed-in-connected-50', 'guest', 'nodes-2000']) {
    assert.deepEqual(Object.keys(fixture(name)).sort(), SNAPSHOT_KEYS.slice().sort(), name);
  }
});

test('every act of the dispatcher is reachable from the page', () => {
  assert.equal(DISPATCHER_ACTS.length, 90);
  const els = elements(everyView());
  const acts = new Set(els.map((e) => e.p['data-act']).filter(Boolean));
  if (els.some((e) => e.p['data-page'] && !e.p['data-act'])) acts.add('nav');
  const app = fs.readFileSync(path.join(WEB, 'app.js'), 'utf8');
  for (const act of PAGE_POSTED) {
    assert.match(app, new RegExp("act: '" + act + "'"), act + ' is posted by the page');
    acts.add(act);
  }
  const missing = DISPATCHER_ACTS.filter((a) => !acts.has(a));
  assert.deepEqual(missing, []);
  const unknown = [...acts].filter((a) => DISPATCHER_ACTS.indexOf(a) < 0 && LOCAL_ACTS.indexOf(a) < 0);
  assert.deepEqual(unknown, [], 'no control names an act the native side does not know');
  for (const act of LOCAL_ACTS) assert.ok(acts.has(act), 'page-local act ' + act + ' has a control');
  for (const act of LOCAL_ACTS) assert.match(app, new RegExp("case '" + act + "'"), act + ' is handled by the page');
});

test('every form field the click script reads exists, with unique ids per view', () => {
  const ids = new Set();
  for (const page of M.PAGES) {
    for (const [name, ui] of [['signed-in-connected-50', { dialog: 'editLink', editLinkId: '7' }], ['signed-out', { authTab: 'register', showLoginCode: true }]]) {
      const s = snapshot(name, { connectionReview: { id: 'r', nodeName: '', durationSeconds: 700, proxyMode: 'rule', protocolScene: 'game', submitting: false, error: '' } });
      const els = elements(renderAll(s, baseUi(Object.assign({ page }, ui))));
      const seen = {};
      for (const e of els) {
        if (!e.p.id) continue;
        assert.ok(!seen[e.p.id], 'duplicate id ' + e.p.id + ' on ' + page);
        seen[e.p.id] = true;
        ids.add(e.p.id);
      }
    }
  }
  assert.deepEqual(CLICK_SCRIPT_IDS.filter((id) => !ids.has(id)), []);
});

test('controls carry the data attributes their acts read', () => {
  const els = elements(everyView());
  const need = {
    sel: ['data-node-id', 'data-node'], testNode: ['data-node-id'], toggleFavoriteNode: ['data-node-id'],
    mode: ['data-proxy-mode'], scene: ['data-protocol-scene'], plan: ['data-plan-id', 'data-months', 'data-expected-wallet-applied-cents', 'data-channel'],
    planQuote: ['data-plan-id', 'data-months'], resumePlanPayment: ['data-order-id'], cancelPlanPayment: ['data-order-id'],
    copyLink: ['data-link-id'], showLinkQR: ['data-link-id'], editLink: ['data-link-id'], toggleLink: ['data-link-id', 'data-link-action'],
    regenerateLink: ['data-link-id'], deleteLink: ['data-link-id'], updateLink: ['data-link-id'], revokeSession: ['data-session-id', 'data-device-id'],
    resolveDeviceLimit: ['data-device-id'], refreshAccountCard: ['data-refresh-scope'], activateQueuedSubscription: ['data-queue-id', 'data-plan-name'],
    routingDefault: ['data-action'], routingUpsert: ['data-action', 'data-routing-domain'], routingMove: ['data-action', 'data-rule-id'],
    routingDelete: ['data-rule-id'], applicationRoutingAdd: ['data-action', 'data-application-display-name', 'data-application-bundle-identifier', 'data-application-process-name'],
    applicationRoutingMove: ['data-action', 'data-application-process-name'], applicationRoutingDelete: ['data-application-process-name'],
    ownNodeImport: ['data-source-type'], markMessageRead: ['data-message-id'], openMessageLink: ['data-message-id'], openTestPageAd: ['data-ad-id'],
    copyLog: ['data-log-text'], copyLogs: ['data-log-text'], sendCode: ['data-purpose'], authMode: ['data-auth-mode'], testVisibleNodes: ['data-node-ids'],
    language: ['data-lang'], nodeFilter: ['data-filter'], nodeSort: ['data-sort'], nodeContinent: ['data-continent'], logFilter: ['data-level'],
  };
  for (const act of Object.keys(need)) {
    const found = els.filter((e) => e.p['data-act'] === act);
    assert.ok(found.length, act);
    for (const e of found) for (const attr of need[act]) assert.ok(e.p[attr] !== undefined, act + ' lacks ' + attr);
  }
  for (const e of els.filter((x) => x.p['data-act'] === 'mode')) assert.ok(['rule', 'global', 'tun'].includes(e.p['data-proxy-mode']));
  for (const e of els.filter((x) => x.p['data-act'] === 'scene')) assert.ok(['automatic', 'dedicated', 'game'].includes(e.p['data-protocol-scene']));
  for (const e of els.filter((x) => /^routing|^application/.test(x.p['data-act'] || '') && x.p['data-action'] !== undefined)) {
    assert.ok(['PROXY', 'DIRECT'].includes(e.p['data-action']));
  }
  for (const e of els.filter((x) => x.p['data-act'] === 'testVisibleNodes')) {
    const ids = JSON.parse(e.p['data-node-ids']);
    assert.ok(Array.isArray(ids) && ids.every((x) => typeof x === 'string'));
  }
  for (const e of els.filter((x) => x.p['data-page'])) assert.ok(M.PAGES.includes(e.p['data-page']), e.p['data-page']);
});

test('navigation offers every page and marks the current one', () => {
  const s = snapshot('signed-out');
  const nav = elements(V.renderNav(s, baseUi({ page: 'logs' }), 'en')).filter((e) => e.p['data-page']);
  assert.deepEqual(nav.map((e) => e.p['data-page']), M.PAGES);
  assert.deepEqual(nav.filter((e) => e.p['aria-current'] === 'page').map((e) => e.p['data-page']), ['logs']);
});
