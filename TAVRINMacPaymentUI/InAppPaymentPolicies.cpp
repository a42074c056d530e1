/*
 * Decides from a URL's scheme where the checkout view may go and what the default browser may
 * open, and from an error's chain whether the user should see it. The functions keep no state, so
 * they can be called in any order.
 */
#include "TAVRINMacPaymentUI/InAppPaymentPolicies.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/url/parse.hpp>

namespace tavrin {

namespace {

// Empty for text that does not parse as a URI with a scheme; the callers compare with scheme
// names, so such text is refused. Lowercasing lets "HTTPS" match.
std::string schemeOf(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_scheme()) return {};
    return text::asciiLowercased(parsed->scheme());
}

}  // namespace

InAppPaymentNavigationDestination InAppPaymentNavigationPolicy::destination(std::string_view url) {
    const auto scheme = schemeOf(url);
    if (scheme == "https" || scheme == "about") return InAppPaymentNavigationDestination::inWebView;
    return InAppPaymentNavigationDestination::blocked;
}

// Recurses one level per "underlyingError" until it meets a cancellation or the chain ends. A
// field of the wrong type is skipped and the walk goes on.
bool InAppPaymentNavigationPolicy::isUserVisibleFailure(const Error& error) {
    if ((error.domain == "URL" || error.domain == "NSURLErrorDomain") &&
        error.code == cancelledCode) {
        return false;
    }
    const auto* underlying = error.userInfo.if_contains("underlyingError");
    if (underlying == nullptr || !underlying->is_object()) return true;
    const auto& inner = underlying->as_object();
    Error next;
    if (const auto* domain = inner.if_contains("domain"); domain && domain->is_string()) {
        next.domain = std::string(domain->as_string());
    }
    if (const auto* code = inner.if_contains("code"); code && code->is_int64()) {
        next.code = code->as_int64();
    }
    if (const auto* info = inner.if_contains("userInfo"); info && info->is_object()) {
        next.userInfo = info->as_object();
    }
    return isUserVisibleFailure(next);
}

std::optional<std::string> InAppPaymentExternalBrowserPolicy::targetURL(
    const PlanPaymentSession& session, const std::optional<std::string>& currentPageURL) {
    (void)currentPageURL;
    // An "about:" payment URL passes destination() but yields nothing here.
    if (schemeOf(session.paymentURL) != "https") return std::nullopt;
    return session.paymentURL;
}

}  // namespace tavrin
