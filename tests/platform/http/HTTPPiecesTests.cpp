/*
 * Checks the parts of the HTTP layer that work without a network: translating libcurl codes into
 * error kinds, the numeric codes of those kinds, header lookup, and reading and matching content
 * ranges. Most tests walk a table of inputs and expected results, so a new case is usually one
 * more row. The range tests build on each other: parsing decides whether a Content-Range is valid,
 * and resumedRange() then decides whether the answer fits the request.
 */
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/net/HTTPHeaders.hpp"
#include "TAVRINMacRoutingCore/net/HTTPMessage.hpp"
#include "TAVRINMacRoutingCore/net/HTTPRange.hpp"
#include "platform/http/CurlErrorMapping.hpp"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

TEST(CurlErrorMapping, NamesTheKindsCallersTest) {
    // Four codes for a connection that breaks or falls silent share networkConnectionLost. The
    // LDAP code stands for those without a kind of their own, which become unknown.
    const std::pair<CURLcode, URLErrorKind> cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, URLErrorKind::cannotFindHost},
        {CURLE_COULDNT_CONNECT, URLErrorKind::cannotConnect},
        {CURLE_OPERATION_TIMEDOUT, URLErrorKind::timedOut},
        {CURLE_SEND_ERROR, URLErrorKind::networkConnectionLost},
        {CURLE_RECV_ERROR, URLErrorKind::networkConnectionLost},
        {CURLE_GOT_NOTHING, URLErrorKind::networkConnectionLost},
        {CURLE_PARTIAL_FILE, URLErrorKind::networkConnectionLost},
        {CURLE_SSL_CONNECT_ERROR, URLErrorKind::secureConnectionFailed},
        {CURLE_PEER_FAILED_VERIFICATION, URLErrorKind::serverCertificateUntrusted},
        {CURLE_TOO_MANY_REDIRECTS, URLErrorKind::tooManyRedirects},
        {CURLE_URL_MALFORMAT, URLErrorKind::badURL},
        {CURLE_BAD_CONTENT_ENCODING, URLErrorKind::cannotDecodeContentData},
        {CURLE_LDAP_CANNOT_BIND, URLErrorKind::unknown},
    };
    for (const auto& [code, kind] : cases) {
        EXPECT_EQ(urlErrorKindForCurlCode(code), kind) << curl_easy_strerror(code);
    }
}

TEST(URLErrorKind, CarriesTheSystemsCodesBothWays) {
    // The values are those of Foundation's NSURLErrorDomain, so changing one breaks code that
    // compares the raw numbers.
    const std::pair<URLErrorKind, std::int64_t> cases[] = {
        {URLErrorKind::timedOut, -1001},
        {URLErrorKind::cannotFindHost, -1003},
        {URLErrorKind::cannotConnect, -1004},
        {URLErrorKind::networkConnectionLost, -1005},
        {URLErrorKind::notConnectedToInternet, -1009},
        {URLErrorKind::secureConnectionFailed, -1200},
        {URLErrorKind::serverCertificateUntrusted, -1202},
        {URLErrorKind::cancelled, -999},
        {URLErrorKind::unknown, -1},
    };
    for (const auto& [kind, code] : cases) {
        const auto error = makeURLError(kind, "text");
        EXPECT_EQ(error.domain, "URL");
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(urlErrorKind(error), kind);
    }
    // The domain counts as well as the code: -1001 is a time-out only under "URL". A code that
    // matches no kind gives nullopt, not URLErrorKind::unknown.
    EXPECT_EQ(urlErrorKind(Error("API", -1001)), std::nullopt);
    EXPECT_EQ(urlErrorKind(Error("URL", -4242)), std::nullopt);
}

TEST(HTTPHeaders, LooksUpWithoutCaseAndKeepsEveryValue) {
    HTTPHeaders headers{{"Content-Type", "a"}, {"Vary", "x"}};
    // add() keeps what is there, so the differently cased name now has two values. set() below
    // replaces both with one.
    headers.add("vary", "y");
    EXPECT_EQ(headers.value("CONTENT-type"), "a");
    EXPECT_EQ(headers.values("VARY"), (std::vector<std::string>{"x", "y"}));
    // One letter short: names must match in full, not by prefix.
    EXPECT_FALSE(headers.value("Content-Typ"));
    headers.set("VARY", "z");
    EXPECT_EQ(headers.values("vary"), (std::vector<std::string>{"z"}));
    headers.remove("content-type");
    EXPECT_FALSE(headers.contains("Content-Type"));
}

TEST(HTTPRange, ReadsContentRange) {
    struct Case {
        const char* text;
        std::optional<ContentRange> expected;
    };
    // Positions count from zero and the last one is included, so 10-19 fits a total of 20 but not
    // of 19. A total of "*" is unknown and gives nullopt. A reversed range, a missing total and a
    // number too large for the type are refused, not corrected.
    const Case cases[] = {
        {"bytes 10-19/20", ContentRange{10, 19, 20}},
        {"bytes 0-0/*", ContentRange{0, 0, std::nullopt}},
        {"BYTES 5-9/100", ContentRange{5, 9, 100}},
        {"bytes 10-19/19", std::nullopt},
        {"bytes 19-10/20", std::nullopt},
        {"bytes */20", std::nullopt},
        {"items 0-1/2", std::nullopt},
        {"bytes -1-2/3", std::nullopt},
        {"bytes 1-2", std::nullopt},
        {"bytes 1-99999999999999999999999/*", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseContentRange(c.text);
        // Stops the test on a mismatch, so the members below are read only when both sides hold a
        // value.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->first, c.expected->first) << c.text;
        EXPECT_EQ(parsed->last, c.expected->last) << c.text;
        EXPECT_EQ(parsed->total, c.expected->total) << c.text;
    }
}

TEST(HTTPRange, AResumeIsA206ForTheRequestedBytes) {
    // A null contentRange leaves the header out, which differs from sending an empty one.
    auto answer = [](int status, const char* contentRange) {
        HTTPResponse r;
        r.status = status;
        if (contentRange != nullptr) r.headers.add("Content-Range", contentRange);
        return r;
    };
    // Open-ended, so the position where the answer ends is not compared. With tenTo14 the end must
    // match too, which is why 10-19 is refused for it.
    const ByteRange from10{10, std::nullopt};
    const ByteRange tenTo14{10, 14};
    EXPECT_TRUE(resumedRange(answer(206, "bytes 10-19/20"), from10));
    EXPECT_TRUE(resumedRange(answer(206, "bytes 10-14/20"), tenTo14));
    EXPECT_FALSE(resumedRange(answer(206, "bytes 10-19/20"), tenTo14));
    EXPECT_FALSE(resumedRange(answer(206, "bytes 0-19/20"), from10));
    EXPECT_FALSE(resumedRange(answer(206, nullptr), from10));
    // The status decides even when the header fits: a 200 carries the whole body.
    EXPECT_FALSE(resumedRange(answer(200, "bytes 10-19/20"), from10));
    // Without the "bytes=" prefix, which libcurl puts in front when it builds the Range header.
    EXPECT_EQ(from10.curlRange(), "10-");
    EXPECT_EQ(tenTo14.curlRange(), "10-14");
}

}  // namespace
}  // namespace tavrin::platform
