// Per-application rules: the catalogue, the file chooser and the rule edits, saved at once and
// applied to a running core with rollback.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/SnapshotMappers.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <set>
#include <utility>

namespace tavrin {

namespace asio = boost::asio;

namespace {

// Printable ASCII without quotes or backslashes serialises as itself.
bool writesAsItIs(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// The scan reads many small files: it runs away from the main actor.
SerialExecutor& discoveryQueue() {
    static SerialExecutor queue("com.tavrin.application-discovery");
    return queue;
}

Task listApplications(std::weak_ptr<bool> alive, AppModel* model,
                      std::shared_ptr<ApplicationDiscovery> discovery) {
    auto scan = [discovery] { return discovery->list(); };
    std::vector<MacApplicationInfo> catalog = co_await discoveryQueue().run(std::move(scan));
    if (alive.expired()) co_return;
    model->set(&AppState::applicationCatalog, std::move(catalog));
    model->set(&AppState::applicationRoutingBusy, false);
    model->routing().scheduleIconRefresh();
}

}  // namespace

void RoutingArea::refreshApplicationCatalog() {
    if (model_.state().applicationRoutingBusy) return;
    if (!discovery_) {
        model_.set(&AppState::applicationCatalog, std::vector<MacApplicationInfo>{});
        return;
    }
    model_.set(&AppState::applicationRoutingBusy, true);
    asio::co_spawn(model_.actor().executor(), listApplications(alive_, &model_, discovery_),
                   asio::detached);
}

std::string RoutingArea::iconDataURL(const std::string& bundleIdentifier) {
    const auto found = icons_.find(bundleIdentifier);
    return found == icons_.end() ? std::string() : found->second;
}

void RoutingArea::scheduleIconRefresh() {
    if (iconRefreshScheduled_) return;
    iconRefreshScheduled_ = true;
    const std::uint64_t generation = ++iconGeneration_;
    asio::co_spawn(model_.actor().executor(), refreshIcons(alive_, generation), asio::detached);
}

Task RoutingArea::refreshIcons(std::weak_ptr<bool> alive, std::uint64_t generation) {
    if (alive.expired()) co_return;
    iconRefreshScheduled_ = false;
    std::vector<std::string> keys;
    const auto take = [&keys](const std::string& id) {
        if (id.empty() || keys.size() >= iconCacheLimit) return;
        if (std::find(keys.begin(), keys.end(), id) == keys.end()) keys.push_back(id);
    };
    for (const auto& rule : model_.state().applicationRoutingRules) take(rule.bundleIdentifier);
    for (const auto& entry : model_.state().applicationCatalog) take(entry.bundleIdentifier);
    std::map<std::string, std::string> names;
    if (discovery_ && !keys.empty()) {
        auto lookup = [discovery = discovery_, keys] { return discovery->iconNames(keys); };
        names = co_await discoveryQueue().run(std::move(lookup));
        if (alive.expired() || generation != iconGeneration_) co_return;
    }
    std::vector<desktop::IconRenderRequest> requests;
    for (const auto& [key, icon] : names) requests.push_back({key, icon});
    std::map<std::string, std::string> rendered;
    if (!requests.empty()) {
        desktop::DesktopPort* port = &model_.desktop();
        auto render = [port, requests](desktop::IconRenderCompletion reply) {
            port->renderIcons(requests, std::move(reply));
        };
        try {
            rendered =
                co_await awaitCallback<std::map<std::string, std::string>>(std::move(render));
        } catch (const std::exception&) {
            rendered.clear();
        }
        if (alive.expired() || generation != iconGeneration_) co_return;
    }
    std::map<std::string, std::string> icons;
    for (const auto& key : keys) {
        const auto found = rendered.find(key);
        icons.emplace(key, found == rendered.end() ? std::string() : std::move(found->second));
    }
    icons_ = std::move(icons);
    plainIcons_.clear();
    for (const auto& [key, icon] : icons_) {
        if (writesAsItIs(icon)) plainIcons_.insert(key);
    }
    ++iconsVersion_;
    model_.requestSnapshotPush();
}

namespace {

template <class Item, class Entry>
boost::json::array entriesWithIcons(const std::vector<Item>& items,
                                    const std::map<std::string, std::string>& icons, Entry entry) {
    boost::json::array entries;
    for (const auto& item : items) {
        const auto icon = icons.find(item.bundleIdentifier);
        entries.push_back(entry(item, icon == icons.end() ? std::string() : icon->second));
    }
    return entries;
}

// The entries' text as appendJSON of entriesWithIcons writes it, with each icon (a data URL of
// Base64 text) copied in rather than scanned by the serializer.
template <class Item, class Entry>
void appendEntriesText(std::string& out, const std::vector<Item>& items,
                       const std::map<std::string, std::string>& icons,
                       const std::set<std::string>& plain, Entry entry) {
    static const std::string none;
    static constexpr std::string_view iconKey = ",\"icon\":\"";
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        const auto found = icons.find(items[i].bundleIdentifier);
        const std::string& icon = found == icons.end() ? none : found->second;
        const std::size_t start = out.size();
        if (icon.empty() || plain.contains(items[i].bundleIdentifier)) {
            snapshot::appendJSON(out, entry(items[i], std::string()));
            // The first such run is the key: quotes inside the texts are escaped.
            const auto at = out.find(iconKey, start);
            if (at != std::string::npos) {
                out.insert(at + iconKey.size(), icon);
                continue;
            }
            out.resize(start);
        }
        snapshot::appendJSON(out, entry(items[i], icon));
    }
    out.push_back(']');
}

}  // namespace

boost::json::array RoutingArea::applicationRuleEntries() const {
    return entriesWithIcons(model_.state().applicationRoutingRules, icons_,
                            snapshot::applicationRuleEntry);
}

boost::json::array RoutingArea::applicationCatalogEntries() const {
    return entriesWithIcons(model_.state().applicationCatalog, icons_,
                            snapshot::installedApplicationEntry);
}

const std::string& RoutingArea::applicationListsText() const {
    // The icons make up most of the page's text: serialised once per change, not per push.
    const AppState& s = model_.state();
    if (listsText_ && listsText_->iconsVersion == iconsVersion_ &&
        listsText_->rules == s.applicationRoutingRules &&
        listsText_->catalog == s.applicationCatalog)
        return listsText_->text;
    ListsText made{s.applicationRoutingRules, s.applicationCatalog, iconsVersion_, {}};
    std::size_t iconBytes = 0;
    for (const auto& [key, icon] : icons_) iconBytes += icon.size();
    made.text.reserve(2 * iconBytes +
                      256 * (s.applicationRoutingRules.size() + s.applicationCatalog.size() + 1));
    made.text = "\"applicationRoutingRules\":";
    appendEntriesText(made.text, s.applicationRoutingRules, icons_, plainIcons_,
                      snapshot::applicationRuleEntry);
    made.text += ",\"applicationCatalog\":";
    appendEntriesText(made.text, s.applicationCatalog, icons_, plainIcons_,
                      snapshot::installedApplicationEntry);
    listsText_ = std::move(made);
    return listsText_->text;
}

Task RoutingArea::chooseApplicationForRouting() {
    if (model_.state().applicationRoutingBusy) co_return;
    model_.set(&AppState::applicationRoutingBusy, true);
    std::weak_ptr<bool> alive = alive_;
    desktop::DesktopPort* port = &model_.desktop();
    auto choose = [port](std::function<void(std::optional<std::string>)> reply) {
        port->chooseFile(desktop::FileChooserRequest{}, std::move(reply));
    };
    std::optional<std::string> path;
    try {
        path = co_await awaitCallback<std::optional<std::string>>(std::move(choose));
    } catch (const std::exception&) {
        path.reset();
    }
    if (alive.expired()) co_return;
    if (!path || path->empty()) {
        model_.set(&AppState::applicationRoutingBusy, false);
        co_return;
    }
    std::optional<MacApplicationInfo> application;
    if (discovery_) application = discovery_->applicationAtPath(*path);
    if (!application || !ApplicationRoutingPolicy::isValidProcessName(application->processName)) {
        toast("warn", localizedText(model_.state().language, UserText::routingApplicationInvalid));
        model_.set(&AppState::applicationRoutingBusy, false);
        co_return;
    }
    std::vector<MacApplicationInfo> catalog{*application};
    const std::string key = application->id();
    for (const auto& entry : model_.state().applicationCatalog) {
        if (entry.id() != key) catalog.push_back(entry);
    }
    model_.set(&AppState::applicationCatalog, std::move(catalog));
    model_.set(&AppState::applicationRoutingBusy, false);
    scheduleIconRefresh();
}

Task RoutingArea::addApplicationRoutingRule(std::string displayName, std::string bundleIdentifier,
                                            std::string processName,
                                            ApplicationRoutingAction action) {
    const std::string& language = model_.state().language;
    if (!ApplicationRoutingPolicy::isValidProcessName(processName)) {
        toast("warn", localizedText(language, UserText::routingApplicationInvalid));
        co_return;
    }
    MacApplicationInfo application =
        MacApplicationInfo::make(displayName, bundleIdentifier, processName, false);
    const std::string key = application.id();
    const auto& catalog = model_.state().applicationCatalog;
    const auto listed = std::find_if(catalog.begin(), catalog.end(),
                                     [&key](const MacApplicationInfo& e) { return e.id() == key; });
    if (listed != catalog.end()) {
        application.displayName = listed->displayName;
        application.bundleIdentifier = listed->bundleIdentifier;
    }
    // A rule needs a name to show; the program's own name stands in for a blank one.
    if (text::trimWhitespaceAndNewlines(application.displayName).empty())
        application.displayName = application.processName;

    const auto& current = model_.state().applicationRoutingRules;
    const bool known =
        std::any_of(current.begin(), current.end(),
                    [&key](const ApplicationRoutingRule& r) { return r.id() == key; });
    if (!known && current.size() >= ApplicationRoutingPolicy::maximumRules) {
        toast("warn", localizedText(language, UserText::routingApplicationListFull));
        co_return;
    }
    std::vector<ApplicationRoutingRule> rules{ApplicationRoutingRule::make(application, action)};
    for (const auto& rule : current) {
        if (rule.id() != key) rules.push_back(rule);
    }
    co_await replaceApplicationRoutingRules(std::move(rules));
}

Task RoutingArea::moveApplicationRoutingRule(std::string processName,
                                             ApplicationRoutingAction action) {
    const std::string key = text::lowercased(text::trimWhitespaceAndNewlines(processName));
    if (key.empty()) co_return;
    std::vector<ApplicationRoutingRule> rules;
    for (const auto& rule : model_.state().applicationRoutingRules) {
        rules.push_back(rule.id() == key ? rule.withAction(action) : rule);
    }
    co_await replaceApplicationRoutingRules(std::move(rules));
}

Task RoutingArea::deleteApplicationRoutingRule(std::string processName) {
    const std::string key = text::lowercased(text::trimWhitespaceAndNewlines(processName));
    if (key.empty()) co_return;
    std::vector<ApplicationRoutingRule> rules;
    for (const auto& rule : model_.state().applicationRoutingRules) {
        if (rule.id() != key) rules.push_back(rule);
    }
    co_await replaceApplicationRoutingRules(std::move(rules));
}

Task RoutingArea::replaceApplicationRoutingRules(std::vector<ApplicationRoutingRule> rules) {
    if (model_.state().applicationRoutingBusy) co_return;
    std::weak_ptr<bool> alive = alive_;
    const std::vector<ApplicationRoutingRule> previous = model_.state().applicationRoutingRules;
    std::vector<ApplicationRoutingRule> normalized = ApplicationRoutingPolicy::normalize(rules);
    model_.set(&AppState::applicationRoutingBusy, true);
    const auto restore = [this, previous](const Error& failure) {
        (void)applicationRoutingStore.save(previous);
        model_.set(&AppState::applicationRoutingRules, previous);
        model_.set(&AppState::applicationRoutingBusy, false);
        scheduleIconRefresh();
        toast("err",
              localizedText(model_.state().language, UserText::routingApplicationApplyFailed) +
                  failure.localizedDescription);
    };
    if (Status saved = applicationRoutingStore.save(normalized); !saved) {
        restore(saved.error());
        co_return;
    }
    model_.set(&AppState::applicationRoutingRules, std::move(normalized));
    scheduleIconRefresh();
    if (model_.state().connected) {
        Status applied;
        try {
            // The rules go back within the apply's turn (see applyToRunningCore).
            applied = co_await applyToRunningCore(std::nullopt, restore);
        } catch (const CancellationError&) {
            if (!alive.expired()) model_.set(&AppState::applicationRoutingBusy, false);
            co_return;
        }
        if (alive.expired() || !applied) co_return;
    }
    model_.set(&AppState::applicationRoutingBusy, false);
    toast("ok", localizedText(model_.state().language, UserText::routingApplicationSaved));
}

}  // namespace tavrin
