/*
 * Looks up the "act" name of a message in a table of handlers, runs the handler as a coroutine on
 * the model's executor and asks the model for a snapshot push unless the outcome says otherwise.
 * Page and menu messages use separate tables, each built once on first use. Messages that are
 * untrusted or malformed are dropped before a task is started.
 */
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"

#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <unordered_map>

namespace tavrin::bridge {
namespace {

using acts::Act;
using boost::json::object;
using ActTable = std::unordered_map<std::string_view, Act>;

void addActs(ActTable& table, std::vector<Act> entries) {
    for (auto& entry : entries) {
        // Copied before the entry is moved, because it serves as the table key and in the error
        // text. It is a view, so the name's characters must outlive the static table, as string
        // literals do.
        const auto name = entry.name;
        // emplace refuses a key that is already present, so a duplicate name stops the build of
        // the table instead of one act silently hiding another.
        if (!table.emplace(name, std::move(entry)).second) {
            throw std::logic_error("two bridge acts named " + std::string(name));
        }
    }
}

const ActTable& actTable() {
    static const ActTable table = [] {
        ActTable built;
        for (auto* area :
             {acts::applicationActs, acts::accountActs, acts::subscriptionActs, acts::nodesActs,
              acts::connectionActs, acts::routingActs, acts::ownNodesActs, acts::paymentsActs,
              acts::guestActs, acts::updatesActs, acts::telemetryActs, acts::messagesActs}) {
            addActs(built, area());
        }
        return built;
    }();
    return table;
}

// The status menu's and the window menu's acts: their own, and connecting and switching modes,
// which are the page's acts.
const ActTable& statusMenuActTable() {
    static const ActTable table = [] {
        ActTable built;
        addActs(built, acts::statusMenuActs());
        // The entries are copied, so both tables run the same handlers. at throws when the page's
        // table lacks a name, so renaming either act there breaks this table at its first use.
        addActs(built, {actTable().at("toggle"), actTable().at("mode")});
        return built;
    }();
    return table;
}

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
    // A body that is no object, or has no text under "act", is dropped without a log line or a
    // push.
    if (!message.body.is_object()) return;
    const auto* act = message.body.as_object().if_contains("act");
    if (act == nullptr || !act->is_string()) return;

    // The coroutine gets the weak model and the shared hooks rather than this, so a running act
    // does not depend on the dispatcher's lifetime.
    auto flow = dispatch(model_, hooks_, std::move(message.body.as_object()), message.origin);
    boost::asio::co_spawn(executor_, std::move(flow), [](std::exception_ptr error) {
        // Cancellation is a normal end and stays quiet. Any other exception has already skipped
        // the push in dispatch and is reported here, so it does not escape into the executor.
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

    // A name from the wrong table counts as unknown: a menu message cannot run "login", for
    // example.
    const auto& table =
        origin == BridgeScriptMessage::Origin::statusMenu ? statusMenuActTable() : actTable();
    const auto found = table.find(std::string_view(act->as_string()));
    // An unknown name keeps this default: it runs nothing but still gets the page a fresh
    // snapshot.
    Outcome outcome = Outcome::push;
    // The model pointer, body and hooks live in this coroutine's frame, so the references handed
    // to the act stay valid across its suspensions.
    if (found != table.end()) outcome = co_await acts::runAct(found->second, *strong, body, *hooks);
    if (outcome == Outcome::push) strong->requestSnapshotPush();
}

std::vector<std::string_view> BridgeDispatcher::actNames() {
    std::vector<std::string_view> names;
    for (const auto& entry : actTable()) names.push_back(entry.first);
    // The hash table has no dependable order, so the names are sorted for a stable result.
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
