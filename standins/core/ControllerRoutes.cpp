// The controller's endpoints, with the real core's status codes and bodies.
#include "standins/core/ControllerBody.hpp"
#include "standins/core/CoreRuntime.hpp"
#include "standins/core/CoreSwitchFaults.hpp"
#include "standins/core/DelayTester.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <openssl/crypto.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tavrin::standins::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

ControllerReply jsonReply(unsigned status, const boost::json::value& body) {
    ControllerReply reply;
    reply.response.status = status;
    reply.response.body = boost::json::serialize(body);
    return reply;
}

// The JSON shape used for errors: status 401 with "Unauthorized" gives the body
// {"message":"Unauthorized"}.
ControllerReply messageReply(unsigned status, const std::string& message) {
    return jsonReply(status, boost::json::object{{"message", message}});
}

ControllerReply noContent() {
    ControllerReply reply;
    reply.response.status = 204;
    return reply;
}

// The plain-text answer for a path that matches no endpoint. A known endpoint asked about an
// unknown proxy answers with resourceNotFound instead, which has a JSON body.
ControllerReply notFoundPage() {
    ControllerReply reply;
    reply.response.status = 404;
    reply.response.contentType = "text/plain; charset=utf-8";
    reply.response.body = "404 page not found\n";
    return reply;
}

ControllerReply methodNotAllowed() {
    ControllerReply reply;
    reply.response.status = 405;
    reply.response.contentType = "text/plain; charset=utf-8";
    return reply;
}

ControllerReply badRequest() {
    return messageReply(400, "Body invalid");
}
ControllerReply resourceNotFound() {
    return messageReply(404, "Resource not found");
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess was right. It needs buffers of equal length, hence the size check before it.
bool constantTimeEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Accepts a whole decimal number that fits in 32 bits: "5000" gives 5000, while "", "500ms" and
// "3000000000" give nothing. Negative numbers pass, so callers check the sign themselves.
std::optional<std::int64_t> parseMilliseconds(const std::string& text) {
    std::int32_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<boost::json::object> parseBodyObject(const std::string& body) {
    return readBodyObject(body);
}

// A stream that sends `produce()` at once and then every `interval` until it is stopped.
StreamStart periodicStream(asio::io_context& io, std::chrono::milliseconds interval,
                           std::function<std::string()> produce) {
    // The returned starter holds io by reference, so the io_context must outlive it. Everything
    // else is captured by value, because the request that asked for the stream may be gone by the
    // time it starts.
    return [&io, interval, produce](StreamSink sink) -> std::function<void()> {
        struct State {
            explicit State(asio::io_context& context) : timer(context) {}
            asio::steady_timer timer;
            bool stopped = false;
        };
        // Shared by the loop and the stop function, so the timer stays alive until both have let
        // go of it.
        auto state = std::make_shared<State>(io);
        auto loop = [state, interval, produce, sink]() -> asio::awaitable<void> {
            while (!state->stopped) {
                sink(produce());
                // Set after the send, so the interval runs from the end of one sample to the start
                // of the next.
                state->timer.expires_after(interval);
                // as_tuple turns the cancellation into a value instead of an exception, and the
                // loop condition then decides whether to go on.
                auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)ec;
            }
        };
        // The closure itself is handed over, not the awaitable it returns, so co_spawn keeps its
        // captures alive for as long as the coroutine runs.
        asio::co_spawn(io, loop, asio::detached);
        return [state] {
            // The flag is set before the cancel: cancelling wakes a pending wait, and the flag
            // ends the loop even when no wait was pending, for example before the first sample.
            state->stopped = true;
            state->timer.cancel();
        };
    };
}

}  // namespace

// An empty secret lets every request through. A websocket upgrade may carry the secret in the
// "token" query item, since browsers cannot set an Authorization header on a websocket; a
// non-empty token settles the matter and the header is not consulted. Other requests have their
// token ignored.
bool CoreRuntime::authorized(const ControllerRequest& request) const {
    const auto& secret = config_.secret;
    if (secret.empty()) return true;
    if (request.websocketUpgrade) {
        const auto token = request.queryItem("token");
        if (!token.empty()) return constantTimeEqual(token, secret);
    }
    const auto header = request.header("Authorization").value_or("");
    // The header is split at its first space: "Bearer abc" gives the scheme "Bearer" and the
    // secret "abc". The scheme is compared with its case, so "bearer abc" is refused.
    const auto space = header.find(' ');
    if (space == std::string::npos || header.substr(0, space) != "Bearer") return false;
    return constantTimeEqual(header.substr(space + 1), secret);
}

// Takes the request by value so that it stays alive across the suspensions below; the delay tests
// hold references to it while they wait.
asio::awaitable<ControllerReply> CoreRuntime::handle(ControllerRequest request) {
    // Cross-origin: browsers may call the controller from any allowed origin.
    ControllerHeaders cors;
    const auto origin = request.header("Origin");
    const auto& allowed = config_.cors.allowOrigins;
    const bool anyOrigin = std::find(allowed.begin(), allowed.end(), "*") != allowed.end();
    // Stays false for a request without an Origin header, even when "*" is configured, so such a
    // request gets no cross-origin headers.
    const bool originAllowed = origin && (anyOrigin || std::find(allowed.begin(), allowed.end(),
                                                                 *origin) != allowed.end());
    if (originAllowed) {
        cors.emplace_back("Access-Control-Allow-Origin", anyOrigin ? "*" : *origin);
        // Without "*" the answer names the caller's own origin, so a cache must not hand it to a
        // page from another one.
        cors.emplace_back("Vary", "Origin");
    }
    // The preflight is answered before authorization because browsers send it without credentials.
    // An origin that is not allowed still gets 204, but with no Access-Control headers, and the
    // browser then blocks the real request.
    if (request.method == "OPTIONS" && origin && request.header("Access-Control-Request-Method")) {
        ControllerReply reply = noContent();
        if (originAllowed) {
            reply.response.headers = cors;
            reply.response.headers.emplace_back("Access-Control-Allow-Methods",
                                                "GET, POST, PUT, PATCH, DELETE");
            reply.response.headers.emplace_back("Access-Control-Allow-Headers",
                                                "Content-Type, Authorization");
            reply.response.headers.emplace_back("Access-Control-Max-Age", "300");
            if (config_.cors.allowPrivateNetwork &&
                request.header("Access-Control-Request-Private-Network").value_or("") == "true") {
                reply.response.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
            }
        }
        co_return reply;
    }

    // A nested coroutine, so that its many exits all return to one place where the cross-origin
    // headers are added. It captures handle's locals by reference, which holds because handle
    // awaits it before its own frame ends.
    auto route = [&]() -> asio::awaitable<ControllerReply> {
        if (!authorized(request)) co_return messageReply(401, "Unauthorized");
        // Looked up after authorization, so an unauthorized request gets its 401 and triggers no
        // fault. An action that none of the branches below names falls through to normal routing.
        if (const auto fault = faults_.requestFault(request.target)) {
            // _Exit ends the process at once, without running destructors or exit handlers, much
            // as a crash would.
            if (fault->action == "die") std::_Exit(1);
            if (fault->action == "hang") {
                // Waiting on a timer suspends this request alone; other coroutines on the executor
                // keep running. Should the wait ever end, the request goes on to normal routing.
                asio::steady_timer forever(co_await asio::this_coro::executor,
                                           std::chrono::hours(24));
                boost::system::error_code ignored;
                co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            if (fault->action == "status") co_return messageReply(fault->status, "injected fault");
            if (fault->action == "garbage") {
                ControllerReply reply = messageReply(200, "");
                reply.response.body = "}{ not json";
                co_return reply;
            }
            if (fault->action == "truncate" || fault->action == "huge") {
                ControllerReply reply = messageReply(200, "");
                if (fault->action == "huge") {
                    // 100u << 20 is 104857600, so the padding is 100 MiB and the body, still valid
                    // JSON, is ten bytes longer.
                    reply.response.body = "{\"pad\":\"" + std::string(100u << 20, 'x') + "\"}";
                } else {
                    // The text itself is complete JSON; the truncated flag carries the fault on to
                    // whatever writes the response.
                    reply.response.body = R"({"uploadTotal":1,"downloadTotal":2,"connections":[]})";
                    reply.response.truncated = true;
                }
                co_return reply;
            }
        }
        auto segments = request.segments;
        // Drops one empty segment at the end, so {"proxies", ""} is routed like {"proxies"}. The
        // list is a copy because of this change, and the name taken from it below refers into that
        // copy.
        if (!segments.empty() && segments.back().empty()) segments.pop_back();
        const auto& method = request.method;
        const std::string first = segments.empty() ? std::string() : segments[0];
        const std::size_t count = segments.size();

        if (count == 0) {
            if (method != "GET") co_return methodNotAllowed();
            co_return jsonReply(200, boost::json::object{{"hello", "mihomo"}});
        }
        if (first == "version" && count == 1) {
            if (method != "GET") co_return methodNotAllowed();
            co_return jsonReply(200,
                                boost::json::object{{"meta", true}, {"version", kCoreVersion}});
        }
        // Both prefixes share one table. Under "group" a proxy that is not a group counts as
        // unknown, and GET is the only method accepted.
        if (first == "proxies" || first == "group") {
            const bool groupsOnly = first == "group";
            if (count == 1) {
                if (method != "GET") co_return methodNotAllowed();
                if (!groupsOnly) co_return jsonReply(200, proxies_.allToJSON());
                boost::json::array groups;
                for (const auto& proxy : proxies_.entries()) {
                    if (proxy.isGroup) groups.push_back(proxies_.toJSON(proxy));
                }
                co_return jsonReply(200, boost::json::object{{"proxies", std::move(groups)}});
            }
            const std::string& name = segments[1];
            // Points into the proxy table, which a reload can replace, so it is used only before
            // the first suspension. The delay tests receive the name instead and look it up again.
            const ProxyState* proxy = proxies_.find(name);
            if (count == 3 && segments[2] == "delay") {
                if (method != "GET") co_return methodNotAllowed();
                if (!proxy || (groupsOnly && !proxy->isGroup)) co_return resourceNotFound();
                if (groupsOnly) co_return co_await groupDelay(name, request);
                co_return co_await proxyDelay(name, request);
            }
            if (count != 2) co_return notFoundPage();
            // The name is checked before the method, so a PUT to an unknown group answers 404 and
            // not 405.
            if (!proxy || (groupsOnly && !proxy->isGroup)) co_return resourceNotFound();
            if (method == "GET") co_return jsonReply(200, proxies_.toJSON(*proxy));
            if (groupsOnly) co_return methodNotAllowed();
            if (method == "PUT") {
                auto body = parseBodyObject(request.body);
                const auto* member = body ? body->if_contains("name") : nullptr;
                // A missing body, a missing "name" and a "name" that is not a string all give the
                // same 400.
                if (!member || !member->is_string()) co_return badRequest();
                if (refusesSelection(member->as_string()))
                    co_return messageReply(400, "selection refused");
                const auto outcome = proxies_.select(name, std::string(member->as_string()));
                if (outcome.status == 204) co_return noContent();
                co_return messageReply(outcome.status, outcome.message);
            }
            if (method == "DELETE") {
                const auto outcome = proxies_.unfix(name);
                if (outcome.status == 204) co_return noContent();
                co_return messageReply(outcome.status, outcome.message);
            }
            co_return methodNotAllowed();
        }
        // The real core names each type as its log does ("DomainSuffix", "Process", "Match").
        if (first == "rules" && count == 1) {
            if (method != "GET") co_return methodNotAllowed();
            boost::json::array rules;
            // Lists the rules in effect, so after a reload this includes the extra rules that
            // putConfigs places in front.
            for (const auto& rule : config_.rules) {
                rules.push_back(boost::json::object{{"type", ruleTypeName(rule.type)},
                                                    {"payload", rule.payload},
                                                    {"proxy", rule.target},
                                                    {"size", -1}});
            }
            co_return jsonReply(200, boost::json::object{{"rules", std::move(rules)}});
        }
        if (first == "configs" && count == 1) {
            if (method == "GET") co_return jsonReply(200, generalConfigJSON());
            if (method == "PUT") co_return putConfigs(request);
            if (method == "PATCH") co_return patchConfigs(request);
            co_return methodNotAllowed();
        }
        if (first == "connections") {
            if (count == 1 && method == "GET") {
                // One path serves two forms: an upgrade gets a repeating stream, a plain GET a
                // single snapshot.
                if (request.websocketUpgrade) co_return connectionStream(request);
                co_return jsonReply(200, connections_->snapshot(memoryInUse()));
            }
            if (count == 1 && method == "DELETE") {
                connections_->closeAll();
                co_return noContent();
            }
            if (count == 2 && method == "DELETE") {
                // The result is ignored on purpose of the reply: an id that is not open also
                // answers 204.
                connections_->close(segments[1]);
                co_return noContent();
            }
            // Up to two segments the path exists and the method is at fault; a longer path matches
            // nothing.
            co_return count <= 2 ? methodNotAllowed() : notFoundPage();
        }
        if (count == 1 && (first == "logs" || first == "traffic" || first == "memory")) {
            if (method != "GET") co_return methodNotAllowed();
            if (first == "logs") co_return logStream(request);
            if (first == "traffic") co_return trafficStream();
            co_return memoryStream();
        }
        co_return notFoundPage();
    };
    auto reply = co_await route();
    // Added to every routed reply, errors included, since a page could not read a 401 without
    // them.
    for (auto& header : cors) reply.response.headers.push_back(std::move(header));
    co_return reply;
}

// Tests one proxy, records the outcome and maps it to a status: 200 with the delay, 504 on
// timeout, 503 for other failures. A timeout that is missing, malformed, zero or negative gives
// 400 and records nothing.
asio::awaitable<ControllerReply> CoreRuntime::proxyDelay(const std::string& name,
                                                         const ControllerRequest& request) {
    const auto timeout = parseMilliseconds(request.queryItem("timeout"));
    if (!timeout || *timeout <= 0) co_return badRequest();
    const auto chain = proxies_.chainOf(name);
    // A chain that starts with a rejecting proxy can never connect, so the failure is recorded as
    // 0 without a test.
    if (!chain.empty() && (chain.front() == "REJECT" || chain.front() == "REJECT-DROP")) {
        proxies_.recordDelay(name, 0);
        co_return messageReply(503, "An error occurred in the delay test");
    }
    auto result =
        co_await measureDelay(request.queryItem("url"), std::chrono::milliseconds(*timeout),
                              request.queryItem("expected"), outboundOf(chain));
    // Recorded whatever the kind of result, so a failed test replaces an earlier good figure. The
    // table is addressed by name because it may have been replaced during the wait.
    proxies_.recordDelay(name, result.delay);
    switch (result.kind) {
        case DelayResult::Kind::measured:
            co_return jsonReply(200, boost::json::object{{"delay", result.delay}});
        case DelayResult::Kind::timedOut:
            co_return messageReply(504, "Timeout");
        case DelayResult::Kind::failed:
            log_.debug("delay test of " + name + " failed: " + result.error);
            break;
    }
    co_return messageReply(503, "An error occurred in the delay test");
}

// Tests all members of a group in parallel and answers with the delays of those that succeeded.
// The name must belong to an existing entry, which handle checks just before the call; find's
// result is dereferenced here without a further test.
asio::awaitable<ControllerReply> CoreRuntime::groupDelay(const std::string& name,
                                                         const ControllerRequest& request) {
    const auto timeout = parseMilliseconds(request.queryItem("timeout"));
    if (!timeout || *timeout <= 0) co_return badRequest();
    // Copied: a reload while the tests run replaces the table and the text its views are in.
    const auto& views = proxies_.find(name)->members;
    const std::vector<std::string> members(views.begin(), views.end());
    const auto url = request.queryItem("url");
    const auto expected = request.queryItem("expected");

    // Every member is tested at once; the answer waits for the last one.
    struct Collected {
        explicit Collected(asio::io_context& io)
            : done(io, asio::steady_timer::time_point::max()) {}
        std::map<std::string, DelayResult> results;
        std::size_t pending = 0;
        asio::steady_timer done;
    };
    auto collected = std::make_shared<Collected>(io_);
    // Set to the full count before any test starts; counting up inside the loop could reach zero
    // early and wake the waiter too soon.
    collected->pending = members.size();
    for (const auto& member : members) {
        auto measurement = measureDelay(url, std::chrono::milliseconds(*timeout), expected,
                                        outboundOf(proxies_.chainOf(member)));
        // Also runs when a measurement throws. The exception is dropped and a default result is
        // stored, but the count still falls, so one failing member cannot leave the group waiting
        // forever. The count is a plain integer and relies on these handlers not running at the
        // same time.
        auto finished = [collected, member](std::exception_ptr, DelayResult result) {
            collected->results[member] = std::move(result);
            if (--collected->pending == 0) collected->done.cancel();
        };
        asio::co_spawn(io_, std::move(measurement), finished);
    }
    // With a count of zero, as for a group without members, nobody is left to cancel the timer and
    // the wait would not end.
    if (collected->pending > 0) {
        auto [ec] = co_await collected->done.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    boost::json::object delays;
    std::string fastest;
    std::int64_t best = 0;
    // Goes through the members in group order, not in order of completion, so a tie goes to the
    // one listed first. With A at 120, B at 80 and C timed out, the reply is {"A":120,"B":80} and
    // the group is told to follow B.
    for (const auto& member : members) {
        const auto& result = collected->results[member];
        proxies_.recordDelay(member, result.delay);
        if (result.kind != DelayResult::Kind::measured) continue;
        delays[member] = result.delay;
        if (fastest.empty() || result.delay < best) {
            fastest = member;
            best = result.delay;
        }
    }
    // A url-test group follows its fastest member.
    if (!fastest.empty()) proxies_.follow(name, fastest);
    // Covers a group without members as well as one where no test succeeded.
    if (delays.empty()) co_return messageReply(504, "get delay: all proxies timeout");
    co_return jsonReply(200, delays);
}

// Replaces the whole configuration from inline text or a file. Nothing is applied until the new
// configuration has parsed, so each error return leaves the running one as it was. Injected
// refusals come first; the first of them applies even to an invalid body.
ControllerReply CoreRuntime::putConfigs(const ControllerRequest& request) {
    if (faults_.refuseReload) {
        return messageReply(*faults_.refuseReload, "configuration reload refused");
    }
    auto body = parseBodyObject(request.body);
    if (!body) return badRequest();
    // This fault depends on the content: it searches the payload, or else the file that "path"
    // names, for the configured text. A file that cannot be opened reads as empty and so never
    // matches.
    if (!faults_.reloadMatch.empty()) {
        std::string content;
        const auto* given = body->if_contains("path");
        const auto* inline_ = body->if_contains("payload");
        if (inline_ && inline_->is_string()) content = std::string(inline_->as_string());
        if (content.empty() && given && given->is_string()) {
            std::ifstream in(std::string(given->as_string()));
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (content.find(faults_.reloadMatch) != std::string::npos) {
            if (faults_.reloadAction == "die") std::_Exit(1);
            return messageReply(400, "configuration reload refused");
        }
    }
    const auto* pathValue = body->if_contains("path");
    const auto* payloadValue = body->if_contains("payload");
    if ((pathValue && !pathValue->is_string()) || (payloadValue && !payloadValue->is_string())) {
        return badRequest();
    }
    const std::string path = pathValue ? std::string(pathValue->as_string()) : std::string();
    const std::string payload =
        payloadValue ? std::string(payloadValue->as_string()) : std::string();
    // A placeholder error; both branches below overwrite it.
    Result<CoreConfig> next = Error();
    std::string source;
    // A payload wins over a path, and an empty string counts as absent for both. With neither, the
    // current configuration file is read again.
    if (!payload.empty()) {
        next = parseCoreConfig(payload);
        source = "payload";
    } else {
        fs::path file = path.empty() ? configPath_ : fs::path(path);
        if (!file.is_absolute()) return messageReply(400, "path is not a absolute path");
        // The default file goes through the same two checks as a path given by the client.
        if (!pathIsSafe(file)) {
            return messageReply(
                400, "path is not subpath of home directory or SAFE_PATHS: " + file.string());
        }
        next = loadCoreConfig(file);
        source = file.string();
    }
    if (!next) {
        log_.error("reload configuration from " + source +
                   " failed: " + next.error().localizedDescription);
        return messageReply(400, next.error().localizedDescription);
    }
    const bool force = request.queryItem("force") == "true";
    // Built before apply, which is handed its afterResponse member.
    ControllerReply reply = noContent();
    // The new configuration holds just what its text said, so the extra rules have to be put in
    // front again on each reload.
    next->rules.insert(next->rules.begin(), extraRules_.begin(), extraRules_.end());
    apply(std::move(*next), force, reply.afterResponse);
    noteAcceptedReload();
    log_.info("Configuration reloaded from " + source);
    return reply;
}

// Edits a copy of the current configuration and applies it only if every recognised member is
// valid, so one bad value leaves all settings unchanged. Members it does not know are ignored.
ControllerReply CoreRuntime::patchConfigs(const ControllerRequest& request) {
    auto body = parseBodyObject(request.body);
    if (!body) return badRequest();
    CoreConfig next = config_;
    // Like readWord, returns true for an absent key and leaves the target alone; false means the
    // key is there with an unusable value.
    auto readBool = [&](const boost::json::object& object, std::string_view key, bool& out) {
        const auto* value = object.if_contains(key);
        if (!value) return true;
        if (!value->is_bool()) return false;
        out = value->as_bool();
        return true;
    };
    auto readWord = [&](std::string_view key, std::string& out,
                        std::initializer_list<std::string_view> words) {
        const auto* value = body->if_contains(key);
        if (!value) return true;
        if (!value->is_string()) return false;
        // Values are matched without regard to case and stored in lower case: "Global" becomes
        // "global".
        const auto word = text::asciiLowercased(value->as_string());
        if (std::find(words.begin(), words.end(), word) == words.end()) return false;
        out = word;
        return true;
    };
    bool ok = readBool(*body, "allow-lan", next.allowLan) && readBool(*body, "ipv6", next.ipv6) &&
              readWord("mode", next.mode, {"rule", "global", "direct"}) &&
              readWord("log-level", next.logLevel, {"debug", "info", "warning", "error", "silent"});
    if (const auto* port = body->if_contains("mixed-port"); ok && port) {
        // Takes integers only: 0 and 65535 pass, while 65536, 7890.0 and "7890" give 400.
        const auto* number = port->if_int64();
        ok = number && *number >= 0 && *number <= 65535;
        if (ok) next.mixedPort = *number;
    }
    if (const auto* tun = body->if_contains("tun"); ok && tun) {
        // Of the "tun" object only "enable" is read; the other tun settings keep their current
        // values.
        ok = tun->is_object() && readBool(tun->as_object(), "enable", next.tun.enable);
    }
    if (!ok) return badRequest();
    ControllerReply reply = noContent();
    apply(std::move(next), true, reply.afterResponse);
    return reply;
}

ControllerReply CoreRuntime::logStream(const ControllerRequest& request) {
    const auto levelText = request.queryItem("level");
    // A missing level means info, while an unknown one is refused here, before any stream starts.
    const auto level = levelText.empty() ? std::optional(LogLevel::info) : parseLogLevel(levelText);
    if (!level) return badRequest();
    const bool structured = request.queryItem("format") == "structured";
    ControllerReply reply;
    // Captures this, so the runtime must outlive the stream. The returned function ends the
    // subscription; until it is called, the log keeps a copy of sink.
    reply.stream = [this, level = *level, structured](StreamSink sink) -> std::function<void()> {
        auto deliver = [sink, level, structured](const LogEvent& event) {
            // Events that rank below the requested level are dropped, and silent drops everything.
            if (level == LogLevel::silent || event.level < level) return;
            if (!structured) {
                sink(boost::json::serialize(boost::json::object{{"type", logLevelName(event.level)},
                                                                {"payload", event.message}}));
                return;
            }
            const auto time = std::chrono::system_clock::to_time_t(event.time);
            std::tm parts{};
            localtime_r(&time, &parts);
            char clock[16];
            std::strftime(clock, sizeof clock, "%H:%M:%S", &parts);
            // Only the structured form shortens this name; the plain form above sends
            // logLevelName's own text.
            const auto name = event.level == LogLevel::warning ? std::string_view("warn")
                                                               : logLevelName(event.level);
            sink(boost::json::serialize(boost::json::object{{"time", clock},
                                                            {"level", name},
                                                            {"message", event.message},
                                                            {"fields", boost::json::array{}}}));
        };
        const auto id = log_.subscribe(deliver);
        return [this, id] { log_.unsubscribe(id); };
    };
    return reply;
}

ControllerReply CoreRuntime::trafficStream() {
    struct Last {
        std::uint64_t up = 0;
        std::uint64_t down = 0;
        bool first = true;
    };
    ControllerReply reply;
    // Each subscriber gets its own rates, counted from its own previous sample.
    reply.stream = [this](StreamSink sink) {
        auto last = std::make_shared<Last>();
        auto produce = [this, last] {
            const auto up = connections_->uploadTotal();
            const auto down = connections_->downloadTotal();
            // The first sample has nothing to compare with and reports 0. After that the rate is
            // the growth since the last sample, about one second ago: totals of 5000 and then 7500
            // give 2500.
            const auto upRate = last->first ? 0 : up - last->up;
            const auto downRate = last->first ? 0 : down - last->down;
            *last = Last{up, down, false};
            return boost::json::serialize(boost::json::object{
                {"up", upRate}, {"down", downRate}, {"upTotal", up}, {"downTotal", down}});
        };
        return periodicStream(io_, std::chrono::seconds(1), produce)(std::move(sink));
    };
    return reply;
}

ControllerReply CoreRuntime::memoryStream() {
    ControllerReply reply;
    reply.stream = [this](StreamSink sink) {
        // Created when a stream starts, so each subscriber gets its own first sample.
        auto first = std::make_shared<bool>(true);
        auto produce = [this, first] {
            // The real core's first sample is always 0.
            const std::uint64_t inUse = *first ? 0 : memoryInUse();
            *first = false;
            return boost::json::serialize(boost::json::object{{"inuse", inUse}, {"oslimit", 0}});
        };
        return periodicStream(io_, std::chrono::seconds(1), produce)(std::move(sink));
    };
    return reply;
}

ControllerReply CoreRuntime::connectionStream(const ControllerRequest& request) {
    // A missing, malformed, zero or negative interval falls back to 1000 ms; "250" gives four
    // samples a second.
    auto interval = parseMilliseconds(request.queryItem("interval")).value_or(1000);
    if (interval <= 0) interval = 1000;
    ControllerReply reply;
    reply.stream = [this, interval](StreamSink sink) {
        // Each tick sends the complete list, not the changes since the last one.
        auto produce = [this] {
            return boost::json::serialize(connections_->snapshot(memoryInUse()));
        };
        return periodicStream(io_, std::chrono::milliseconds(interval), produce)(std::move(sink));
    };
    return reply;
}

}  // namespace tavrin::standins::core
