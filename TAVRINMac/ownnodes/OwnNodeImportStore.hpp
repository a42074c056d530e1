#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportRecord.hpp"
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class SerialExecutor;

// Each user's own-node record as one secret-store item (service "com.tavrin.macos.own-nodes",
// account "nodes.v1." and the SHA-256 of the user id). A record may hold 4 MiB of source text,
// so every call runs on the store's own serial queue and is awaited.
class OwnNodeImportStore {
public:
    static constexpr std::string_view defaultService = "com.tavrin.macos.own-nodes";

    // What a load found: a record, nothing stored, or a read that failed (a locked keyring).
    struct Loaded {
        std::optional<OwnNodeImportRecord> record;
        bool readFailed = false;
    };

    OwnNodeImportStore(std::shared_ptr<SecretStore> secrets,
                       std::string service = std::string(defaultService));
    ~OwnNodeImportStore();

    // A stored value that is not a record, or a record without nodes, is absent (and left).
    boost::asio::awaitable<Loaded> load(std::string userID);
    boost::asio::awaitable<Status> save(std::string userID, OwnNodeImportRecord record);
    boost::asio::awaitable<Status> clear(std::string userID);

    static std::string account(std::string_view userID);

    // The blocking forms, for the queue and for tests.
    Loaded loadNow(std::string_view userID) const;
    Status saveNow(std::string_view userID, const OwnNodeImportRecord& record) const;
    Status clearNow(std::string_view userID) const;

private:
    std::shared_ptr<SecretStore> secrets_;
    std::string service_;
    std::unique_ptr<SerialExecutor> queue_;
};

}  // namespace tavrin
