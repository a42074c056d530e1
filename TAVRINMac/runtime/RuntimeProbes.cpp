// Checks through the running core: the node probe, the traffic checks and the counters.
#include "TAVRINMac/runtime/ControllerPaths.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/http/HTTPClient.hpp"
#include "platform/process/RunAndCapture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <cmath>

namespace tavrin::runtime {
using namespace std::chrono_literals;

namespace {

// Broken JSON, a value that is not an object and nesting deeper than 64 levels all give an empty
// object. Callers then simply find no field and need no error path of their own.
boost::json::object parseObjectOrEmpty(std::string_view body) {
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = 64;
    auto value = boost::json::parse(body, ec, {}, options);
    if (ec || !value.is_object()) return {};
    return std::move(value.as_object());
}

// Rounds up to whole seconds for curl, with 1 as the least: 1500 ms gives 2, 1000 ms gives 1, and
// 0 gives 1.
int probeSeconds(int timeoutMs) {
    return std::max(1, static_cast<int>(std::ceil(timeoutMs / 1000.0)));
}

}  // namespace

// Takes the copy on the queue, so that port, secret and scene belong to one moment. The probes
// then use this copy across their suspensions and not the live fields.
boost::asio::awaitable<RuntimeManager::Snapshot> RuntimeManager::probeSnapshot() {
    auto block = [this] {
        publishEndpoint();
        Snapshot copy = snapshot();
        // The snapshot's own flag may be false while the core runs under the helper, so the helper
        // is asked before the core counts as stopped.
        if (!copy.processRunning) copy.processRunning = isPrivilegedServiceRunning();
        return copy;
    };
    co_return co_await queue_.run(std::move(block));
}

// Sends one request to the core's controller on the loopback address. An HTTP error status is
// still a successful result here; callers judge the status themselves. The path is appended as it
// is, so callers must encode its parts first.
boost::asio::awaitable<Result<RuntimeManager::ControllerAnswer>>
RuntimeManager::controllerRequestAsync(const Snapshot& endpoint, std::string path,
                                       std::chrono::milliseconds limit) const {
    if (endpoint.activeControllerPort <= 0 || endpoint.activeControllerPort > 65535)
        co_return texts::runtimeError(400, texts::controllerAddressInvalid(language()));
    HTTPRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(endpoint.activeControllerPort) + path;
    request.headers.set("Authorization", "Bearer " + endpoint.controllerSecret);
    request.idleTimeout = limit;
    request.totalTimeout = limit;
    // The request carries the controller secret, so it must not follow a redirect to another
    // address. The proxy is bypassed because the controller is on this machine and has to be
    // reached directly.
    request.followRedirects = false;
    request.proxy = ProxyRule::bypassProxy;
    // A bound of 4 MiB on the answer held in memory.
    request.maxBodySize = 4 * 1024 * 1024;
    auto response = co_await options_.http->send(std::move(request));
    if (!response) co_return response.takeError();
    co_return ControllerAnswer{response->status, std::move(response->body)};
}

// Looks for known failures in the whole kept output and not only in its last line. The order
// decides: a tail with both "connection refused" and "i/o timeout" is reported as refused.
std::optional<std::string> RuntimeManager::recentFailureSummary() const {
    const std::string lower = text::lowercased(tail());
    const auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    if (has("reality authentication failed")) return texts::realityFailed(language());
    if (has("connection refused")) return texts::nodeRefused(language());
    if (has("i/o timeout") || has("deadline exceeded")) return texts::nodeTimedOut(language());
    if (has("no such host")) return texts::nodeHostUnresolved(language());
    return std::nullopt;
}

// Asks the core to measure the delay of the active scene's group, one target after another, and
// returns the first valid number. A failed target only records its error and the next one is
// tried.
boost::asio::awaitable<Result<std::optional<std::int64_t>>> RuntimeManager::probeNode(
    std::string nodeName, int timeoutMs) {
    const Snapshot endpoint = co_await probeSnapshot();
    const std::string lang = language();
    if (!endpoint.processRunning) co_return texts::runtimeError(20, texts::serviceNotRunning(lang));
    // Only the group name of the plan is used. It depends on the scene in the snapshot, so the
    // request names the group of the scene that was active then.
    const auto group = ProtocolScenePolicy::plan(endpoint.activeProtocolScene, nodeName,
                                                 {nodeName + " · VLESS", nodeName + " · Hysteria2"})
                           .groupName;
    std::optional<Error> lastError;
    // The client waits 1000 ms longer than the core is told to, so that the core's own timeout
    // answer can still arrive: 5000 ms for the core gives 6000 ms here.
    const auto limit = std::chrono::milliseconds(timeoutMs + 1000);
    for (const auto& target : options_.nodeProbeTargets) {
        const std::string path = "/proxies/" + encodePathSegment(group) +
                                 "/delay?url=" + encodeQueryValue(target) +
                                 "&timeout=" + std::to_string(timeoutMs);
        auto answer = co_await controllerRequestAsync(endpoint, path, limit);
        if (!answer) {
            lastError = answer.takeError();
            continue;
        }
        if (answer->status < 200 || answer->status > 299) {
            const auto body = parseObjectOrEmpty(answer->body);
            std::string message = body.contains("message")
                                      ? json::text(body.if_contains("message"))
                                      : texts::controllerReturnedHTTP(lang, answer->status);
            std::string description;
            // A cause found in the core's output wins over the controller's message, which often
            // says only that the delay test failed. Such general messages are replaced by a
            // localized text; others are passed on unchanged.
            if (auto summary = recentFailureSummary()) {
                description = *summary;
            } else {
                const std::string lower = text::lowercased(text::trimmed(message));
                if (lower.find("delay test") != std::string::npos ||
                    lower.find("an error occurred") != std::string::npos)
                    description = texts::nodeDelayTestFailed(lang);
                else if (!message.empty())
                    description = message;
                else
                    description = texts::controllerReturnedHTTP(lang, answer->status);
            }
            lastError = texts::runtimeError(answer->status, description);
            continue;
        }
        const auto body = parseObjectOrEmpty(answer->body);
        const double delay = json::number(body.if_contains("delay"));
        // The upper bound keeps the cast to a 64-bit integer defined, and the lower one refuses 0
        // as a latency. 87.6 becomes 87, while 0.5 is refused.
        if (std::isfinite(delay) && delay >= 1 && delay < 9.0e15)
            co_return std::optional<std::int64_t>(static_cast<std::int64_t>(delay));
        lastError = texts::runtimeError(21, texts::invalidLatency(lang));
    }
    // Reached when no target gave a delay. A cause in the output replaces the last target's error,
    // and the code is then 21 whatever status the controller sent.
    if (auto summary = recentFailureSummary()) co_return texts::runtimeError(21, *summary);
    if (lastError) co_return *lastError;
    // Each pass of the loop returns or sets lastError, so this empty result means that the list of
    // targets was empty.
    co_return std::optional<std::int64_t>();
}

// Runs curl and returns its output and error text as one string. It blocks until curl ends, so the
// coroutines here call it from inside a queue block.
Result<std::string> RuntimeManager::runCurl(const std::vector<std::string>& arguments,
                                            const std::string& bypass) const {
    platform::ProcessOptions options;
    options.executable = options_.curlPath;
    options.arguments = arguments;
    // Nothing is inherited from the parent process, so proxy variables set there cannot change the
    // route under test.
    options.environment =
        platform::ProcessEnvironment::exactly({{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                               {"NO_PROXY", bypass},
                                               {"no_proxy", bypass},
                                               {"ALL_PROXY", ""},
                                               {"all_proxy", ""},
                                               {"HTTPS_PROXY", ""},
                                               {"https_proxy", ""},
                                               {"HTTP_PROXY", ""},
                                               {"http_proxy", ""}});
    options.standardInput = platform::StdioMode::null;
    // curl's own limits end it; the wait is a bound on a tool that hangs anyway.
    auto run = platform::runAndCapture(std::move(options), 60s, 64 * 1024);
    if (!run) return run.takeError();
    std::string output = run->standardOutput + run->standardError;
    // Bytes that are not UTF-8 are dropped as a whole. After a failed run the localized text then
    // takes the place of the output.
    if (!text::isValidUTF8(output)) output.clear();
    if (run->status.success()) return output;
    // A curl that did not exit by itself, for example one ended by a signal, has no exit code and
    // gets -1.
    const int code = run->status.exited() ? run->status.exitCode() : -1;
    const bool blank = text::trimmed(output).empty();
    return texts::runtimeError(code, blank ? texts::nodeLatencyTestFailed(language()) : output);
}

// Reads the status that the -w format prints; 0 stands for no usable status. The last marker
// counts, and only the three characters after it, so error text that follows does not matter:
// "HTTPSTATUS:204" gives 2, 20, then 204.
int parseCurlHTTPStatus(std::string_view output) {
    const auto at = output.rfind("HTTPSTATUS:");
    if (at == std::string_view::npos) return 0;
    // 11 is the length of the marker "HTTPSTATUS:".
    const std::string rest = text::trimmed(output.substr(at + 11));
    if (rest.size() < 3) return 0;
    int status = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return 0;
        status = status * 10 + (rest[i] - '0');
    }
    return status;
}

// Makes one request, either through the local mixed port or with proxies turned off. In the second
// case the system's own routes carry it, which is what a TUN check needs.
Result<std::string> RuntimeManager::runSingleConnectivityCurlProbe(const std::string& url,
                                                                   int seconds,
                                                                   bool throughMixedPort,
                                                                   std::int64_t mixedPort) const {
    const std::string bypass = throughMixedPort ? "" : "*";
    // The whole request gets one second more than the connection: with seconds = 5, connecting may
    // take 5 and everything together 6.
    std::vector<std::string> arguments{"-sS",
                                       "--max-time",
                                       std::to_string(seconds + 1),
                                       "--connect-timeout",
                                       std::to_string(seconds),
                                       "--noproxy",
                                       bypass};
    if (throughMixedPort) {
        arguments.push_back("-x");
        arguments.push_back("http://127.0.0.1:" + std::to_string(mixedPort));
    }
    // The body is thrown away and the marker with the status is printed in its place, which
    // parseCurlHTTPStatus looks for.
    for (const char* a : {"-o", "/dev/null", "-w", "HTTPSTATUS:%{http_code}"})
        arguments.push_back(a);
    arguments.push_back(url);
    return runCurl(arguments, bypass);
}

// Tries the URLs in order and stops at the first good status, so one reachable address is enough.
// The reasons of the others are kept for the error text.
Result<std::string> RuntimeManager::runConnectivityCurlProbe(int seconds, bool throughMixedPort,
                                                             std::int64_t mixedPort) const {
    std::vector<std::string> failures;
    for (const auto& url : options_.connectivityProbeURLs) {
        auto output = runSingleConnectivityCurlProbe(url, seconds, throughMixedPort, mixedPort);
        if (!output) {
            failures.push_back(url + " " + output.error().localizedDescription);
            continue;
        }
        const int status = parseCurlHTTPStatus(*output);
        // Redirects count as success, since curl is not told to follow them and a 302 already
        // shows that a server answered. 404 or 0 goes to the failures.
        if (status >= 200 && status <= 399) return output;
        failures.push_back(url + " HTTP " + std::to_string(status));
    }
    if (auto summary = recentFailureSummary()) return texts::runtimeError(52, *summary);
    std::string description =
        throughMixedPort ? texts::proxyCheckFailed(language()) : texts::tunCheckFailed(language());
    description += ": ";
    // Only the last four failures are named: with six of them first is 2, and those at indexes 2
    // to 5 are joined by "; ".
    const std::size_t first = failures.size() > 4 ? failures.size() - 4 : 0;
    for (std::size_t i = first; i < failures.size(); ++i) {
        if (i > first) description += "; ";
        description += failures[i];
    }
    return texts::runtimeError(52, description);
}

boost::asio::awaitable<Status> RuntimeManager::verifyMixedPortTraffic(int timeoutMs) {
    const int seconds = probeSeconds(timeoutMs);
    // The port is read inside the block, on the queue, so it is the one in force when the check
    // runs and not when it was requested.
    auto block = [this, seconds]() -> Status {
        auto output = runConnectivityCurlProbe(seconds, true, activeMixedPort_);
        if (!output) return output.takeError();
        return {};
    };
    co_return co_await queue_.run(std::move(block));
}

// A good curl answer alone does not prove that the tunnel carried it, since the normal route could
// have done so. The core's counters are therefore read before and after the request and have to
// grow.
boost::asio::awaitable<Status> RuntimeManager::verifyTunTraffic(int timeoutMs) {
    const Snapshot endpoint = co_await probeSnapshot();
    if (!endpoint.processRunning)
        co_return texts::runtimeError(40, texts::serviceNotRunning(language()));
    // This reading must come before the request, or the request's own bytes would already be in
    // it. An empty reading is not an error here; tunTrafficRouted refuses it at the end.
    auto before = co_await traffic();
    if (!before) co_return before.takeError();
    const int seconds = probeSeconds(timeoutMs);
    auto block = [this, seconds]() -> Status {
        auto output = runConnectivityCurlProbe(seconds, false, activeMixedPort_);
        if (!output) return output.takeError();
        return {};
    };
    if (auto checked = co_await queue_.run(std::move(block)); !checked) co_return checked;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 700ms);
    boost::system::error_code ignored;
    // Sends a timer error into the ignored variable, where plain use_awaitable would throw it out
    // of the coroutine.
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ignored);
    co_await pause.async_wait(token);
    auto after = co_await traffic();
    if (!after) co_return after.takeError();
    co_return tunTrafficRouted(*before, *after, language());
}

Status tunTrafficRouted(const std::optional<TrafficTotals>& before,
                        const std::optional<TrafficTotals>& after, std::string_view language) {
    // A reading the core did not give is no reading: taken for zero, any later total would
    // look like growth.
    if (before && after && (after->up > before->up || after->down > before->down)) return {};
    return texts::runtimeError(41, texts::tunDidNotRoute(language));
}

// Callers must tell the outcomes apart: zero totals for a stopped core, an error when the request
// itself failed, an empty optional for an answer that cannot be used, and otherwise the core's
// totals.
boost::asio::awaitable<Result<std::optional<TrafficTotals>>> RuntimeManager::traffic() {
    const Snapshot endpoint = co_await probeSnapshot();
    if (!endpoint.processRunning) co_return std::optional<TrafficTotals>(TrafficTotals{});
    auto answer = co_await controllerRequestAsync(endpoint, "/connections", 2s);
    if (!answer) co_return answer.takeError();
    // A hiccup of a running core is no reading, never a counter reset to zero.
    if (answer->status < 200 || answer->status > 299) co_return std::optional<TrafficTotals>();
    // Nor is a body that is not an object: read as (0, 0), the usage report would take it
    // for a core started anew and bill its whole epoch again.
    auto parsed = json::parseJSON(answer->body);
    if (!parsed || !parsed->is_object()) co_return std::optional<TrafficTotals>();
    const auto& body = parsed->as_object();
    TrafficTotals totals;
    totals.up = json::number(body.if_contains("uploadTotal"));
    totals.down = json::number(body.if_contains("downloadTotal"));
    if (!std::isfinite(totals.up)) totals.up = 0;
    if (!std::isfinite(totals.down)) totals.down = 0;
    co_return std::optional<TrafficTotals>(totals);
}

// Returns whatever status the server sent, so 404 and 500 are results here and not errors. Unlike
// the connectivity check, it tries a single URL and leaves the verdict to the caller.
boost::asio::awaitable<Result<int>> RuntimeManager::diagnoseHTTPViaTun(std::string url,
                                                                       int timeoutMs,
                                                                       bool throughMixedPort) {
    const Snapshot endpoint = co_await probeSnapshot();
    if (!endpoint.processRunning)
        co_return texts::runtimeError(40, texts::serviceNotRunning(language()));
    const int seconds = probeSeconds(timeoutMs);
    // The block owns the URL, so it does not depend on the coroutine's parameter while it waits in
    // the queue.
    auto block = [this, url = std::move(url), seconds, throughMixedPort]() -> Result<int> {
        auto output =
            runSingleConnectivityCurlProbe(url, seconds, throughMixedPort, activeMixedPort_);
        if (!output) return output.takeError();
        const int status = parseCurlHTTPStatus(*output);
        // Curl can succeed and still leave no readable status. That case becomes error 52, so a
        // returned number is at least 1.
        if (status <= 0) return texts::runtimeError(52, texts::tunProbeNoStatus(language()));
        return status;
    };
    co_return co_await queue_.run(std::move(block));
}

}  // namespace tavrin::runtime
