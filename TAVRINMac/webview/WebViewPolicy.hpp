#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What the locked web view may load and whom it trusts, as pure functions over URL texts and
// paths. The page is served by a URI scheme of our own, "tavrin-app://app/<file>", from one
// folder only; the GUI asks these functions and never decides on its own.
namespace tavrin::webview {

inline constexpr std::string_view kScheme = "tavrin-app";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kMessageHandlerName = "tavrin";
inline constexpr std::string_view kPageFileName = "tesk-app.html";

inline constexpr std::string_view kBlockedNavigationLine =
    "Blocked Tesk WebView navigation outside bundled resources";
inline constexpr std::string_view kRejectedMessageLine =
    "Rejected Tesk WebView bridge message from untrusted content";
inline constexpr std::string_view kMissingResourceLine =
    "Tesk WebView resource missing: tesk-app.html";
inline constexpr std::string_view kLoadingResourcePrefix = "Loading Tesk WebView resource: ";

// The folder the page was loaded from, with symbolic links resolved. Absent until a page file
// is loaded, and for the whole life of the replacement page.
using AllowedDirectory = std::optional<std::filesystem::path>;

// "tavrin-app://app/tesk-app.html#page=<page>"; without a page the plain page URL.
std::string pageURL(std::string_view page);

// The file a tavrin-app URL names inside `directory`: the URL's decoded path joined to the
// folder, symbolic links resolved, and required to lie strictly below the folder's real path.
// Fails for another scheme or host, a user, port or NUL byte, and anything outside.
Result<std::filesystem::path> bundledPath(std::string_view url,
                                          const std::filesystem::path& directory);

// True when `url` is a tavrin-app URL of a file or folder below `directory` (the folder itself
// is not below itself). Query and fragment are not part of the test.
bool isBundledResource(std::optional<std::string_view> url, const AllowedDirectory& directory);

// A navigation of any frame: allowed inside the folder; "about:blank" only while no folder is
// known (the replacement page loads as such a document).
bool isNavigationAllowed(std::optional<std::string_view> url, const AllowedDirectory& directory);

// Where a script message came from, as far as the web view can tell.
struct MessageOrigin {
    bool fromMainFrame = false;
    // The message's web view is the one web view of the window (both absent counts as same).
    bool fromOurWebView = false;
    // The URL of the frame that posted (its security origin is derived from it).
    std::optional<std::string> frameURL;
    // The web view's current URL.
    std::optional<std::string> currentURL;
};

// Trusted only when every test holds, in order: the main frame; our web view; the frame's
// origin has the scheme "tavrin-app" and the host "app"; the frame's URL and the web view's
// current URL are bundled resources; the current URL's last path component is "tesk-app.html".
bool isTrustedMessage(const MessageOrigin& origin, const AllowedDirectory& directory);

// The readiness handshake's check of the web view's content: a current URL that is a tavrin-app
// URL whose last path component is "tesk-app.html".
bool showsBundledPage(std::optional<std::string_view> currentURL);

// The replacement page shown when the page file is missing; always English.
std::string missingResourceHTML();

// The script that hands a snapshot (JSON text) to the page. It is a plain call of a property path
// with one JSON argument, the form JavaScriptCore reads with its JSON parser instead of the
// script parser; a page without the bridge object merely throws. The shell now hands snapshots
// over as a string argument read by JSON.parse (gui/SnapshotPush), faster still; this form stays
// for the GUI bench's comparison.
std::string snapshotScript(std::string_view json);

// The click script injected at document end into the top frame: posts each click on an element
// with an `act` or `page` data attribute to the handler "tavrin" as one flat object.
std::string_view clickScript();

// A small MIME table for the files of the page's folder.
std::string_view mimeTypeForPath(const std::filesystem::path& path);

}  // namespace tavrin::webview
