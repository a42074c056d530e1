#pragma once
#include "standins/service/accountdata/AccountDataStore.hpp"

#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/json/array.hpp>

#include <filesystem>
#include <string_view>

namespace tavrin::standins::service {

// Reads a JSON array of node records (as the manifest lists them) from a file.
Result<boost::json::array> readNodeRecords(const std::filesystem::path& file);

// Puts `nodes` into the account's manifest and node list in place of the made-up ones, keeping
// the rest of each document.
void giveNodes(AccountDataStore& store, std::string_view userID, std::string_view email,
               const boost::json::array& nodes);

}  // namespace tavrin::standins::service
