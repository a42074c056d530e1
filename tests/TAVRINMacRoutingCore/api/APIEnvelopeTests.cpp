#include "TAVRINMacRoutingCore/api/APIEnvelope.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tavrin {
namespace {

boost::json::object object(std::string_view text) {
    return boost::json::parse(text).as_object();
}

struct DecodeCase {
    const char* name;
    int status;
    std::string body;
    // Success: the expected result as JSON text. Failure: nothing.
    std::optional<std::string> result;
    std::string message = {};
    std::optional<std::string> apiCode = {};
    std::optional<std::string> apiDetail = {};
};

class APIEnvelopeDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(APIEnvelopeDecodeTest, DecodesTheEnvelope) {
    const DecodeCase& c = GetParam();
    auto decoded = APIEnvelope::decode(c.status, c.body);
    if (c.result) {
        ASSERT_TRUE(decoded) << decoded.error().localizedDescription;
        EXPECT_EQ(boost::json::value(*decoded), boost::json::parse(*c.result));
        return;
    }
    ASSERT_FALSE(decoded);
    const Error& error = decoded.error();
    EXPECT_EQ(error.domain, "API");
    EXPECT_EQ(error.code, c.status);
    EXPECT_EQ(error.localizedDescription, c.message);
    EXPECT_EQ(error.userInfo.contains("api_code"), c.apiCode.has_value());
    if (c.apiCode) {
        EXPECT_EQ(error.userInfoText("api_code"), *c.apiCode);
    }
    EXPECT_EQ(error.userInfo.contains("api_detail"), c.apiDetail.has_value());
    if (c.apiDetail) {
        EXPECT_EQ(error.userInfoText("api_detail"), *c.apiDetail);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, APIEnvelopeDecodeTest,
    ::testing::Values(
        DecodeCase{"DataObjectAlone", 200, R"({"success":true,"data":{"a":1}})", R"({"a":1})"},
        DecodeCase{"DataArrayGivesEnvelope", 200, R"({"success":true,"data":[1,2]})",
                   R"({"success":true,"data":[1,2]})"},
        DecodeCase{"EmptyDataObjectGivesEnvelope", 200, R"({"data":{}})", R"({"data":{}})"},
        DecodeCase{"NullDataGivesEnvelope", 201, R"({"data":null,"x":1})",
                   R"({"data":null,"x":1})"},
        DecodeCase{"NumberDataGivesEnvelope", 200, R"({"data":7})", R"({"data":7})"},
        DecodeCase{"MissingData", 200, R"({"ok":true})", R"({"ok":true})"},
        DecodeCase{"SuccessAsStringIsNoFailure", 200, R"({"success":"false","data":{"a":1}})",
                   R"({"a":1})"},
        DecodeCase{"Empty204", 204, "", "{}"}, DecodeCase{"Empty200", 200, "", "{}"},
        DecodeCase{"SuccessFalseOn2xx", 200,
                   R"({"success":false,"error":{"message":"Nope","code":"AUTH_X"}})", std::nullopt,
                   "Nope", "AUTH_X"},
        DecodeCase{"SuccessFalseWithoutMessage", 200, R"({"success":false})", std::nullopt,
                   "HTTP 200"},
        // A front end's HTML or any non-object body on 2xx is a failure, not an empty success.
        DecodeCase{"HTMLOn200", 200, "<html>maintenance</html>", std::nullopt, "HTTP 200"},
        DecodeCase{"ArrayOn200", 200, "[1,2]", std::nullopt, "HTTP 200"},
        DecodeCase{"FragmentOn200", 200, "\"ok\"", std::nullopt, "HTTP 200"},
        DecodeCase{"BlankOn200", 200, "  \n", std::nullopt, "HTTP 200"},
        DecodeCase{"Empty201", 201, "", std::nullopt, "HTTP 201"},
        DecodeCase{"HTMLOn404", 404, "<html>Not Found</html>", std::nullopt, "HTTP 404"},
        DecodeCase{"TopLevelMessageOn500", 500, R"({"message":"Server down"})", std::nullopt,
                   "Server down"},
        DecodeCase{"ErrorMessageWinsEvenEmpty", 500,
                   R"({"message":"outer","error":{"message":""}})", std::nullopt, ""},
        DecodeCase{"ErrorNotObjectIgnored", 400, R"({"error":"bad","message":"m"})", std::nullopt,
                   "m"},
        DecodeCase{"NumericCodeAndObjectDetail", 422,
                   R"({"error":{"message":"Invalid","code":4001,"detail":{"field":"email"}}})",
                   std::nullopt, "Invalid", "4001", R"({"field":"email"})"},
        DecodeCase{"StringDetail", 409, R"({"error":{"code":"DUP","detail":"already there"}})",
                   std::nullopt, "HTTP 409", "DUP", "already there"},
        DecodeCase{"ArrayDetail", 400, R"({"error":{"detail":[1,"a"]}})", std::nullopt, "HTTP 400",
                   std::nullopt, R"([1,"a"])"},
        DecodeCase{"EmptyCodeAndDetailLeftOut", 400,
                   R"({"error":{"message":"x","code":"","detail":""}})", std::nullopt, "x"},
        DecodeCase{"NullMessageIsPrinted", 400, R"({"message":null})", std::nullopt, "<null>"},
        DecodeCase{"NoHTTPResponse", 0, "", std::nullopt, "HTTP 0"},
        DecodeCase{"TooDeepIsUnreadable", 200, std::string(100, '[') + std::string(100, ']'),
                   std::nullopt, "HTTP 200"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(APIEnvelopeTest, RequestURLDropsSlashesAtBothEndsOfTheBase) {
    struct Case {
        const char* base;
        const char* path;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"https://api.example.test/api/v1/", "/client/dashboard",
         "https://api.example.test/api/v1/client/dashboard"},
        {"https://api.example.test/api/v1", "/client/dashboard",
         "https://api.example.test/api/v1/client/dashboard"},
        {"https://api.example.test/api/v1///", "/nodes?page=2&size=10",
         "https://api.example.test/api/v1/nodes?page=2&size=10"},
        {"", "/client/dashboard", std::nullopt},
        {"api v1", "/x", std::nullopt},
        {"https://exa mple.test", "/x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(APIEnvelope::requestURL(c.base, c.path), c.url) << c.base << c.path;
    }
}

TEST(APIEnvelopeTest, InvalidURLErrorIsCodeOneInTheClientsLanguage) {
    struct Case {
        const char* language;
        const char* text;
    };
    const Case cases[] = {{"zh", "API 地址无效"},           {"es", "URL de API no válida"},
                          {"pt-BR", "URL de API inválida"}, {"id", "API URL tidak valid"},
                          {"fr", "Invalid API URL"},        {"", "Invalid API URL"}};
    for (const auto& c : cases) {
        Error error = APIEnvelope::invalidURLError(c.language);
        EXPECT_TRUE(error.is("API", 1));
        EXPECT_EQ(error.localizedDescription, c.text) << c.language;
        EXPECT_TRUE(error.userInfo.empty());
    }
}

TEST(APIEnvelopeTest, BodyIsCompactJSONInInsertionOrder) {
    auto encoded = APIEnvelope::encodeBody(object(R"({"z":1,"a":{"b":[true,null,"x"]}})"));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, R"({"z":1,"a":{"b":[true,null,"x"]}})");
    auto empty = APIEnvelope::encodeBody({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "{}");
}

TEST(APIEnvelopeTest, BodyThatJSONCannotCarryIsRefused) {
    boost::json::object infinite{{"n", std::numeric_limits<double>::infinity()}};
    boost::json::object nested{{"a", boost::json::array{std::nan("")}}};
    boost::json::object badText{{"s", "\xff\xfe"}};
    boost::json::object badKey{{"\xc3", 1}};
    for (const auto* body : {&infinite, &nested, &badText, &badKey}) {
        auto encoded = APIEnvelope::encodeBody(*body);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error().domain, "JSON");
    }
}

}  // namespace
}  // namespace tavrin
