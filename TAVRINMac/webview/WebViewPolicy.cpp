/*
 * Decides which addresses the web view may load and which script messages count as the page's own,
 * and supplies the scripts and the fallback page. bundledPath() is the base: it maps an address on
 * the page's scheme to a real path inside the bundled folder, or to an error. The resource,
 * navigation and message checks all go through it. In the page, the click script gathers data
 * attributes and form fields into one message, and snapshotScript() carries state the other way.
 */
#include "TAVRINMac/webview/WebViewPolicy.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <system_error>

namespace tavrin::webview {
namespace {

constexpr std::string_view kErrorDomain = "WebView";

// All refusals share the code 1, so only the text tells them apart.
Error notBundled(std::string text) {
    return Error(std::string(kErrorDomain), 1, std::move(text));
}

// The real path of the folder with one final "/", the prefix every bundled path starts with.
std::optional<std::string> rootPrefix(const std::filesystem::path& directory) {
    std::error_code ec;
    auto real = std::filesystem::canonical(directory, ec);
    if (ec) return std::nullopt;
    std::string root = real.string();
    // The final "/" keeps out a sibling folder whose name merely starts the same: "/app/web-old/a"
    // does not begin with "/app/web/".
    if (root.empty() || root.back() != '/') root += '/';
    return root;
}

// Trailing slashes do not count: "/a/index.html/" gives "index.html", and "/" alone gives an empty
// name. The result points into the argument and lives no longer than it.
std::string_view lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The page name is appended as it is, so it must already be fit for a URL fragment: "nodes" adds
// "#page=nodes". An empty name adds no fragment.
std::string pageURL(std::string_view page) {
    std::string url =
        std::string(kScheme) + "://" + std::string(kHost) + "/" + std::string(kPageFileName);
    if (!page.empty()) {
        url += "#page=";
        url += page;
    }
    return url;
}

// Success means that the path lies inside the folder, not that a file exists there; a missing file
// shows only when it is opened.
Result<std::filesystem::path> bundledPath(std::string_view url,
                                          const std::filesystem::path& directory) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return notBundled("not a URL");
    const boost::urls::url_view& u = *parsed;
    if (u.scheme() != kScheme) return notBundled("not a tavrin-app URL");
    // The host is compared in its encoded form, so one written with percent escapes is refused
    // even if it decodes to the right name.
    if (!u.has_authority() || u.encoded_host() != kHost || u.has_userinfo() || u.has_port())
        return notBundled("not the page's host");
    // path() decodes percent escapes, so the checks below see "%00" as a NUL and "%2e%2e" as "..".
    // Checking the encoded text would miss both.
    const std::string path = u.path();
    if (path.find('\0') != std::string::npos) return notBundled("NUL in path");
    if (path.empty() || path.front() != '/') return notBundled("no path");
    const auto root = rootPrefix(directory);
    if (!root) return notBundled("the page's folder is not readable");
    // Resolve the existing part's links; "." and ".." are folded lexically first.
    std::error_code ec;
    // relative_path() drops the leading "/"; an absolute right-hand side would make the "/"
    // operator discard the root. With the root "/app/web/", "/css/a.css" becomes
    // "/app/web/css/a.css" and "/../x" becomes "/app/x", which the prefix check then refuses.
    auto candidate = std::filesystem::weakly_canonical(
        (std::filesystem::path(*root) / std::filesystem::path(path).relative_path())
            .lexically_normal(),
        ec);
    if (ec) return notBundled("unresolvable path");
    const std::string text = candidate.string();
    // Compared after links are resolved, so a link inside the folder that leads out of it is
    // refused. The size test also refuses the folder itself, with or without its final "/".
    if (text.size() <= root->size() || text.compare(0, root->size(), *root) != 0)
        return notBundled("outside the page's folder");
    return candidate;
}

bool isBundledResource(std::optional<std::string_view> url, const AllowedDirectory& directory) {
    if (!url || !directory) return false;
    return bundledPath(*url, *directory).ok();
}

// Without a folder only the exact "about:blank" may load; once a folder is set, only what lies in
// it.
bool isNavigationAllowed(std::optional<std::string_view> url, const AllowedDirectory& directory) {
    if (isBundledResource(url, directory)) return true;
    return !directory && url && *url == "about:blank";
}

// Every condition must hold, and a missing address counts as a refusal. The sending frame and the
// view's current address are checked apart, since they can differ while a navigation is under way.
// The frame may show any bundled resource, but the view itself must be on the page file.
bool isTrustedMessage(const MessageOrigin& origin, const AllowedDirectory& directory) {
    if (!origin.fromMainFrame) return false;
    if (!origin.fromOurWebView) return false;
    if (!origin.frameURL) return false;
    auto frame = boost::urls::parse_uri(*origin.frameURL);
    if (!frame || frame->scheme() != kScheme) return false;
    if (frame->encoded_host() != kHost) return false;
    if (!isBundledResource(*origin.frameURL, directory)) return false;
    if (!origin.currentURL || !isBundledResource(*origin.currentURL, directory)) return false;
    return showsBundledPage(*origin.currentURL);
}

// Looks at the scheme and the last path component alone; the host and the folder are the part of
// isBundledResource(). A fragment such as "#page=nodes" is not in the path and makes no
// difference.
bool showsBundledPage(std::optional<std::string_view> currentURL) {
    if (!currentURL) return false;
    auto parsed = boost::urls::parse_uri(*currentURL);
    if (!parsed || parsed->scheme() != kScheme) return false;
    // path() returns a temporary string that lives to the end of this statement, so the view into
    // it must not be kept in a variable.
    return lastPathComponent(parsed->path()) == kPageFileName;
}

// The text is always taken in English, whatever the user's language, and goes into the markup
// without escaping, so the localized entry must be valid HTML.
std::string missingResourceHTML() {
    return "<html><body style='font:14px system-ui,sans-serif;padding:24px'>" +
           AppLanguageLocalization::text("startupResourceMissing", "en") + "</body></html>";
}

// The JSON is inserted unquoted and becomes the argument of the call, so it must be one complete
// value: `{"a":1}` gives `window.TAVRINNative.apply({"a":1});`.
std::string snapshotScript(std::string_view json) {
    std::string script = "window.TAVRINNative.apply(";
    script += json;
    script += ");";
    return script;
}

// The script listens in the capture phase (the final `true`), so it sees a click before handlers
// on the elements, even if those stop it. It takes the nearest ancestor with data-act or
// data-page; one with only data-page is sent as "nav". Clicks on disabled elements are dropped, as
// are the acts in LOCAL_ACTS, so a new act that the page handles alone belongs in that list. A
// button's default action is cancelled even when nothing is sent.
std::string_view clickScript() {
    // Message values are strings, except the arrays nodeIds and reviewReasons. A missing attribute
    // or field gives "", a missing checkbox "" rather than "false", so the receiver can tell "not
    // on this page" from "off". Reasons "slow,,drops" become two entries. For updateLink the
    // page's own payload is merged last and overrides fields of the same name; without a payload
    // nothing is sent.
    static constexpr std::string_view script = R"JS((function () {
  'use strict';
  var LOCAL_ACTS = ['closeEditLink', 'closeLinkQR', 'editLink', 'language', 'logFilter', 'nodeFilter',
    'nodeSort', 'nodeGroup', 'nodeContinent', 'theme', 'toggleLanguage'];
  function handler() {
    var w = window.webkit;
    return w && w.messageHandlers && w.messageHandlers.tavrin ? w.messageHandlers.tavrin : null;
  }
  function byId(id) { return document.getElementById(id); }
  function field(id) { var e = byId(id); return e && e.value != null ? String(e.value) : ''; }
  function box(id) { var e = byId(id); return e ? (e.checked ? 'true' : 'false') : ''; }
  function attr(d, key, fallback) { var v = d[key]; return v == null ? (fallback || '') : String(v); }
  document.addEventListener('click', function (event) {
    var start = event.target;
    if (start && start.nodeType !== 1) start = start.parentElement;
    var el = start && start.closest ? start.closest('[data-act],[data-page]') : null;
    var h = handler();
    if (!el || !h) return;
    if (el.closest('button')) event.preventDefault();
    if (el.disabled === true || el.hasAttribute('disabled') || el.getAttribute('aria-disabled') === 'true') return;
    var d = el.dataset;
    var act = d.act != null ? String(d.act) : (d.page != null ? 'nav' : '');
    if (LOCAL_ACTS.indexOf(act) >= 0) return;
    var nodeIds = d.nodeIds != null ? JSON.parse(d.nodeIds) : [];
    if (!Array.isArray(nodeIds)) nodeIds = [];
    var languageField = byId('setting-language-page-value') ? 'setting-language-page-value' : 'setting-language-value';
    var message = {
      act: act, page: attr(d, 'page'), adId: attr(d, 'adId'), node: attr(d, 'node'), nodeId: attr(d, 'nodeId'),
      nodeIds: nodeIds.map(String), mode: attr(d, 'proxyMode'), scene: attr(d, 'protocolScene'),
      planId: attr(d, 'planId'), queueId: attr(d, 'queueId'), planName: attr(d, 'planName'),
      orderId: attr(d, 'orderId'), months: attr(d, 'months'),
      expectedWalletAppliedCents: attr(d, 'expectedWalletAppliedCents'), channel: attr(d, 'channel'),
      purpose: attr(d, 'purpose'), authMode: attr(d, 'authMode'), linkId: attr(d, 'linkId'),
      messageId: attr(d, 'messageId'), linkAction: attr(d, 'linkAction'), logIndex: attr(d, 'logIndex'),
      logText: attr(d, 'logText'), subKind: attr(d, 'subKind'), refreshScope: attr(d, 'refreshScope'),
      ruleId: attr(d, 'ruleId'), action: attr(d, 'action'),
      applicationDisplayName: attr(d, 'applicationDisplayName'),
      applicationBundleIdentifier: attr(d, 'applicationBundleIdentifier'),
      applicationProcessName: attr(d, 'applicationProcessName'),
      domain: d.routingDomain != null ? String(d.routingDomain) : field('routing-confirmed-domain'),
      input: field('routing-domain-input'), sessionId: attr(d, 'sessionId'), deviceId: attr(d, 'deviceId'),
      email: field('login-email'), password: field('login-password'),
      registerConfirmPassword: field('register-confirm-password'),
      currentPassword: field('security-current-password'), newPassword: field('security-new-password'),
      confirmPassword: field('security-confirm-password'),
      accountDeletePassword: field('account-delete-password'),
      accountDeleteConfirmation: field('account-delete-confirmation'), code: field('login-code'),
      invite: field('register-invite'), linkRemark: field('link-remark'),
      linkDurationMinutes: field('link-duration-minutes'), linkDurationUnit: field('link-duration-unit'),
      linkTrafficBytes: field('link-traffic-bytes'), linkTrafficUnit: field('link-traffic-unit'),
      redeemCode: field('redeem-code'), diagnosticHost: field('diagnostic-host'),
      apiBase: field('setting-api-base'), deviceName: field('setting-device-name'), language: field(languageField),
      mixedPort: field('setting-mixed-port'), autoCheckUpdate: box('setting-auto-update'),
      startOnBoot: box('setting-start-on-boot'), autoConnect: box('setting-auto-connect'),
      lanSharing: box('setting-lan-sharing'), ownNodeSourceType: attr(d, 'sourceType', 'subscription'),
      ownNodeSource: field('own-node-source'), ownNodeName: field('own-node-name'),
      reviewRating: field('connection-review-rating'),
      reviewReasons: field('connection-review-reasons').split(',').filter(function (s) { return s !== ''; }),
      reviewComment: field('connection-review-comment')
    };
    if (act === 'updateLink') {
      var extra = typeof window.TAVRINShareLinkUpdatePayload === 'function' ? window.TAVRINShareLinkUpdatePayload() : null;
      if (!extra) return;
      Object.keys(extra).forEach(function (k) { message[k] = extra[k]; });
    }
    h.postMessage(message);
  }, true);
})();
)JS";
    return script;
}

// Goes by the last extension, in lower case only: "app.min.js" is JavaScript, while "a.PNG" or a
// name without an extension falls through to the general binary type.
std::string_view mimeTypeForPath(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".html" || ext == ".htm") return "text/html";
    if (ext == ".js" || ext == ".mjs") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".webp") return "image/webp";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    return "application/octet-stream";
}

}  // namespace tavrin::webview
