#pragma once
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tavrin {

// A secret store in memory for tests, with one-shot failure injection per kind of call.
class InMemorySecretStore : public SecretStore {
public:
    SecretReadResult read(std::string_view service, std::string_view account) override;
    SecretStatus write(std::string_view service, std::string_view account,
                       std::string_view bytes) override;
    SecretStatus remove(std::string_view service, std::string_view account) override;

    // The next call of that kind returns `status` (any code, -25300 included) and changes
    // nothing; later calls behave normally again. Status 0 cancels an injection.
    void failNextRead(std::int32_t status);
    void failNextWrite(std::int32_t status);
    void failNextRemove(std::int32_t status);
    // The next write waits, on its caller's thread, until releaseHeldWrite(); a test changes
    // the world while a write is under way.
    void holdNextWrite();
    bool writeHeld() const;
    void releaseHeldWrite();

    std::size_t itemCount() const;
    // Calls made so far, failed ones included.
    std::size_t readCount() const;
    std::size_t writeCount() const;
    std::size_t removeCount() const;

private:
    using Key = std::pair<std::string, std::string>;
    static std::optional<SecretStatus> take(std::optional<std::int32_t>& injected);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool holdNextWrite_ = false;
    bool writeHeld_ = false;
    std::map<Key, std::string> items_;
    std::optional<std::int32_t> readFailure_, writeFailure_, removeFailure_;
    std::size_t reads_ = 0, writes_ = 0, removes_ = 0;
};

}  // namespace tavrin
