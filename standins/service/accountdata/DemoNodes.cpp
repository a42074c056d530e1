/*
 * Loads node records from a JSON file and writes them into one account's stored documents, so that
 * its manifest and its node list name the same nodes.
 */
#include "standins/service/accountdata/DemoNodes.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <fstream>
#include <sstream>

namespace tavrin::standins::service {

Result<boost::json::array> readNodeRecords(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("DemoNodes", 1, "cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = json::parseJSON(text.str());
    // A file that does not parse and one whose top level is not an array give the same error; an
    // empty array passes.
    if (!parsed || !parsed->is_array()) {
        return Error("DemoNodes", 2, file.string() + " is not a JSON array of node records");
    }
    for (const auto& node : parsed->as_array()) {
        if (!node.is_object())
            return Error("DemoNodes", 2, file.string() + ": a node is not an object");
    }
    return std::move(parsed->as_array());
}

void giveNodes(AccountDataStore& store, std::string_view userID, std::string_view email,
               const boost::json::array& nodes) {
    auto manifest = store.document(userID, email, "/client/manifest");
    manifest["nodes"] = nodes;
    store.setDocument(userID, "/client/manifest", std::move(manifest));
    auto list = store.document(userID, email, "/client/nodes");
    list["items"] = nodes;
    // The total follows the array, so three nodes give 3; the cast keeps it a signed JSON integer
    // like the two numbers beside it.
    list["pagination"] = boost::json::object{
        {"page", 1}, {"pageSize", 20}, {"total", static_cast<std::int64_t>(nodes.size())}};
    store.setDocument(userID, "/client/nodes", std::move(list));
}

}  // namespace tavrin::standins::service
