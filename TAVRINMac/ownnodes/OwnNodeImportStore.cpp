/*
 * Keeps one import record per user in the secret store as JSON text. The awaitable calls pass the
 * blocking forms to one serial queue, so loads, saves and clears made through them do not overlap.
 * Each blocking form addresses its item by the service and the hashed user id. The queued blocks
 * hold a plain pointer to the store, which must therefore outlive every awaited call.
 */
#include "TAVRINMac/ownnodes/OwnNodeImportStore.hpp"

#include "TAVRINMac/keychain/KeychainCredentialError.hpp"
#include "TAVRINMac/keychain/KeychainStringStore.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>

namespace tavrin {

OwnNodeImportStore::OwnNodeImportStore(std::shared_ptr<SecretStore> secrets, std::string service)
    : secrets_(std::move(secrets)),
      service_(std::move(service)),
      queue_(std::make_unique<SerialExecutor>("com.tavrin.own-nodes.store")) {}

// Defined here because the header only declares SerialExecutor, and unique_ptr needs the complete
// type to delete it.
OwnNodeImportStore::~OwnNodeImportStore() = default;

// Trimming comes before hashing, so " u1 " and "u1" share one item.
std::string OwnNodeImportStore::account(std::string_view userID) {
    return "nodes.v1." + crypto::sha256Hex(text::trimWhitespaceAndNewlines(userID));
}

OwnNodeImportStore::Loaded OwnNodeImportStore::loadNow(std::string_view userID) const {
    if (text::trimWhitespaceAndNewlines(userID).empty() || !secrets_) return {};
    const KeychainStringStore item(secrets_, service_, account(userID));
    auto read = item.read();
    // Only a failed read sets readFailed. A missing item, unreadable JSON and a record without
    // nodes all give the same empty result.
    if (!read) return {std::nullopt, true};
    if (!*read) return {};
    // A record is a JSON object of a few levels: the depth limit only keeps hostile data out.
    auto parsed = json::parseJSON(**read, 64);
    if (!parsed) return {};
    auto record = ownNodeImportRecordFromJSON(*parsed);
    if (!record || record->nodes.empty()) return {};
    return {std::move(record), false};
}

Status OwnNodeImportStore::saveNow(std::string_view userID,
                                   const OwnNodeImportRecord& record) const {
    if (text::trimWhitespaceAndNewlines(userID).empty()) {
        return makeError(OwnNodeImportError::emptySource);
    }
    const auto textValue = boost::json::serialize(toJSON(record));
    // The JSON serializer does not check the encoding of strings, so invalid bytes from a source
    // are refused here before they replace the stored item.
    if (!text::isValidUTF8(textValue)) return makeError(OwnNodeImportError::noSupportedNodes);
    return KeychainStringStore(secrets_, service_, account(userID)).write(textValue);
}

Status OwnNodeImportStore::clearNow(std::string_view userID) const {
    // A blank id has nothing to delete and succeeds, whereas saveNow reports it as an error.
    if (text::trimWhitespaceAndNewlines(userID).empty()) return {};
    return KeychainStringStore(secrets_, service_, account(userID)).deleteItem();
}

boost::asio::awaitable<OwnNodeImportStore::Loaded> OwnNodeImportStore::load(std::string userID) {
    auto block = [this, userID = std::move(userID)] { return loadNow(userID); };
    co_return co_await queue_->run(std::move(block));
}

boost::asio::awaitable<Status> OwnNodeImportStore::save(std::string userID,
                                                        OwnNodeImportRecord record) {
    auto block = [this, userID = std::move(userID), record = std::move(record)] {
        return saveNow(userID, record);
    };
    co_return co_await queue_->run(std::move(block));
}

boost::asio::awaitable<Status> OwnNodeImportStore::clear(std::string userID) {
    auto block = [this, userID = std::move(userID)] { return clearNow(userID); };
    co_return co_await queue_->run(std::move(block));
}

}  // namespace tavrin
