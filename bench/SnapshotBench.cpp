// The web snapshot of a full signed-in account: 2,000 nodes, 500 log lines and every account
// object filled. Building it, serialising it, and one page act through the bridge until the
// desktop receives the pushed text.
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/TestClock.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tavrin;
using boost::json::array;
using boost::json::object;
using boost::json::parse;

// Lengths of the node list and the log that fillAccount puts into each Fixture's model, which
// largely decide how much text a snapshot holds. The node count has to stay above 100, because
// three benchmarks change node 100, and at 9,999 or less if nodeId is to give ids of equal length.
constexpr int nodeCount = 2000;
constexpr int logCount = 500;

// Plain pointers to string literals, so the table can be constexpr and makeRecord can hand the
// texts on without owning them.
struct Place {
    const char* code;
    const char* country;
    const char* city;
};
// The cities are distinct, while the code US occurs twice. makeRecord picks an entry with i %
// places.size() but numbers the names with a literal i / 12, so a change in the number of places
// has to be made there too, or names may repeat.
constexpr std::array<Place, 12> places{{{"JP", "Japan", "Tokyo"},
                                        {"SG", "Singapore", "Singapore"},
                                        {"HK", "Hong Kong", "Hong Kong"},
                                        {"US", "United States", "Los Angeles"},
                                        {"US", "United States", "New York"},
                                        {"DE", "Germany", "Frankfurt"},
                                        {"GB", "United Kingdom", "London"},
                                        {"NL", "Netherlands", "Amsterdam"},
                                        {"AU", "Australia", "Sydney"},
                                        {"BR", "Brazil", "São Paulo"},
                                        {"KR", "South Korea", "Seoul"},
                                        {"ZA", "South Africa", "Johannesburg"}}};

// Ids count from one while the index counts from zero: nodeId(0) is "node-0001" and nodeId(1999)
// is "node-2000". The min keeps the unsigned subtraction from wrapping once the number has more
// than four digits; such a number is simply not padded.
std::string nodeId(int i) {
    std::string digits = std::to_string(i + 1);
    return "node-" + std::string(4 - std::min<std::size_t>(4, digits.size()), '0') + digits;
}

// A node as the service lists it, with a VLESS/REALITY and a Hysteria2 protocol.
object makeRecord(int i) {
    // The properties below depend on i alone, through different remainders, so each run builds the
    // same list with a mix of cases. Node 70, for example, is in Seoul (70 % 12 = 10), premium,
    // locked, in the gaming category and of type vless.
    const Place& place = places[static_cast<std::size_t>(i) % places.size()];
    const bool premium = i % 5 == 0;
    const std::string host = "n" + std::to_string(i) + ".nodes.example.net";
    // Both protocols share the host and differ in port and credentials. Each record carries the
    // two of them, whichever one its "type" names.
    object vless{{"type", "vless"},
                 {"server", host},
                 {"port", 443},
                 {"auth", object{{"uuid", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"}}},
                 {"network", "tcp"},
                 {"flow", "xtls-rprx-vision"},
                 {"serverName", "www.example.com"},
                 {"reality", object{{"publicKey", "Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2"},
                                    {"shortId", "3a9f1c7e5b2d8046"}}}};
    object hysteria2{{"type", "hysteria2"},
                     {"server", host},
                     {"port", 8443},
                     {"auth", object{{"username", "device@tavrin.local"},
                                     {"password", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"}}},
                     {"serverName", host}};
    // The number rises by one after each round through the twelve places, so city and number
    // together are unique: node 25 is "Singapore 3", and as a multiple of five it becomes
    // "Singapore 3 Premium".
    std::string name = std::string(place.city) + " " + std::to_string(i / 12 + 1);
    if (premium) name += " Premium";
    // One node in five is premium, and one premium node in two is locked, as i % 10 == 0 already
    // implies i % 5 == 0. Maintenance falls on nodes 5, 102, 199 and so on, 21 of the 2,000.
    object raw{{"nodeId", nodeId(i)},
               {"name", std::move(name)},
               {"region", place.country},
               {"country", place.country},
               {"countryCode", place.code},
               {"city", place.city},
               {"tier", premium ? "Premium" : "Standard"},
               {"level", premium ? 2 : 1},
               {"routeCategory", i % 7 == 0 ? "gaming" : "general"},
               {"routeCategories", i % 7 == 0 ? array{"gaming", "general"} : array{"general"}},
               {"nodeType", "public_node"},
               {"status", i % 97 == 5 ? "maintenance" : "available"},
               {"createdAt", "2025-06-01T00:00:00Z"},
               {"monthlyTrafficUsedBytes", 0},
               {"monthlyTrafficLimitBytes", nullptr},
               {"tags", premium ? array{"premium", "streaming"} : array{}},
               {"type", i % 3 != 0 ? "vless" : "hysteria2"},
               {"locked", premium && i % 10 == 0},
               {"protocols", array{std::move(vless), std::move(hysteria2)}}};
    // Set after construction because standard records lack the key altogether, rather than holding
    // it with a null or empty value.
    if (premium) raw["tag"] = "premium";
    return raw;
}

// The nodes as the app comes to hold them, so that their memory is laid out as the app's is:
// the service's reply text parsed, the list copied out of the reply and each node read from it
// (as the node sync does), then measured: the latency and load written back as the latency code
// does, each node replaced by its copy.
std::vector<ProxyNode> makeNodes() {
    array records;
    records.reserve(nodeCount);
    for (int i = 0; i < nodeCount; ++i) records.push_back(makeRecord(i));
    const std::string reply = boost::json::serialize(object{{"nodes", std::move(records)}});
    const auto parsed = json::parseJSON(reply);
    // This and the next line make deep copies on purpose: page is an object of its own, and
    // response gets a further copy of the array. Taking references instead would leave the nodes
    // reading from the parser's own memory layout.
    const object page = parsed->as_object();
    const object response{{"nodes", page.at("nodes").as_array()}};
    std::vector<ProxyNode> nodes;
    nodes.reserve(nodeCount);
    // The entries are read in order, so position i in the vector is the node with id nodeId(i);
    // the loop below, the favourites and the selected node rely on that pairing.
    for (const auto& entry : response.at("nodes").as_array()) {
        nodes.push_back(ProxyNode::from(entry.as_object(), "", "en"));
    }
    for (int i = 0; i < nodeCount; ++i) {
        auto& node = nodes[static_cast<std::size_t>(i)];
        // Nodes 4, 15, 26 and so on get no latency here, so the list also has unmeasured nodes.
        // The others get 40 to 439 ms: node 3 gets 40 + 111 = 151, node 100 gets 40 + 3700 % 400 =
        // 140.
        if (i % 11 != 4) node = node.withLatency(40 + (i * 37) % 400);
        // Unlike the latency, the load is set on each node, in the range 0 to 99. Assigning the
        // returned node over the old one is what replaces it by its copy.
        node = node.withLoad((i * 13) % 100);
    }
    return nodes;
}

// Builds a plan from the JSON text of its traffic terms plus the fields the plans have in common.
// The text must be a valid JSON object, since parse and as_object throw otherwise, and a key set
// below replaces one of the same name in it.
PlanItem makePlan(int id, const char* name, int cents, const char* trafficJSON) {
    auto raw = parse(trafficJSON).as_object();
    raw["id"] = id;
    raw["name"] = name;
    raw["priceCents"] = cents;
    raw["currency"] = "usd";
    raw["durationDays"] = 30;
    // Derived from the id so that the plans differ: ids 11, 12 and 13 allow 2, 3 and 4 devices.
    raw["deviceLimit"] = id - 9;
    raw["description"] = array{std::string(name) + " each month", "All regions"};
    return PlanItem::from(raw, "en");
}

// Calls make with 0 to count - 1 in order and collects the results; a count of zero gives an empty
// array. Callers wrap the array in an object under "items", next to totals such as "unread" or
// "linkLimit".
array items(int count, const std::function<object(int)>& make) {
    array out;
    for (int i = 0; i < count; ++i) out.push_back(make(i));
    return out;
}

// Everything a signed-in account shows, as the account data sync leaves it.
void fillAccount(AppModel& model) {
    model.set(&AppState::email, std::string("ana@example.org"));
    model.set(&AppState::token, std::string("access-token"));
    model.set(&AppState::refreshToken, std::string("refresh-token"));
    model.set(&AppState::apiBase, std::string("https://api.example.net/api/v1"));
    model.set(&AppState::deviceId, std::string("c1d2e3f4-0000-4000-8000-000000000001"));
    model.set(&AppState::routingSyncState, std::string("synced"));

    // The node list goes in before the selection and the favourites, which refer to its nodes by
    // id.
    model.set(&AppState::nodes, makeNodes());
    // This is "node-0002". The NodeSelection benchmark starts by selecting "node-0003" and then
    // returns to this one, so its first act already changes the state; another starting node here
    // has to differ from its first body.
    model.set(&AppState::selectedNodeId, nodeId(1));
    std::vector<std::string> favourites;
    // Every fortieth node, from "node-0001" and "node-0041" on, which makes 50 favourites.
    for (int i = 0; i < nodeCount; i += 40) favourites.push_back(nodeId(i));
    model.set(&AppState::favoriteNodeIds, std::move(favourites));

    // The amounts agree with each other: 150 GiB used and 350 GiB remaining make the limit of 500
    // GiB, which is also the limit of plan 12 below. The same object goes into the dashboard and
    // into subscriptionDetail, so the subscription is held twice.
    const auto subscription = parse(R"json({"status":"active","planId":12,"planName":"Plus",
        "level":2,"allowImportOwnNodes":true,"allowCreatePrivateNodes":false,
        "startAt":"2025-12-10T00:00:00Z","endAt":"2026-02-10T00:00:00Z","trafficMode":"limited",
        "trafficLimitBytes":536870912000,"usedBytes":161061273600,"remainingBytes":375809638400,
        "deviceLimit":5,"queuedPlans":[{"id":77,"planName":"Plus (queued)","months":1}]})json")
                                  .as_object();
    model.set(&AppState::dashboard, object{{"subscription", subscription},
                                           {"unread", 2},
                                           {"announcement", "Maintenance on Saturday."}});
    model.set(&AppState::subscriptionDetail, subscription);
    model.set(&AppState::profile, parse(R"({"id":9001,"email":"ana@example.org","username":"ana",
        "createdAt":"2024-03-02T10:00:00Z","subscriptionLinkLimit":3})")
                                      .as_object());
    // Five sessions, of which the first is the current one and the one on Linux.
    model.set(&AppState::sessions, object{{"items", items(5, [](int i) {
                                               return object{
                                                   {"id", 40 + i},
                                                   {"device_id", "device-" + std::to_string(i)},
                                                   {"device_name", "Device " + std::to_string(i)},
                                                   {"platform", i == 0 ? "linux" : "android"},
                                                   {"is_current", i == 0},
                                                   {"last_active_at", "2026-01-01T09:00:00Z"}};
                                           })}});
    model.set(&AppState::invite,
              object{{"code", "ANA42"},
                     {"url", "https://example.org/r/ANA42"},
                     {"invitedCount", 4},
                     {"rewardCents", 1200},
                     {"items", items(20, [](int i) {
                          return object{{"email", "friend" + std::to_string(i) + "@example.org"},
                                        {"rewardCents", 300},
                                        {"createdAt", "2025-11-01T00:00:00Z"}};
                      })}});
    // Thirty orders with ids 5000 to 5029; the first is pending and the rest are paid, so both
    // states occur.
    model.set(&AppState::orders, object{{"items", items(30, [](int i) {
                                             return object{{"id", 5000 + i},
                                                           {"planName", "Plus"},
                                                           {"status", i == 0 ? "pending" : "paid"},
                                                           {"amountCents", 999},
                                                           {"currency", "USD"},
                                                           {"createdAt", "2025-12-10T08:00:00Z"}};
                                         })}});
    // Three links, which uses up the linkLimit of 3 given here and in the profile.
    model.set(&AppState::subscriptionLinks,
              object{{"linkLimit", 3}, {"items", items(3, [](int i) {
                                            return object{{"id", 7 + i},
                                                          {"remark", "Link " + std::to_string(i)},
                                                          {"url", "https://sub.example.org/s/" +
                                                                      std::to_string(1000 + i)},
                                                          {"status", "active"},
                                                          {"startAt", "2025-12-20T00:00:00Z"},
                                                          {"endAt", "2026-01-05T00:00:00Z"},
                                                          {"trafficLimitBytes", 10737418240}};
                                        })}});
    // Messages 0 and 1 are unread and the other 18 read, which matches the count of 2 given here,
    // in the dashboard and in AppState::unread. The three places are set separately, so a change
    // has to reach each of them.
    model.set(&AppState::messages,
              object{{"unread", 2}, {"items", items(20, [](int i) {
                                         return object{{"id", 300 + i},
                                                       {"title", "Message " + std::to_string(i)},
                                                       {"body",
                                                        "Your Plus plan was renewed; the "
                                                        "receipt is in your orders."},
                                                       {"read", i > 1},
                                                       {"createdAt", "2025-12-10T08:00:00Z"}};
                                     })}});
    model.set(&AppState::wallet, object{{"balanceCents", 300}, {"currency", "USD"}});
    model.set(&AppState::userSettings, object{{"language", "en"}, {"mixedPort", 20260}});
    // The rates are 18 KiB per second up and 1.5 MiB per second down.
    model.set(&AppState::liveTraffic,
              object{{"linkUpBytesPerSec", 18432}, {"linkDownBytesPerSec", 1572864}});
    model.set(&AppState::unread, std::int64_t{2});
    // Two limited plans, of 100 and 500 GiB, and an unlimited one that has no trafficLimitBytes
    // key. The middle one, id 12, is the plan that the subscription, the purchase options and the
    // pending payment refer to.
    model.set(&AppState::plans,
              std::vector<PlanItem>{
                  makePlan(11, "Lite", 499,
                           R"({"trafficMode":"limited","trafficLimitBytes":107374182400})"),
                  makePlan(12, "Plus", 999,
                           R"({"trafficMode":"limited","trafficLimitBytes":536870912000})"),
                  makePlan(13, "Unlimited", 1999,
                           R"({"trafficMode":"unlimited","unlimitedData":true})")});
    model.set(
        &AppState::planPurchaseOptions,
        parse(R"([{"planId":12,"months":1},{"planId":12,"months":3},{"planId":12,"months":12}])")
            .as_array());
    model.set(
        &AppState::paymentMethods,
        parse(R"([{"code":"card","name":"Card"},{"code":"alipay","name":"Alipay"}])").as_array());

    // An unfinished purchase of plan 12. The scope is asked of the model, after the account fields
    // above are set, instead of being written out, so the record carries the scope the model
    // itself gives for this account. The duration is the months times the plan's 30 days: 3 * 30 =
    // 90.
    PendingPlanPaymentRecord pending;
    pending.scope = model.planPaymentScope();
    pending.orderID = 5012;
    pending.planID = 12;
    pending.planCode = "plus";
    pending.planName = "Plus";
    pending.months = 3;
    pending.durationDays = 90;
    pending.amountCents = 2697;
    pending.currency = "USD";
    model.payments().setPlanPaymentSessions(PlanPaymentSessionStore({pending}));

    for (int i = 0; i < logCount; ++i) {
        model.addLog(i % 4 == 3 ? "warn" : "info",
                     "Log line " + std::to_string(i) + (i % 4 == 3 ? ": request timed out" : ""));
    }
}

// A signed-in model on an unstarted main actor, which the benchmark drives itself.
struct Fixture {
    // The actor and the port are declared before the model because the model is given their
    // addresses: members are built in this order and destroyed in reverse, so both outlive the
    // fixture's own hold on the model.
    MainActor actor;
    desktop::RecordingDesktopPort port;
    // The clock stands at a fixed time between the start and the end of the subscription, so what
    // the model derives from this clock does not depend on the day the benchmark runs.
    std::shared_ptr<AppModel> model = std::make_shared<AppModel>(AppModel::Services{
        &actor,
        &port,
        std::make_shared<SettingsStore>(),
        {},
        std::make_shared<TestClock>(
            std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)))});

    Fixture() {
        fillAccount(*model);
        actor.poll();  // the pushes the filling scheduled
        // Drops what the poll has just recorded. ActToPush waits for a call count of one, which a
        // push left over from the filling would satisfy before any act had its effect.
        port.clearCalls();
    }
};

// The push's text while the node list stays as it is (the usual push: a page, a flag, a log line).
void BuildAndSerialise(benchmark::State& state) {
    Fixture f;
    // Keeps the size of the last text for the counter, which is reported as a plain number and not
    // as a rate. It shows whether a changed time comes with a changed snapshot size.
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = f.model->webSnapshotText();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The push's text right after one node changed, as a latency result changes it (the node
// replaced by its copy with the new latency, through `mutateNode`): only its entry is written
// again. The latencies go round 40...139 ms, so most new entries are as long as the old ones.
void BuildAndSerialiseAfterNodeChange(benchmark::State& state) {
    Fixture f;
    std::int64_t latency = 0;
    for (auto _ : state) {
        // The change itself is timed together with the text. Node 100 starts at 140 ms and then
        // runs through 40, 41 and on to 139. The length of its entry changes at just two steps of
        // each round, from 99 to 100 and from 139 back to 40.
        f.model->mutateNode(
            100, [&](ProxyNode& node) { node = node.withLatency(40 + latency++ % 100); });
        const std::string text = f.model->webSnapshotText();
        benchmark::DoNotOptimize(text.data());
    }
}

// The same with a latency of 99 and 100 ms in turn: every new entry is one byte longer or
// shorter, so the entries after it move.
void BuildAndSerialiseAfterNodeLengthChange(benchmark::State& state) {
    Fixture f;
    std::int64_t latency = 0;
    for (auto _ : state) {
        // Node 100 has 1,899 entries behind it, and these are the ones that shift. The first step,
        // from the fixture's 140 to 99, already shortens the entry.
        f.model->mutateNode(100,
                            [&](ProxyNode& node) { node = node.withLatency(99 + latency++ % 2); });
        const std::string text = f.model->webSnapshotText();
        benchmark::DoNotOptimize(text.data());
    }
}

// The push's text after a change of the list that does not say which nodes it changed (the
// same latency result through `mutate`, as the latency and load caches are applied to every
// node): every entry is written again.
void BuildAndSerialiseAfterListChange(benchmark::State& state) {
    Fixture f;
    std::int64_t latency = 0;
    for (auto _ : state) {
        // The callback gets the whole vector, so the model cannot tell from the call that one
        // element changed. The latencies are the same as in BuildAndSerialiseAfterNodeChange,
        // which makes the two times comparable: they differ in how the change is reported to the
        // model.
        f.model->mutate(&AppState::nodes, [&](std::vector<ProxyNode>& nodes) {
            nodes[100] = nodes[100].withLatency(40 + latency++ % 100);
        });
        const std::string text = f.model->webSnapshotText();
        benchmark::DoNotOptimize(text.data());
    }
}

// The snapshot as an object, and serialising that object on its own and together.
void BuildObject(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        // The object is destroyed at the end of each pass, so the time covers freeing it as well
        // as building it.
        auto snapshot = f.model->webSnapshot();
        benchmark::DoNotOptimize(snapshot);
    }
}

// The object is built once before the loop, so the building stays out of the time and each pass
// serialises the same content.
void SerialiseObject(benchmark::State& state) {
    Fixture f;
    const auto snapshot = f.model->webSnapshot();
    for (auto _ : state) {
        const std::string text = boost::json::serialize(snapshot);
        benchmark::DoNotOptimize(text.data());
    }
}

// The snapshot is a temporary that dies at the end of the statement, so building, serialising and
// freeing it are all timed. This is the way through the object to set against BuildAndSerialise,
// which asks the model for the text directly.
void BuildObjectAndSerialise(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        const std::string text = boost::json::serialize(f.model->webSnapshot());
        benchmark::DoNotOptimize(text.data());
    }
}

// One page message handed to the dispatcher as the web view does, then the main actor run until
// the desktop has received the pushed snapshot text. The two bodies alternate, so every act
// really changes the state.
void ActToPush(benchmark::State& state, const char* firstJSON, const char* secondJSON) {
    Fixture f;
    // The dispatcher works on the fixture's actor through its executor, so what it schedules there
    // runs when the loop below drives the actor. Being declared after the fixture, it is destroyed
    // first.
    bridge::BridgeDispatcher dispatcher(f.model, f.actor.executor(), {});
    // Parsed before the loop, so reading the JSON text is not part of the measured act.
    const std::array<boost::json::value, 2> bodies{parse(firstJSON), parse(secondJSON)};
    std::size_t turn = 0;
    // A timeout of zero makes this a check instead of a wait. The actor runs on this very thread,
    // so blocking here would hold up the work that leads to the push.
    const auto pushed = [&] { return f.port.waitForCallCount(1, std::chrono::milliseconds(0)); };
    for (auto _ : state) {
        // The turn picks the bodies 0, 1, 0, 1 and so on; two equal bodies in a row could leave
        // the state unchanged and bring no push.
        dispatcher.receiveScriptMessage({bodies[turn++ % bodies.size()], true});
        const bool done = f.actor.runUntil(pushed);
        state.PauseTiming();
        const auto calls = f.port.calls();
        // The order of the test matters: calls.front() is read only if the push was seen, because
        // front() on an empty list is undefined.
        if (!done || calls.front().kind != desktop::DesktopCall::Kind::pushSnapshot) {
            state.SkipWithError("the act pushed no snapshot");
        }
        // Without this the next pass would find the count of one already reached and stop before
        // its own push. The check and the clearing lie between PauseTiming and ResumeTiming, so
        // they are not measured.
        f.port.clearCalls();
        state.ResumeTiming();
    }
}

}  // namespace

// No iteration count is given for the benchmarks of this group, so the library chooses one; the
// unit affects only how the times are shown.
BENCHMARK(BuildAndSerialise)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildAndSerialiseAfterNodeChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildAndSerialiseAfterNodeLengthChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildAndSerialiseAfterListChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildObject)->Unit(benchmark::kMillisecond);
BENCHMARK(SerialiseObject)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildObjectAndSerialise)->Unit(benchmark::kMillisecond);
// The two texts are passed on as firstJSON and secondJSON, and the capture's name becomes part of
// the benchmark's name, ActToPush/PageSwitch.
BENCHMARK_CAPTURE(ActToPush, PageSwitch, R"({"act":"nav","page":"nodes"})",
                  R"({"act":"nav","page":"dashboard"})")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ActToPush, NodeSelection, R"({"act":"sel","nodeId":"node-0003"})",
                  R"({"act":"sel","nodeId":"node-0002"})")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
