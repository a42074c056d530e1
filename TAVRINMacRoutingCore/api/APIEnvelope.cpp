#include "TAVRINMacRoutingCore/api/APIEnvelope.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <cmath>
#include <vector>

namespace tavrin {

namespace {

// Replies nest far less than this; deeper input is refused rather than parsed.
constexpr std::size_t replyDepthLimit = 64;

bool isWritable(const boost::json::value& root) {
    std::vector<const boost::json::value*> pending{&root};
    while (!pending.empty()) {
        const boost::json::value* value = pending.back();
        pending.pop_back();
        switch (value->kind()) {
            case boost::json::kind::double_:
                if (!std::isfinite(value->get_double())) return false;
                break;
            case boost::json::kind::string:
                if (!text::isValidUTF8(value->get_string())) return false;
                break;
            case boost::json::kind::array:
                for (const auto& element : value->get_array()) pending.push_back(&element);
                break;
            case boost::json::kind::object:
                for (const auto& member : value->get_object()) {
                    if (!text::isValidUTF8(member.key())) return false;
                    pending.push_back(&member.value());
                }
                break;
            default:
                break;
        }
    }
    return true;
}

std::string detailText(const boost::json::value& detail) {
    if (detail.is_string()) return std::string(detail.get_string());
    if (detail.is_array() || detail.is_object()) return boost::json::serialize(detail);
    return json::text(&detail);
}

}  // namespace

std::optional<std::string> APIEnvelope::requestURL(std::string_view apiBase,
                                                   std::string_view path) {
    while (!apiBase.empty() && apiBase.front() == '/') apiBase.remove_prefix(1);
    while (!apiBase.empty() && apiBase.back() == '/') apiBase.remove_suffix(1);
    std::string url(apiBase);
    url.append(path);
    if (!boost::urls::parse_uri(url)) return std::nullopt;
    return url;
}

Result<std::string> APIEnvelope::encodeBody(const boost::json::object& body) {
    boost::json::value root(body);
    if (!isWritable(root)) {
        return Error(std::string(jsonWriteErrorDomain), jsonWriteErrorCode,
                     "The request body cannot be written as JSON.");
    }
    return boost::json::serialize(root);
}

Result<boost::json::object> APIEnvelope::decode(int status, std::string_view body) {
    boost::json::object envelope;
    bool readable = true;
    if (!body.empty()) {
        auto parsed = json::parseJSON(body, replyDepthLimit);
        if (parsed && parsed->is_object()) {
            envelope = std::move(parsed->get_object());
        } else {
            readable = false;
        }
    }

    const boost::json::object& errorObject = json::asObject(envelope.if_contains("error"));
    std::string message;
    if (const auto* inner = errorObject.if_contains("message")) {
        message = json::text(inner);
    } else if (const auto* outer = envelope.if_contains("message")) {
        message = json::text(outer);
    } else {
        message = "HTTP " + std::to_string(status);
    }

    if (status < 200 || status > 299) return apiError(status, std::move(message), errorObject);
    // A 2xx that carries something other than an envelope is a broken front end, not a success.
    const bool emptyAllowed = status == 200 || status == 204;
    if (!readable || (body.empty() && !emptyAllowed)) {
        return apiError(status, std::move(message), errorObject);
    }
    if (const auto* success = envelope.if_contains("success");
        success != nullptr && success->is_bool() && !success->get_bool()) {
        return apiError(status, std::move(message), errorObject);
    }
    if (const auto* data = envelope.if_contains("data");
        data != nullptr && data->is_object() && !data->get_object().empty()) {
        return data->get_object();
    }
    return envelope;
}

Error APIEnvelope::apiError(int status, std::string message, const boost::json::object& error) {
    boost::json::object info;
    std::string code = json::text(error.if_contains("code"));
    if (!code.empty()) info[apiCodeKey] = code;
    if (const auto* detail = error.if_contains("detail")) {
        std::string detailed = detailText(*detail);
        if (!detailed.empty()) info[apiDetailKey] = detailed;
    }
    return Error(std::string(apiErrorDomain), status, std::move(message), std::move(info));
}

Error APIEnvelope::invalidURLError(std::string_view language) {
    return Error(std::string(apiErrorDomain), apiInvalidURLCode,
                 localizedText(language, UserText::apiInvalidURL));
}

}  // namespace tavrin
