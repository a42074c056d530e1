#include "tavrin-service/latency/DirectDNS.hpp"

#include "tavrin-service/latency/DoHStandin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tavrin::service {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using standins::StandinResponse;

// Turns addresses into text, in the same order, so that a failed match prints something readable.
std::vector<std::string> texts(const std::vector<ip::address>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) out.push_back(a.to_string());
    return out;
}

TEST(DirectDNSQueryURL, EscapesTheNameAsAQueryComponent) {
    const DirectDNSServer server{"192.0.2.53", "dns.example", "/dns-query"};
    EXPECT_EQ(directDNSQueryURL(server, "example.com", false),
              "https://dns.example/dns-query?name=example.com&type=A");
    // A space becomes a plus sign, the reserved characters become percent codes, and the accented
    // letter becomes its two UTF-8 bytes, C3 and A9. The four marks at the end stay as they are.
    EXPECT_EQ(directDNSQueryURL(server, "a b&c=d/é~_-.", true),
              "https://dns.example/dns-query?name=a+b%26c%3Dd%2F%C3%A9~_-.&type=AAAA");
}

TEST(ParseDirectDNS, KeepsAddressesOfTheQueryFamilyInOrder) {
    const std::string body = R"({"Status":0,"Answer":[
        {"name":"example.com.","type":5,"data":"alias.example."},
        {"type":1,"data":"93.184.216.34"},
        {"TYPE":1,"DATA":"0.0.0.0"},
        {"type":1,"data":"224.0.0.5"},
        {"type":1,"data":"not an address"},
        {"type":1,"data":"2001:db8::1"},
        {"type":28,"data":"2001:db8::1"},
        {"type":1,"data":"::ffff:10.1.1.1"},
        {"type":1,"data":"10.2.2.2"}]})";
    auto v4 = parseDirectDNS(body, false);
    ASSERT_TRUE(v4.ok()) << v4.error().localizedDescription;
    // The alias, the unspecified address, the multicast address, the text that does not parse and
    // the IPv6 address in a type 1 record all drop out without failing the answer. The IPv4-mapped
    // address counts as IPv4 and comes back in its plain form, 10.1.1.1.
    EXPECT_THAT(texts(*v4), ::testing::ElementsAre("93.184.216.34", "10.1.1.1", "10.2.2.2"));
    auto v6 = parseDirectDNS(body, true);
    ASSERT_TRUE(v6.ok()) << v6.error().localizedDescription;
    // The same IPv6 address also stands in a type 1 record. It appears once here, so the record
    // type has to match as well as the family of the address.
    EXPECT_THAT(texts(*v6), ::testing::ElementsAre("2001:db8::1"));
}

TEST(ParseDirectDNS, StopsAfterEightAddresses) {
    boost::json::array answer;
    for (int i = 1; i <= 12; ++i) {
        answer.push_back({{"type", 1}, {"data", "10.0.0." + std::to_string(i)}});
    }
    // This body has no Status member, and the parse is still expected to succeed.
    auto parsed =
        parseDirectDNS(boost::json::serialize(boost::json::object{{"Answer", answer}}), false);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->size(), 8u);
    // Twelve addresses go in and the last one kept is number 8, so the cut falls at the end of the
    // list and the resolver's order stands.
    EXPECT_EQ(parsed->back().to_string(), "10.0.0.8");
}

TEST(ParseDirectDNS, ReportsStatusEmptyAnswersAndBadBodies) {
    struct Case {
        std::string body;
        std::string message;
    };
    // A nonzero status wins even when the answer holds a usable address, as the second case shows.
    // Members of the wrong JSON type are errors and are not converted: the string "0" is no
    // integer, and a lone object is no list.
    const Case cases[] = {
        {R"({"Status":3})", "direct DNS status 3"},
        {R"({"status":2,"Answer":[{"type":1,"data":"10.0.0.1"}]})", "direct DNS status 2"},
        {R"({"Status":0})", "direct DNS returned no compatible address"},
        {R"({"Status":0,"Answer":[{"type":28,"data":"2001:db8::1"}]})",
         "direct DNS returned no compatible address"},
        {R"({"Status":"0"})", "direct DNS answer: Status must be an integer"},
        {R"({"Answer":{"type":1}})", "direct DNS answer: Answer must be a list"},
        {R"({"Answer":[{"type":"1","data":"10.0.0.1"}]})",
         "direct DNS answer: type must be an integer"},
    };
    for (const auto& c : cases) {
        auto parsed = parseDirectDNS(c.body, false);
        ASSERT_FALSE(parsed.ok()) << c.body;
        EXPECT_EQ(parsed.error().localizedDescription, c.message) << c.body;
    }
    // Only the failure is checked, because the message for text that is not JSON is not part of
    // this test.
    EXPECT_FALSE(parseDirectDNS("<html>", false).ok());
}

// Queries over loopback: the candidate is the loopback address itself.
class QueryDirectDNSTest : public ::testing::Test {
protected:
    QueryDirectDNSTest() : resolver({"resolver.test"}) {
        transport.port = resolver.server().port();
        transport.trustedRootsPEM = resolver.rootPEM();
    }

    Result<std::vector<ip::address>> query(const std::string& name,
                                           const std::string& path = "/dns-query",
                                           const std::string& host = "resolver.test") {
        // Thirty seconds is far more than a loopback query needs, so the limit matters only when
        // something hangs. The scope holds a pointer to stop, which lets a test cancel the query
        // from another thread.
        const StopScope scope{StopScope::Clock::now() + 30s, {&stop}};
        return queryDirectDNS(candidate, name, DirectDNSServer{"127.0.0.1", host, path}, scope,
                              transport);
    }

    testing::DoHStandin resolver;
    DirectDNSTransport transport;
    DirectInterface candidate{1, "lo", ip::make_address("127.0.0.1")};
    StopSignal stop;
};

TEST_F(QueryDirectDNSTest, AsksForTheFamilysRecordsAndReadsTheAnswer) {
    // Records of both families are on offer, so getting just the IPv4 one shows that the
    // candidate's own family picks the record type.
    resolver.add("example.com", 1, "10.1.2.3");
    resolver.add("example.com", 28, "2001:db8::3");
    auto answer = query("example.com", "/resolve");
    ASSERT_TRUE(answer.ok()) << answer.error().localizedDescription;
    EXPECT_THAT(texts(*answer), ::testing::ElementsAre("10.1.2.3"));

    const auto requests = resolver.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/resolve?name=example.com&type=A");
    EXPECT_EQ(requests[0].header("Accept"), "application/dns-json");
    EXPECT_EQ(requests[0].header("Host"), "resolver.test");
}

// The resolver's IPv6 address goes into the connection in brackets; the query asks for AAAA.
TEST(QueryDirectDNS, AsksOverIPv6FromAnIPv6Candidate) {
    testing::DoHStandin resolver({"resolver.test"}, "::1");
    resolver.add("example.com", 28, "2001:db8::7");
    resolver.add("example.com", 1, "10.1.2.3");
    DirectDNSTransport transport{resolver.server().port(), resolver.rootPEM()};
    StopSignal stop;
    const StopScope scope{StopScope::Clock::now() + 30s, {&stop}};
    auto answer =
        queryDirectDNS(DirectInterface{1, "lo", ip::make_address("::1")}, "example.com",
                       DirectDNSServer{"::1", "resolver.test", "/dns-query"}, scope, transport);
    ASSERT_TRUE(answer.ok()) << answer.error().localizedDescription;
    // Both families are registered here too; an IPv6 candidate must pick the AAAA record and leave
    // the other.
    EXPECT_THAT(texts(*answer), ::testing::ElementsAre("2001:db8::7"));
    const auto requests = resolver.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/dns-query?name=example.com&type=AAAA");
}

TEST_F(QueryDirectDNSTest, RefusesRedirectsAndOtherStatuses) {
    // The two routes answer at the HTTP level, so these queries must fail before any DNS answer is
    // parsed.
    resolver.server().route("GET", "/moved", [](const standins::StandinRequest&) {
        return StandinResponse::redirect(302, "https://elsewhere.test/dns-query");
    });
    resolver.server().route("GET", "/broken", [](const standins::StandinRequest&) {
        return StandinResponse::text(500, "down");
    });
    auto moved = query("example.com", "/moved");
    ASSERT_FALSE(moved.ok());
    EXPECT_THAT(moved.error().localizedDescription,
                ::testing::HasSubstr("direct DNS redirect rejected"));
    auto broken = query("example.com", "/broken");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().localizedDescription, "direct DNS HTTP 500");
    auto unknown = query("unknown.example");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().localizedDescription, "direct DNS status 3");
    // Three queries made three requests, so none was sent again after its failure.
    EXPECT_EQ(resolver.server().requests().size(), 3u);
}

TEST_F(QueryDirectDNSTest, ChecksTheCertificateAgainstTheResolversName) {
    resolver.add("example.com", 1, "10.1.2.3");
    auto answer = query("example.com", "/dns-query", "impostor.test");
    ASSERT_FALSE(answer.ok());
    EXPECT_THAT(answer.error().localizedDescription,
                ::testing::HasSubstr("direct DNS request failed"));

    transport.trustedRootsPEM.clear();  // the system's roots do not know the test authority
    EXPECT_FALSE(query("example.com").ok());
}

TEST_F(QueryDirectDNSTest, EndsWhenTheScopeIsCancelled) {
    resolver.server().setFault(standins::ServerFault::hang);
    std::thread canceller([&] {
        standins::LoopbackHTTPServer::waitUntil(
            [&] { return !resolver.server().requests().empty(); });
        stop.cancel();
    });
    auto answer = query("example.com");
    // The join must come before the assertions: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().localizedDescription, "direct DNS query cancelled");
}

TEST_F(QueryDirectDNSTest, EndsAtTheDeadline) {
    // The server stalls before the TLS handshake, so the deadline has to cover setting up the
    // connection and not just the wait for a reply. Nobody cancels stop here, which is why the
    // error must say timed out and not cancelled.
    resolver.server().setFault(standins::ServerFault::hangBeforeHandshake);
    const StopScope scope{StopScope::Clock::now() + 300ms, {&stop}};
    auto answer = queryDirectDNS(candidate, "example.com",
                                 DirectDNSServer{"127.0.0.1", "resolver.test", "/dns-query"}, scope,
                                 transport);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().localizedDescription, "direct DNS query timed out");
}

}  // namespace
}  // namespace tavrin::service
