#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"
#include "TAVRINMacRoutingCore/payments/PendingPlanPaymentRecord.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

enum class InAppPaymentNavigationDestination { inWebView, blocked };

// Where the checkout view may go: https and about only; http, data:, javascript:, file and
// the rest are refused.
struct InAppPaymentNavigationPolicy {
    static InAppPaymentNavigationDestination destination(std::string_view url);
    // A cancelled load ("URL" -999) anywhere down the "underlyingError" chain is no failure
    // the user needs to see.
    static bool isUserVisibleFailure(const Error& error);
    static constexpr std::int64_t cancelledCode = -999;
};

// The page the default browser is given: always the order's https payment URL.
struct InAppPaymentExternalBrowserPolicy {
    static std::optional<std::string> targetURL(const PlanPaymentSession& session,
                                                const std::optional<std::string>& currentPageURL);
};

// The eight texts of the window, already in the user's language.
struct InAppPaymentCopy {
    std::string title;
    std::string detail;
    std::string back;
    std::string reload;
    std::string loadFailure;
    std::string retry;
    std::string openInBrowser;
    std::string close;

    friend bool operator==(const InAppPaymentCopy&, const InAppPaymentCopy&) = default;
};

}  // namespace tavrin
