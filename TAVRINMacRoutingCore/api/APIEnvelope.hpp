#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Every failure the service reports is an error of this domain whose code is the HTTP status
// (0 when the answer was not HTTP at all); the localised description is the service's message.
inline constexpr std::string_view apiErrorDomain = "API";
// User-info keys: the service's error code and its detail, as text, each only when not empty.
inline constexpr std::string_view apiCodeKey = "api_code";
inline constexpr std::string_view apiDetailKey = "api_detail";
// The code of the error for an API base that gives no usable URL.
inline constexpr std::int64_t apiInvalidURLCode = 1;
// A request body that cannot be written as JSON.
inline constexpr std::string_view jsonWriteErrorDomain = "JSON";
inline constexpr std::int64_t jsonWriteErrorCode = 2;

// The most a reply of the service may hold once decoded (a gzip answer counts as what it
// decodes to): several times the largest node lists, and a bound on what a broken or hostile
// answer makes the client hold.
inline constexpr std::size_t serviceReplyByteLimit = 64 * 1024 * 1024;

// The service's reply envelope {"success", "data", "message", "error": {"message", "code",
// "detail"}} and the rules that turn an HTTP answer into a result or an "API" error. Pure.
class APIEnvelope {
public:
    APIEnvelope() = delete;

    // The base without the "/" characters at either end, then the path as given; nothing when
    // that is not an absolute URL.
    static std::optional<std::string> requestURL(std::string_view apiBase, std::string_view path);

    // Compact JSON of a request body. Fails (domain "JSON") for what JSON cannot carry: a
    // number that is not finite or text that is not UTF-8.
    static Result<std::string> encodeBody(const boost::json::object& body);

    // Outside 2xx, or 2xx with "success": false (the boolean only), an "API" error; otherwise
    // "data" when it is a non-empty object, else the whole envelope. A 2xx whose body is not a
    // JSON object fails too, with its status: only 204 and 200 may come without a body (then
    // the result is empty).
    static Result<boost::json::object> decode(int status, std::string_view body);

    // The error of a failed call: the message as description, the error object's "code" and
    // "detail" as `api_code` / `api_detail` when they give text.
    static Error apiError(int status, std::string message, const boost::json::object& error);

    // Code 1, described in the client's language ("Invalid API URL" in English).
    static Error invalidURLError(std::string_view language);
};

}  // namespace tavrin
