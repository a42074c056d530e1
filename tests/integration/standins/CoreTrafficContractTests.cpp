// The stand-in core's mixed port, connection table, delay test and log stream.
#include "integration/standins/CoreProcess.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing::core {
namespace {

namespace json = boost::json;
using standins::LoopbackHTTPServer;
using standins::ServerFault;
using standins::StandinRequest;
using standins::StandinResponse;

const std::string kGreeting = "hello through the mixed port";

// Puts a loopback HTTP server behind a freshly started core for each test, so the connection
// table, totals and recorded requests start anew. Tests send bytes through the mixed port with
// RawConnection, then compare what the client received, what target_ recorded and what the
// controller reports. target_ is declared before core_ and therefore outlives it.
class CoreTraffic : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = LoopbackHTTPServer::start({});
        ASSERT_TRUE(started.ok());
        target_ = std::move(*started);
        target_->route("GET", "/hello",
                       [](const StandinRequest&) { return StandinResponse::text(200, kGreeting); });
        // Registered for any method, so the delay tests do not depend on which one the core uses
        // for its probe.
        target_->route("*", "/generate_204",
                       [](const StandinRequest&) { return StandinResponse::text(204, ""); });
        // The ports have to be chosen before renderedStyleConfig writes them into the
        // configuration.
        options_.mixedPort = freeLoopbackPort();
        options_.controllerPort = freeLoopbackPort();
        core_.start(renderedStyleConfig(options_));
        ASSERT_TRUE(core_.waitUntilReady(options_.controllerPort, options_.secret))
            << core_.output();
    }

    HTTPReply call(const std::string& method, const std::string& target) {
        return httpRequest(options_.controllerPort, method, target,
                           {{"Authorization", "Bearer " + options_.secret}});
    }
    // Returns a value, so it cannot use ASSERT. A bad status or body is recorded as a failure and
    // an empty object comes back, on which at() throws. Callers that want to go on must check with
    // contains first.
    json::object callJSON(const std::string& target) {
        const auto reply = call("GET", target);
        auto parsed = tavrin::json::parseJSON(reply.body);
        if (reply.status != 200 || !parsed || !parsed->is_object()) {
            ADD_FAILURE() << target << ": " << reply.status << " " << reply.body;
            return {};
        }
        return parsed->as_object();
    }
    // The open connections to the loopback target.
    std::vector<json::object> connectionsToTarget() {
        std::vector<json::object> out;
        const auto snapshot = callJSON("/connections");
        // After a failed call the object is empty. Returning no connections lets a polling caller
        // try again instead of ending in an exception.
        if (!snapshot.contains("connections")) return out;
        for (const auto& entry : snapshot.at("connections").as_array()) {
            const auto& metadata = entry.at("metadata").as_object();
            // The controller gives the port as a JSON string, so the number is turned into text
            // before the comparison. A json::value holding a number would never be equal to it.
            if (metadata.at("destinationPort") == json::value(std::to_string(target_->port()))) {
                out.push_back(entry.as_object());
            }
        }
        return out;
    }
    // Polls until one connection to the target has exactly these counts.
    bool waitForCounts(std::uint64_t upload, std::uint64_t download) {
        // Polls because the client can have its bytes before the table shows them. Both counts
        // must match on the same connection in one snapshot, and each round makes a new GET
        // /connections.
        return LoopbackHTTPServer::waitUntil([&] {
            for (const auto& c : connectionsToTarget()) {
                if (c.at("upload").to_number<std::uint64_t>() == upload &&
                    c.at("download").to_number<std::uint64_t>() == download) {
                    return true;
                }
            }
            return false;
        });
    }
    // The form a server receives directly, for use inside a tunnel that is already open. Its size
    // is also the upload count the CONNECT test expects, so it must be sent unchanged.
    std::string originRequest() const {
        return "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target_->port()) +
               "\r\n\r\n";
    }
    // The timeout is text so that a test can pass something that is not a number. The proxy name
    // and the URL are encoded because they hold spaces, slashes and bytes outside ASCII: "Tokyo
    // 01" becomes "Tokyo%2001".
    std::string delayTarget(const std::string& proxy, const std::string& url,
                            const std::string& timeout) {
        return "/proxies/" + percentEncoded(proxy) + "/delay?url=" + percentEncoded(url) +
               "&timeout=" + timeout;
    }

    std::unique_ptr<LoopbackHTTPServer> target_;
    ConfigOptions options_;
    CoreProcess core_;
};

TEST_F(CoreTraffic, ProxiesAnAbsoluteFormRequestInOriginForm) {
    RawConnection client;
    ASSERT_TRUE(client.connect(options_.mixedPort));
    const auto url = target_->baseURL() + "/hello";
    // A proxy client sends the full URL in the request line. The server must see only the path,
    // and Proxy-Connection, which is meant for the proxy alone, must not reach it.
    ASSERT_TRUE(client.send("GET " + url +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target_->port()) +
                            "\r\nProxy-Connection: keep-alive\r\n\r\n"));
    std::string response;
    // Although the client asks for keep-alive, the core is expected to close the connection after
    // the answer. Without that close readToEnd would return false.
    EXPECT_TRUE(client.readToEnd(response));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
    EXPECT_NE(response.find(kGreeting), std::string::npos);
    const auto requests = target_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/hello");
    EXPECT_FALSE(requests[0].header("Proxy-Connection"));
    EXPECT_TRUE(core_.waitForOutput("[TCP] 127.0.0.1:")) << core_.output();
    // The log names the group from the rule and, in brackets, the proxy finally used: PROXY[Tokyo
    // 01 · VLESS].
    EXPECT_TRUE(core_.waitForOutput("--> 127.0.0.1:" + std::to_string(target_->port()) +
                                    " match Match using PROXY[" + kVless + "]"))
        << core_.output();
}

TEST_F(CoreTraffic, TunnelsConnectAndCountsItsBytesUntilClosed) {
    RawConnection client;
    ASSERT_TRUE(client.connect(options_.mixedPort));
    const auto authority = "127.0.0.1:" + std::to_string(target_->port());
    ASSERT_TRUE(
        client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    // Compared as a whole, so any extra header in the CONNECT answer fails the test.
    EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
    const auto request = originRequest();
    ASSERT_TRUE(client.send(request));
    // The greeting is the body, and so the end of the response. Reading up to it gives the full
    // response, whose size can then serve as the exact download count.
    const auto response = client.readUntil(kGreeting);
    ASSERT_NE(response.find(kGreeting), std::string::npos) << response;

    // The counts cover only what went through the tunnel. The CONNECT request and its 200 answer
    // are left out, or the numbers would be larger than these two sizes.
    ASSERT_TRUE(waitForCounts(request.size(), response.size()));
    const auto connection = connectionsToTarget().front();
    EXPECT_EQ(connection.at("metadata").at("type"), json::value("HTTPS"));
    EXPECT_EQ(connection.at("metadata").at("network"), json::value("tcp"));
    // The chain runs from the proxy that carried the connection outwards to the group the rule
    // named: VLESS, then the automatic group, then PROXY.
    EXPECT_EQ(
        connection.at("chains"),
        (json::array{json::value(kVless), json::value(kAutomaticGroup), json::value("PROXY")}));
    EXPECT_EQ(connection.at("rule"), json::value("Match"));
    const auto totals = callJSON("/connections");
    // The totals belong to the whole core and not to one connection, so they are checked as lower
    // bounds.
    EXPECT_GE(totals.at("uploadTotal").to_number<std::uint64_t>(), request.size());
    EXPECT_GE(totals.at("downloadTotal").to_number<std::uint64_t>(), response.size());

    // Without an id the DELETE closes all connections. The client has not closed its side, so the
    // end of stream that readToEnd waits for has to come from the core.
    EXPECT_EQ(call("DELETE", "/connections").status, 204u);
    std::string rest;
    EXPECT_TRUE(client.readToEnd(rest));
    EXPECT_TRUE(LoopbackHTTPServer::waitUntil([&] { return connectionsToTarget().empty(); }));
    // Closed connections still count in the totals.
    EXPECT_GE(callJSON("/connections").at("downloadTotal").to_number<std::uint64_t>(),
              response.size());
}

// Both clients are declared outside the loop so that their tunnels stay open together. No request
// is sent through them: an established tunnel must be listed even before it carries data.
TEST_F(CoreTraffic, ClosesOneConnectionById) {
    RawConnection first;
    RawConnection second;
    const auto authority = "127.0.0.1:" + std::to_string(target_->port());
    for (auto* client : {&first, &second}) {
        ASSERT_TRUE(client->connect(options_.mixedPort));
        ASSERT_TRUE(client->send("CONNECT " + authority + " HTTP/1.1\r\n\r\n"));
        ASSERT_NE(client->readUntil("\r\n\r\n").find(" 200 "), std::string::npos);
    }
    ASSERT_TRUE(LoopbackHTTPServer::waitUntil([&] { return connectionsToTarget().size() == 2; }));
    // Either connection may come first in the table. The test takes whichever it is, remembers its
    // id and later checks that the one left has a different id.
    const auto victim = connectionsToTarget().front();
    const auto id = std::string(victim.at("id").as_string());
    EXPECT_EQ(call("DELETE", "/connections/" + id).status, 204u);
    ASSERT_TRUE(LoopbackHTTPServer::waitUntil([&] { return connectionsToTarget().size() == 1; }));
    EXPECT_NE(connectionsToTarget().front().at("id"), json::value(id));
}

TEST_F(CoreTraffic, ProxiesSocks5ByAddressAndByName) {
    struct Case {
        const char* name;
        std::string address;  // the address part of the request
    };
    const auto port = target_->port();
    // SOCKS5 sends the port with the high byte first: 8080 is 0x1F90 and becomes the bytes 1F 90.
    const std::string portBytes{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
    const std::string name = "127.0.0.1";
    const std::vector<Case> cases{
        {"IPv4", std::string("\x01\x7f\x00\x00\x01", 5) + portBytes},
        {"domain", std::string(1, '\x03') + static_cast<char>(name.size()) + name + portBytes},
    };
    for (const auto& c : cases) {
        RawConnection client;
        ASSERT_TRUE(client.connect(options_.mixedPort));
        // The greeting offers one method, 0 for no authentication. The answer 05 00 accepts it,
        // and only then may the connect request follow.
        ASSERT_TRUE(client.send(std::string("\x05\x01\x00", 3)));
        EXPECT_EQ(client.read(2), std::string("\x05\x00", 2)) << c.name;
        ASSERT_TRUE(client.send(std::string("\x05\x01\x00", 3) + c.address));
        // Four header bytes, a four-byte IPv4 address and a two-byte port make ten, also when the
        // request used a name. Reading exactly that many leaves the HTTP response for readUntil.
        const auto reply = client.read(10);
        ASSERT_EQ(reply.size(), 10u) << c.name;
        EXPECT_EQ(reply[0], '\x05') << c.name;
        EXPECT_EQ(reply[1], '\x00') << c.name;
        ASSERT_TRUE(client.send(originRequest()));
        EXPECT_NE(client.readUntil(kGreeting).find(kGreeting), std::string::npos) << c.name;
    }
    EXPECT_TRUE(core_.waitForOutput("[TCP]")) << core_.output();
}

TEST_F(CoreTraffic, AnswersBadGatewayWhenTheTargetRefusesAndLogsWhy) {
    // Nothing is started on this port, so the core's dial is refused at once instead of running
    // into a timeout.
    const auto closedPort = freeLoopbackPort();
    RawConnection client;
    ASSERT_TRUE(client.connect(options_.mixedPort));
    ASSERT_TRUE(client.send("GET http://127.0.0.1:" + std::to_string(closedPort) +
                            "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string response;
    EXPECT_TRUE(client.readToEnd(response));
    EXPECT_EQ(response.rfind("HTTP/1.1 502", 0), 0u) << response;
    EXPECT_TRUE(core_.waitForOutput("connect: connection refused")) << core_.output();
}

TEST_F(CoreTraffic, MeasuresTheDelayOfARealRequest) {
    const auto url = target_->baseURL() + "/generate_204";
    const auto reply = call("GET", delayTarget(kAutomaticGroup, url, "2500"));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto parsed = tavrin::json::parseJSON(reply.body);
    ASSERT_TRUE(parsed.ok());
    // A loopback answer can take less than a millisecond, yet the reported delay must not be
    // rounded down to 0.
    EXPECT_GE(parsed->at("delay").to_number<std::int64_t>(), 1);
    const auto requests = target_->requests();
    // The probe must really have arrived at the server. The check also comes first because back()
    // on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/generate_204");
    // The result is kept in the tested entry's history.
    const auto group = callJSON("/proxies/" + percentEncoded(kAutomaticGroup));
    // Exactly one entry, because the core is new and only one test has run. This has to be read
    // before the group test below, which makes further measurements.
    EXPECT_EQ(group.at("history").as_array().size(), 1u);

    // The group test measures every member.
    const auto groupReply = call("GET", "/group/" + percentEncoded(kAutomaticGroup) +
                                            "/delay?url=" + percentEncoded(url) + "&timeout=2500");
    ASSERT_EQ(groupReply.status, 200u) << groupReply.body;
    const auto members = tavrin::json::parseJSON(groupReply.body);
    ASSERT_TRUE(members.ok());
    // The group's answer is an object keyed by member name, unlike the single "delay" field above.
    EXPECT_TRUE(members->as_object().contains(kVless));
    EXPECT_TRUE(members->as_object().contains(kHysteria));
}

TEST_F(CoreTraffic, ReportsDelayFailuresAsTheRealCoreDoes) {
    // A second server does the hanging, so target_ still answers in the cases that need a working
    // URL.
    auto hanging = LoopbackHTTPServer::start({});
    ASSERT_TRUE(hanging.ok());
    (*hanging)->setFault(ServerFault::hang);
    const auto url = target_->baseURL() + "/generate_204";
    struct Case {
        const char* name;
        std::string target;
        unsigned status;
        std::string message;
    };
    // The first case uses a timeout of 300 to keep the wait short. The server's 204 turns into a
    // failure once the query asks for 200. In the last case kVless does exist, but as a proxy and
    // not a group, so the group path answers 404 just as for an unknown name.
    const std::vector<Case> cases{
        {"target never answers",
         delayTarget("PROXY", (*hanging)->baseURL() + "/generate_204", "300"), 504, "Timeout"},
        {"target refuses",
         delayTarget("PROXY", "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/",
                     "2500"),
         503, "An error occurred in the delay test"},
        {"unexpected status", delayTarget("PROXY", url, "2500") + "&expected=200", 503,
         "An error occurred in the delay test"},
        {"no timeout", "/proxies/PROXY/delay?url=" + percentEncoded(url), 400, "Body invalid"},
        {"timeout not a number", delayTarget("PROXY", url, "soon"), 400, "Body invalid"},
        {"unknown proxy", delayTarget("Nowhere", url, "2500"), 404, "Resource not found"},
        {"the group test of a proxy",
         "/group/" + percentEncoded(kVless) + "/delay?url=" + percentEncoded(url) + "&timeout=2500",
         404, "Resource not found"},
    };
    for (const auto& c : cases) {
        const auto reply = call("GET", c.target);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        // The whole body is compared, so the answer must be exactly {"message":"Timeout"} or its
        // like, with no further fields.
        EXPECT_EQ(reply.body, json::serialize(json::object{{"message", c.message}})) << c.name;
    }
}

TEST_F(CoreTraffic, StreamsConnectionLinesOverTheLogSocket) {
    WebSocketClient logs;
    // Both log sockets are opened before any traffic, so the lines of the two connections below
    // are written while they are subscribed.
    ASSERT_EQ(logs.open(options_.controllerPort, "/logs?level=info",
                        {{"Authorization", "Bearer " + options_.secret}}),
              101u);
    // The structured format has other names: "level" and "message" instead of "type" and
    // "payload", and "warn" instead of "warning".
    WebSocketClient warnings;
    ASSERT_EQ(warnings.open(options_.controllerPort, "/logs?level=warning&format=structured",
                            {{"Authorization", "Bearer " + options_.secret}}),
              101u);
    RawConnection client;
    ASSERT_TRUE(client.connect(options_.mixedPort));
    ASSERT_TRUE(client.send("GET " + target_->baseURL() + "/hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string ignored;
    // Reading to the end finishes the successful connection before the failing one begins, which
    // fixes their order in the log.
    ASSERT_TRUE(client.readToEnd(ignored));
    // Then a connection that fails, logged as a warning.
    RawConnection refused;
    ASSERT_TRUE(refused.connect(options_.mixedPort));
    ASSERT_TRUE(refused.send("GET http://127.0.0.1:" + std::to_string(freeLoopbackPort()) +
                             "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(refused.readToEnd(ignored));

    bool sawConnectionLine = false;
    // Other info lines may come first, so the loop reads on until the wanted one. When next()
    // gives nothing within its time the loop ends, and the check after it fails.
    while (auto message = logs.next()) {
        const auto parsed = tavrin::json::parseJSON(*message);
        ASSERT_TRUE(parsed.ok() && parsed->is_object()) << *message;
        const auto payload = std::string(parsed->at("payload").as_string());
        // The source port is not known here, so the line is recognised by its start and by the
        // target's port.
        if (payload.find("[TCP] 127.0.0.1:") == 0 &&
            payload.find("--> 127.0.0.1:" + std::to_string(target_->port())) != std::string::npos) {
            EXPECT_EQ(parsed->at("type"), json::value("info"));
            sawConnectionLine = true;
            break;
        }
    }
    EXPECT_TRUE(sawConnectionLine);
    // A warning-level subscriber never sees the info line: its first message is the failure.
    const auto first = warnings.next();
    ASSERT_TRUE(first);
    const auto parsed = tavrin::json::parseJSON(*first);
    ASSERT_TRUE(parsed.ok() && parsed->is_object()) << *first;
    EXPECT_EQ(parsed->at("level"), json::value("warn"));
    EXPECT_NE(std::string(parsed->at("message").as_string()).find("[TCP] dial"), std::string::npos);
}

TEST_F(CoreTraffic, StreamsOverPlainHTTPAndSamplesTrafficAndMemory) {
    RawConnection stream;
    ASSERT_TRUE(stream.connect(options_.controllerPort));
    ASSERT_TRUE(stream.send("GET /logs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                            options_.secret + "\r\n\r\n"));
    const auto head = stream.readUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("chunked"), std::string::npos) << head;
    RawConnection client;
    ASSERT_TRUE(client.connect(options_.mixedPort));
    ASSERT_TRUE(client.send("GET " + target_->baseURL() + "/hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reading stops right at the marker, so only the beginning of the JSON line is there and it is
    // searched as text. Chunk framing may stand before it, hence find and not a prefix test. No
    // level was given in the request, and info lines must arrive all the same.
    const auto line = stream.readUntil("[TCP]");
    EXPECT_NE(line.find("{\"type\":\"info\",\"payload\":\"[TCP]"), std::string::npos) << line;

    const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + options_.secret}};
    WebSocketClient traffic;
    ASSERT_EQ(traffic.open(options_.controllerPort, "/traffic", auth), 101u);
    const auto sample = traffic.next();
    ASSERT_TRUE(sample);
    const auto rates = tavrin::json::parseJSON(*sample);
    ASSERT_TRUE(rates.ok() && rates->is_object()) << *sample;
    // Only the presence of the fields is checked, since their values depend on when the sample was
    // taken.
    for (const char* key : {"up", "down", "upTotal", "downTotal"}) {
        EXPECT_TRUE(rates->as_object().contains(key)) << key;
    }
    WebSocketClient memory;
    ASSERT_EQ(memory.open(options_.controllerPort, "/memory", auth), 101u);
    const auto first = memory.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, R"({"inuse":0,"oslimit":0})");
}

// A connection the core could not make, or sent to REJECT, in the log line by line as the real
// core writes it: a failed dial is a warning that names the route, the rule and the error; a
// rejected one is accepted "using REJECT" at info. The environment's extra rules route them.
TEST(CoreConnectionLines, FailedDialsAndRejectsAreLoggedAsTheRealCoreLogsThem) {
    // Declared first so that it stays in place until the core is gone. A dial to its port gets no
    // answer, which makes the core report a timeout instead of a refusal.
    const StalledLoopbackListener stalled;
    ASSERT_TRUE(stalled.ready());
    const std::string closed = std::to_string(freeLoopbackPort());
    const std::string silent = std::to_string(stalled.port());
    ConfigOptions options;
    options.mixedPort = freeLoopbackPort();
    options.controllerPort = freeLoopbackPort();
    CoreProcess core;
    core.start(renderedStyleConfig(options),
               {{"TAVRIN_CORE_EXTRA_RULES",
                 "DOMAIN,blocked.test,REJECT; IP-CIDR,127.0.0.0/8,DIRECT,no-resolve"}});
    ASSERT_TRUE(core.waitUntilReady(options.controllerPort, options.secret)) << core.output();
    WebSocketClient logs;
    ASSERT_EQ(logs.open(options.controllerPort, "/logs?level=info",
                        {{"Authorization", "Bearer " + options.secret}}),
              101u);
    // The log writes the rule type as IPCIDR, without the hyphen it has in the configuration.
    const std::string dialPrefix = "[TCP] dial DIRECT (match IPCIDR/127.0.0.0/8) 127.0.0.1:";
    struct Case {
        const char* name;
        std::string authority;
        std::string type;
        // The line is `before`, the source port, then `after`.
        std::string before;
        std::string after;
    };
    // Each `after` text names its own target, which is how the loop below finds the line of its
    // case. The rejected authority has no port, so the log must show the HTTP default, 80.
    const std::vector<Case> cases{
        {"a closed port", "127.0.0.1:" + closed, "warning", dialPrefix,
         " --> 127.0.0.1:" + closed + " error: dial tcp 127.0.0.1:" + closed +
             ": connect: connection refused"},
        {"a dial nothing answers", "127.0.0.1:" + silent, "warning", dialPrefix,
         " --> 127.0.0.1:" + silent + " error: dial tcp 127.0.0.1:" + silent + ": i/o timeout"},
        {"a REJECT rule", "blocked.test", "info",
         "[TCP] 127.0.0.1:", " --> blocked.test:80 match Domain(blocked.test) using REJECT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client;
        ASSERT_TRUE(client.connect(options.mixedPort));
        ASSERT_TRUE(client.send("GET http://" + c.authority + "/ HTTP/1.1\r\nHost: " + c.authority +
                                "\r\n\r\n"));
        std::string answer;
        // For the silent port the answer comes only when the core gives up its dial, so this wait
        // has to be longer than the core's own dial timeout.
        EXPECT_TRUE(client.readToEnd(answer, std::chrono::seconds(15)));
        std::optional<json::object> found;
        // One log socket serves all the cases. Lines that do not contain this case's `after`,
        // including any left from an earlier case, are read and dropped.
        while (auto message = logs.next(std::chrono::seconds(15))) {
            auto parsed = tavrin::json::parseJSON(*message);
            ASSERT_TRUE(parsed.ok() && parsed->is_object()) << *message;
            if (std::string(parsed->at("payload").as_string()).find(c.after) != std::string::npos) {
                found = parsed->as_object();
                break;
            }
        }
        ASSERT_TRUE(found) << core.output();
        EXPECT_EQ(found->at("type"), json::value(c.type));
        const std::string line(found->at("payload").as_string());
        // Strictly greater, so at least one character remains for the source port. It also keeps
        // the subtraction below from wrapping around when a line is too short.
        ASSERT_GT(line.size(), c.before.size() + c.after.size()) << line;
        EXPECT_EQ(line.substr(0, c.before.size()), c.before) << line;
        EXPECT_EQ(line.substr(line.size() - c.after.size()), c.after) << line;
        const auto port =
            line.substr(c.before.size(), line.size() - c.before.size() - c.after.size());
        EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << line;
    }
}

// An extra rule may send traffic only to a target of the core's own; any other ends the start.
TEST(CoreConnectionLines, AnExtraRuleToAProxyOfTheConfigurationEndsTheStart) {
    ConfigOptions options;
    options.mixedPort = freeLoopbackPort();
    options.controllerPort = freeLoopbackPort();
    CoreProcess core;
    // PROXY is a group in this very configuration, and still the rule is turned down. The test
    // above shows DIRECT and REJECT being accepted.
    core.start(renderedStyleConfig(options),
               {{"TAVRIN_CORE_EXTRA_RULES", "DOMAIN,blocked.test,PROXY"}});
    // Waits for the exit and not for readiness, because the core must stop before it serves
    // anything.
    const auto status = core.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exitCode(), 1);
    // Output is gathered by reader threads, so the last line may be stored a little after the
    // process has ended. Waiting for it avoids depending on that timing.
    EXPECT_TRUE(
        core.waitForOutput("Parse config error: rule [DOMAIN,blocked.test,PROXY] error: proxy "
                           "[PROXY] is not built in"))
        << core.output();
}

}  // namespace
}  // namespace tavrin::testing::core
