#include "TAVRINMac/bridge/BridgeDispatcher.hpp"

#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/SettingsArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <iostream>
#include <optional>
#include <unordered_map>

namespace tavrin::bridge {
namespace {

using boost::json::object;
using Outcome = BridgeDispatcher::Outcome;
using Hooks = BridgeDispatcher::Hooks;
using ActResult = boost::asio::awaitable<Outcome>;
using Handler = ActResult (*)(AppModel&, const object&, const Hooks&);

// Reading rules for the payload; every value may come as text.

// The value when it is a text, else the fallback (numbers and Booleans are not converted).
std::string stringOr(const object& body, std::string_view key, std::string_view fallback = {}) {
    const auto* value = body.if_contains(key);
    if (value != nullptr && value->is_string()) return std::string(value->as_string());
    return std::string(fallback);
}

std::string textOf(const object& body, std::string_view key) {
    return json::text(body.if_contains(key));
}

double numberOf(const object& body, std::string_view key) {
    return json::number(body.if_contains(key));
}

std::int64_t integerOf(const object& body, std::string_view key) {
    return json::toInt64Trunc(numberOf(body, key));
}

bool flagOf(const object& body, std::string_view key) {
    return json::boolValue(body.if_contains(key));
}

// An identifier read by the integer rule; nothing when the number is not finite or lies outside
// the 64-bit range, where truncating would name some other record.
std::optional<std::int64_t> idOf(const object& body, std::string_view key) {
    const auto number = json::numberIfFinite(body.if_contains(key));
    if (!number) return std::nullopt;
    const double truncated = std::trunc(*number);
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return json::toInt64Trunc(truncated);
}

// The text rule, then a signed decimal integer of digits only.
std::optional<std::int64_t> decimalIdOf(const object& body, std::string_view key) {
    const std::string text = textOf(body, key);
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto* end = signedDigits.data() + signedDigits.size();
    const auto [ptr, error] = std::from_chars(signedDigits.data(), end, value);
    if (error != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<AccountRoutingAction> routingActionOf(const object& body) {
    return accountRoutingActionFromRawValue(text::uppercased(textOf(body, "action")));
}

std::optional<ApplicationRoutingAction> applicationActionOf(const object& body) {
    return applicationRoutingActionFromRawValue(text::uppercased(textOf(body, "action")));
}

std::string lowercasedString(const object& body, std::string_view key) {
    return text::lowercased(stringOr(body, key));
}

// clang-format off
const std::unordered_map<std::string_view, Handler>& actTable() {
    static const std::unordered_map<std::string_view, Handler> table{
        // Page, settings and application.
        {"webviewReady", +[](AppModel& m, const object& b, const Hooks& h) -> ActResult {
            const auto* ready = b.if_contains("ready");
            if (ready == nullptr || !ready->is_bool() || !ready->as_bool()) {
                if (h.persistentLog) {
                    h.persistentLog("Update readiness handshake rejected for unexpected WebView content");
                }
                co_return Outcome::noPush;
            }
            m.updates().confirmUpdateLaunchIfNeeded();
            co_return Outcome::push;
        }},
        {"nav", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto page = teskPageFromRawValue(stringOr(b, "page"));
            if (!page) co_return Outcome::push;
            m.set(&AppState::page, *page);
            if (*page == TeskPage::test) {
                co_await m.messages().runIPTest();
            } else if (*page == TeskPage::account) {
                m.guest().noteGuestLoginEntry("navigation");
            }
            co_return Outcome::push;
        }},
        {"saveSettings", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto& s = m.state();
            SettingsForm form;
            form.apiBase = stringOr(b, "apiBase", s.apiBase);
            form.deviceName = stringOr(b, "deviceName", s.deviceName);
            form.language = stringOr(b, "language", s.language);
            form.mixedPort = integerOf(b, "mixedPort");
            form.autoCheckUpdate = flagOf(b, "autoCheckUpdate");
            form.activationTelemetry = b.contains("activationTelemetry")
                                           ? flagOf(b, "activationTelemetry")
                                           : s.activationTelemetryEnabled;
            form.startOnBoot = flagOf(b, "startOnBoot");
            form.autoConnect = flagOf(b, "autoConnect");
            form.lanSharing = flagOf(b, "lanSharing");
            co_await m.settingsPage().saveSettings(std::move(form));
            co_return Outcome::push;
        }},
        {"toggleLANPassword", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.settingsPage().toggleLANPassword();
            co_return Outcome::push;
        }},
        {"copyLANPassword", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.settingsPage().copyLANPassword();
            co_return Outcome::push;
        }},
        {"rotateLANPassword", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.settingsPage().rotateLANPassword();
            co_return Outcome::push;
        }},
        {"quitApp", +[](AppModel&, const object&, const Hooks& h) -> ActResult {
            if (h.quitApplication) h.quitApplication();
            co_return Outcome::push;
        }},

        // Account and sign-in.
        {"login", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            m.set(&AppState::email, stringOr(b, "email", m.state().email));
            m.set(&AppState::password, stringOr(b, "password", m.state().password));
            co_await m.account().login(stringOr(b, "code"));
            co_return Outcome::push;
        }},
        {"checkRegistrationEmail", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.account().checkRegistrationEmail(stringOr(b, "email", m.state().email),
                                                        stringOr(b, "requestId"));
            co_return Outcome::push;
        }},
        {"sendCode", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto purpose = stringOr(b, "purpose", "login");
            if (purpose == "register") m.guest().noteGuestRegistrationStarted("registration_code");
            co_await m.account().sendAuthCode(stringOr(b, "email", m.state().email),
                                              stringOr(b, "password", m.state().password), purpose);
            co_return Outcome::push;
        }},
        {"register", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.account().registerAccount(
                stringOr(b, "email", m.state().email), stringOr(b, "password", m.state().password),
                stringOr(b, "registerConfirmPassword"), stringOr(b, "code"), stringOr(b, "invite"));
            co_return Outcome::push;
        }},
        {"resetPassword", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.account().resetPassword(stringOr(b, "email", m.state().email),
                                               stringOr(b, "password", m.state().password),
                                               stringOr(b, "code"));
            co_return Outcome::push;
        }},
        {"changePassword", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.account().changePassword(stringOr(b, "currentPassword"),
                                                stringOr(b, "newPassword"),
                                                stringOr(b, "confirmPassword"));
            co_return Outcome::push;
        }},
        {"deleteAccount", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.account().deleteAccount(stringOr(b, "accountDeletePassword"),
                                               stringOr(b, "accountDeleteConfirmation"));
            co_return Outcome::push;
        }},
        {"openAccountDeletionInfo", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.account().openAccountDeletionInfo();
            co_return Outcome::push;
        }},
        {"openPrivacyPolicy", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.account().openPrivacyPolicy();
            co_return Outcome::push;
        }},
        {"resolveDeviceLimit", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.account().resolveDeviceLimit(stringOr(b, "deviceId"));
            co_return Outcome::push;
        }},
        {"dismissDeviceChallenge", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.account().dismissDeviceChallenge();
            co_return Outcome::push;
        }},
        {"logout", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.account().logout();
            co_return Outcome::push;
        }},
        {"revokeSession", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = idOf(b, "sessionId");
            if (!id) co_return Outcome::push;
            co_await m.account().revokeSession(*id, stringOr(b, "deviceId"));
            co_return Outcome::push;
        }},
        {"copyInvite", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.account().copyInviteURL();
            co_return Outcome::push;
        }},
        {"copyInviteCode", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.account().copyInviteCode();
            co_return Outcome::push;
        }},

        // Account data, subscription and share links.
        {"refresh", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.subscription().refreshHomepageAnnouncement();
            co_await m.messages().refreshTickerMessages();
            if (m.state().page == TeskPage::test) co_await m.messages().refreshTestPageAd();
            if (m.signedIn()) {
                co_await m.subscription().refreshSubscriptionAndAll(false);
            } else if (m.guestActive()) {
                co_await m.subscription().refreshAvailableData(false);
            } else {
                co_await m.subscription().refreshPlans(false);
            }
            co_return Outcome::push;
        }},
        {"refreshAccountCard", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.subscription().refreshAccountCard(stringOr(b, "refreshScope"));
            co_return Outcome::push;
        }},
        {"activateQueuedSubscription", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = idOf(b, "queueId");
            if (!id) co_return Outcome::push;
            co_await m.subscription().activateQueuedSubscription(*id, textOf(b, "planName"));
            co_return Outcome::push;
        }},
        {"createLink", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            auto limits = ShareLinkLimitInput::make(
                numberOf(b, "linkDurationMinutes"), stringOr(b, "linkDurationUnit"),
                numberOf(b, "linkTrafficBytes"), stringOr(b, "linkTrafficUnit"));
            co_await m.subscription().createSubscriptionLink(stringOr(b, "linkRemark"),
                                                             std::move(limits));
            co_return Outcome::push;
        }},
        {"updateLink", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = idOf(b, "linkId");
            if (!id) co_return Outcome::push;
            co_await m.subscription().updateSubscriptionLink(
                *id, stringOr(b, "editRemark"), stringOr(b, "editEndAt"), flagOf(b, "editTimeChanged"),
                flagOf(b, "editTrafficChanged"), numberOf(b, "editTrafficBytes"),
                stringOr(b, "editTrafficUnit", "MB"));
            co_return Outcome::push;
        }},
        {"toggleLink", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = idOf(b, "linkId");
            if (!id) co_return Outcome::push;
            co_await m.subscription().setSubscriptionLink(*id, stringOr(b, "linkAction", "disable"));
            co_return Outcome::push;
        }},
        {"regenerateLink", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = idOf(b, "linkId");
            if (!id) co_return Outcome::push;
            co_await m.subscription().setSubscriptionLink(*id, "regenerate");
            co_return Outcome::push;
        }},
        {"deleteLink", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = idOf(b, "linkId");
            if (!id) co_return Outcome::push;
            co_await m.subscription().deleteSubscriptionLink(*id);
            co_return Outcome::push;
        }},
        {"copyLink", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            if (const auto id = idOf(b, "linkId")) m.subscription().copySubscriptionLink(*id);
            co_return Outcome::push;
        }},
        {"showLinkQR", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            if (const auto id = idOf(b, "linkId")) m.subscription().showSubscriptionLinkQR(*id);
            co_return Outcome::push;
        }},

        // Nodes and latency.
        {"sel", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto nodeId = stringOr(b, "nodeId");
            const auto name = stringOr(b, "node");
            const ProxyNode* found = m.nodes().findVisibleNode(nodeId, name);
            if (found == nullptr) co_return Outcome::push;
            // A copy: the act may change the list the node lives in.
            co_await m.nodes().selectNodeAndApply(ProxyNode(*found));
            co_return Outcome::push;
        }},
        {"testNodes", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.nodes().testAllNodes(true, false, std::nullopt);
            co_return Outcome::push;
        }},
        {"testVisibleNodes", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            std::vector<std::string> ids;
            const auto* list = b.if_contains("nodeIds");
            if (list != nullptr && list->is_array()) {
                const auto& elements = list->as_array();
                const bool allTexts = std::all_of(elements.begin(), elements.end(),
                                                  [](const auto& e) { return e.is_string(); });
                if (allTexts) {
                    for (const auto& e : elements) ids.emplace_back(e.as_string());
                }
            }
            co_await m.nodes().testAllNodes(false, false, std::move(ids));
            co_return Outcome::push;
        }},
        {"cancelNodeTests", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.nodes().cancelNodeTests(false);
            co_return Outcome::push;
        }},
        {"testNode", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.nodes().testNode(stringOr(b, "nodeId"));
            co_return Outcome::push;
        }},
        {"toggleFavoriteNode", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            m.nodes().toggleFavoriteNode(stringOr(b, "nodeId"));
            co_return Outcome::push;
        }},

        // Connection control.
        {"toggle", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.connection().startStop();
            co_return Outcome::push;
        }},
        {"mode", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto mode = proxyModeFromRawValue(lowercasedString(b, "mode"));
            if (!mode) co_return Outcome::push;
            co_await m.connection().switchMode(*mode);
            co_return Outcome::push;
        }},
        {"scene", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto scene = protocolSceneFromRawValue(stringOr(b, "scene"));
            if (!scene) co_return Outcome::push;
            co_await m.connection().switchScene(*scene);
            co_return Outcome::push;
        }},
        {"toggleLiveTraffic", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.connection().setLiveTrafficEnabled(!m.state().liveTrafficEnabled);
            co_return Outcome::push;
        }},

        // Routing rules.
        {"routingDefault", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto action = routingActionOf(b);
            if (!action) co_return Outcome::push;
            co_await m.routing().updateRoutingDefault(*action);
            co_return Outcome::push;
        }},
        {"routingNormalize", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.routing().normalizeRoutingDomain(stringOr(b, "input"));
            co_return Outcome::push;
        }},
        {"routingUpsert", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto action = routingActionOf(b);
            if (!action) co_return Outcome::push;
            co_await m.routing().upsertRoutingRule(stringOr(b, "domain"), *action);
            co_return Outcome::push;
        }},
        {"routingMove", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto action = routingActionOf(b);
            const auto id = idOf(b, "ruleId");
            if (!action || !id) co_return Outcome::push;
            co_await m.routing().moveRoutingRule(*id, *action);
            co_return Outcome::push;
        }},
        {"routingDelete", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = idOf(b, "ruleId");
            if (!id) co_return Outcome::push;
            co_await m.routing().deleteRoutingRule(*id);
            co_return Outcome::push;
        }},
        {"applicationRoutingCatalog", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.routing().refreshApplicationCatalog();
            co_return Outcome::push;
        }},
        {"applicationRoutingChooseFile", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.routing().chooseApplicationForRouting();
            co_return Outcome::push;
        }},
        {"applicationRoutingAdd", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto action = applicationActionOf(b);
            if (!action) co_return Outcome::push;
            co_await m.routing().addApplicationRoutingRule(
                textOf(b, "applicationDisplayName"), textOf(b, "applicationBundleIdentifier"),
                textOf(b, "applicationProcessName"), *action);
            co_return Outcome::push;
        }},
        {"applicationRoutingMove", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto action = applicationActionOf(b);
            if (!action) co_return Outcome::push;
            co_await m.routing().moveApplicationRoutingRule(textOf(b, "applicationProcessName"), *action);
            co_return Outcome::push;
        }},
        {"applicationRoutingDelete", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.routing().deleteApplicationRoutingRule(textOf(b, "applicationProcessName"));
            co_return Outcome::push;
        }},

        // Own nodes.
        {"ownNodeImport", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto type = textOf(b, "ownNodeSourceType") == "configuration"
                                  ? OwnNodeSourceType::configuration
                                  : OwnNodeSourceType::subscription;
            co_await m.ownNodes().importOwnNodes(type, textOf(b, "ownNodeSource"),
                                                 textOf(b, "ownNodeName"));
            co_return Outcome::push;
        }},
        {"ownNodeChooseFile", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.ownNodes().chooseOwnNodeFile();
            co_return Outcome::push;
        }},
        {"ownNodeRefresh", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.ownNodes().refreshOwnNodes();
            co_return Outcome::push;
        }},
        {"ownNodeCancel", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.ownNodes().cancelOwnNodeImport();
            co_return Outcome::push;
        }},
        {"ownNodeClear", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.ownNodes().clearOwnNodes();
            co_return Outcome::push;
        }},

        // Plans and payments.
        {"plan", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = idOf(b, "planId");
            if (!id) co_return Outcome::push;
            if (*id <= 0) co_return Outcome::noPush;
            std::optional<PlanItem> plan;
            for (auto& candidate : m.payments().visiblePlans()) {
                if (candidate.id == *id) {
                    plan = std::move(candidate);
                    break;
                }
            }
            if (!plan) co_return Outcome::push;
            co_await m.payments().createAndPay(std::move(*plan), std::max<std::int64_t>(integerOf(b, "months"), 1),
                                               std::max<std::int64_t>(integerOf(b, "expectedWalletAppliedCents"), 0),
                                               textOf(b, "channel"));
            co_return Outcome::push;
        }},
        {"planQuote", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = idOf(b, "planId");
            if (!id) co_return Outcome::push;
            if (*id <= 0) co_return Outcome::noPush;
            std::optional<PlanItem> plan;
            for (auto& candidate : m.payments().visiblePlans()) {
                if (candidate.id == *id) {
                    plan = std::move(candidate);
                    break;
                }
            }
            if (!plan) co_return Outcome::push;
            co_await m.payments().loadPlanCheckoutQuote(std::move(*plan),
                                                        std::max<std::int64_t>(integerOf(b, "months"), 1));
            co_return Outcome::push;
        }},
        {"resumePlanPayment", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = idOf(b, "orderId");
            if (!id) co_return Outcome::push;
            co_await m.payments().continuePendingPlanPayment(*id);
            co_return Outcome::push;
        }},
        {"cancelPlanPayment", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = idOf(b, "orderId");
            if (!id) co_return Outcome::push;
            co_await m.payments().cancelPendingPlanPayment(*id);
            co_return Outcome::push;
        }},
        {"redeem", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.payments().redeemCode(stringOr(b, "redeemCode"));
            co_return Outcome::push;
        }},

        // Guest access.
        {"authMode", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            if (stringOr(b, "authMode", "login") == "register") {
                m.guest().noteGuestRegistrationStarted("registration_tab");
            } else {
                m.guest().noteGuestLoginEntry("login_tab");
            }
            co_return Outcome::push;
        }},

        // App updates.
        {"checkUpdate", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.updates().checkUpdate(false, std::nullopt);
            co_return Outcome::push;
        }},
        {"installUpdate", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.updates().installUpdate();
            co_return Outcome::push;
        }},
        {"cancelUpdate", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.updates().cancelUpdate();
            co_return Outcome::push;
        }},
        {"dismissRecommendedUpdate", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.updates().dismissRecommendedUpdate();
            co_return Outcome::push;
        }},
        {"openUpdateDirectory", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.updates().openUpdateDirectory();
            co_return Outcome::push;
        }},
        {"openReleaseNotes", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.updates().openReleaseNotesWebsite();
            co_return Outcome::push;
        }},
        {"openUpdateWebsite", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.updates().openUpdateWebsite();
            co_return Outcome::push;
        }},

        // Reviews.
        {"dismissConnectionReview", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.telemetry().dismissConnectionReview();
            co_return Outcome::push;
        }},
        {"submitConnectionReview", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            std::vector<std::string> reasons;
            const auto* list = b.if_contains("reviewReasons");
            if (list != nullptr && list->is_array()) {
                for (const auto& element : list->as_array()) {
                    auto reason = json::text(&element);
                    if (!reason.empty()) reasons.push_back(std::move(reason));
                }
            }
            co_await m.telemetry().submitConnectionReview(integerOf(b, "reviewRating"),
                                                          std::move(reasons),
                                                          stringOr(b, "reviewComment"));
            co_return Outcome::push;
        }},

        // Messages, promotions, diagnostics and logs.
        {"notify", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.messages().openMessages();
            co_return Outcome::push;
        }},
        {"markMessagesRead", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.messages().markMessagesRead(std::nullopt);
            co_return Outcome::push;
        }},
        {"markMessageRead", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = decimalIdOf(b, "messageId");
            if (!id || *id <= 0) co_return Outcome::noPush;
            co_await m.messages().markMessagesRead(*id);
            co_return Outcome::push;
        }},
        {"openMessageLink", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto id = decimalIdOf(b, "messageId");
            if (!id || *id <= 0) co_return Outcome::noPush;
            m.messages().openMessageLink(*id);
            co_return Outcome::push;
        }},
        {"dismissAnnouncement", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.messages().dismissHomepageAnnouncement();
            co_return Outcome::push;
        }},
        {"dismissTicker", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            m.messages().dismissTickerMessage(textOf(b, "key"));
            co_return Outcome::push;
        }},
        {"dismissTestPageAd", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.messages().dismissTestPageAd();
            co_return Outcome::push;
        }},
        {"openTestPageAd", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            if (const auto id = idOf(b, "adId")) m.messages().openTestPageAd(*id);
            co_return Outcome::push;
        }},
        {"openWebsite", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.messages().openWebsite();
            co_return Outcome::push;
        }},
        {"openOrdersWebsite", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.messages().openOrdersWebsite();
            co_return Outcome::push;
        }},
        {"openPrivateNodeStudio", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.messages().openPrivateNodeStudio();
            co_return Outcome::push;
        }},
        {"ipTest", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.messages().runIPTest();
            co_return Outcome::push;
        }},
        {"networkDiagnostics", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.messages().runNetworkDiagnostics(stringOr(b, "diagnosticHost", defaultDiagnosticsHost));
            co_return Outcome::push;
        }},
        {"copyLogs", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            const auto* text = b.if_contains("logText");
            m.messages().copyLogs(text != nullptr && text->is_string()
                                      ? std::optional<std::string>(std::string(text->as_string()))
                                      : std::nullopt);
            co_return Outcome::push;
        }},
        {"copyLog", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            m.messages().copyLog(stringOr(b, "logText"));
            co_return Outcome::push;
        }},
        {"copyVersion", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.messages().copyVersion();
            co_return Outcome::push;
        }},
        {"clearLogs", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            m.messages().clearLogs();
            co_return Outcome::push;
        }},
    };
    return table;
}

// The status menu's and the window menu's acts. They name the model's own operations, which
// differ from the page's acts of the same name (the page's refresh also reloads its messages).
const std::unordered_map<std::string_view, Handler>& statusMenuActTable() {
    static const std::unordered_map<std::string_view, Handler> table{
        {"refresh", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            co_await m.subscription().refreshAvailableData(false);
            co_return Outcome::push;
        }},
        // Connecting and switching modes are the page's own acts.
        {"toggle", actTable().at("toggle")},
        {"mode", actTable().at("mode")},
        {"toggleStartOnBoot", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // The current settings with start on boot flipped; the menu's check follows once
            // the save has applied and published the new value.
            const auto& s = m.state();
            SettingsForm form;
            form.apiBase = s.apiBase;
            form.deviceName = s.deviceName;
            form.language = s.language;
            form.mixedPort = s.mixedPort;
            form.autoCheckUpdate = s.autoCheckUpdate;
            form.activationTelemetry = s.activationTelemetryEnabled;
            form.startOnBoot = !s.startOnBoot;
            form.autoConnect = s.autoConnect;
            form.lanSharing = s.lanSharing;
            co_await m.settingsPage().saveSettings(std::move(form));
            co_return Outcome::push;
        }},
    };
    return table;
}
// clang-format on

}  // namespace

BridgeDispatcher::BridgeDispatcher(std::weak_ptr<AppModel> model,
                                   boost::asio::any_io_executor executor, Hooks hooks)
    : model_(std::move(model)),
      executor_(std::move(executor)),
      hooks_(std::make_shared<const Hooks>(std::move(hooks))) {}

void BridgeDispatcher::receiveScriptMessage(BridgeScriptMessage message) {
    if (!message.trusted) {
        if (hooks_->persistentLog) {
            hooks_->persistentLog("Rejected Tesk WebView bridge message from untrusted content");
        }
        return;
    }
    if (!message.body.is_object()) return;
    const auto* act = message.body.as_object().if_contains("act");
    if (act == nullptr || !act->is_string()) return;

    auto flow = dispatch(model_, hooks_, std::move(message.body.as_object()), message.origin);
    boost::asio::co_spawn(executor_, std::move(flow), [](std::exception_ptr error) {
        if (!error || isCancellation(error)) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            std::cerr << "TAVRIN bridge act failed: " << failure.what() << '\n';
        } catch (...) {
            std::cerr << "TAVRIN bridge act failed\n";
        }
    });
}

boost::asio::awaitable<void> BridgeDispatcher::dispatch(std::weak_ptr<AppModel> model,
                                                        std::shared_ptr<const Hooks> hooks,
                                                        boost::json::object body,
                                                        BridgeScriptMessage::Origin origin) {
    // Held for the whole act: the model must not go away while its operation is awaited.
    const auto strong = model.lock();
    if (!strong) co_return;
    const auto* act = body.if_contains("act");
    if (act == nullptr || !act->is_string()) co_return;

    const auto& table =
        origin == BridgeScriptMessage::Origin::statusMenu ? statusMenuActTable() : actTable();
    const auto found = table.find(std::string_view(act->as_string()));
    Outcome outcome = Outcome::push;
    if (found != table.end()) {
        const Handler handler = found->second;
        outcome = co_await handler(*strong, body, *hooks);
    }
    if (outcome == Outcome::push) strong->requestSnapshotPush();
}

std::vector<std::string_view> BridgeDispatcher::actNames() {
    std::vector<std::string_view> names;
    for (const auto& entry : actTable()) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string_view> BridgeDispatcher::statusMenuActNames() {
    std::vector<std::string_view> names;
    for (const auto& entry : statusMenuActTable()) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tavrin::bridge
