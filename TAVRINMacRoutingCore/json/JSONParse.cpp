#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

namespace tavrin::json {

Result<boost::json::value> parseJSON(std::string_view text, std::size_t maxDepth) {
    boost::json::parse_options options;
    options.max_depth = maxDepth;
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(text, ec, {}, options);
    if (ec) return Error("JSON", ec.value(), ec.message());
    return parsed;
}

}  // namespace tavrin::json
