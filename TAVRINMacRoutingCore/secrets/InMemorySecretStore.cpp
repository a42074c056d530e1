#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"

namespace tavrin {

std::optional<SecretStatus> InMemorySecretStore::take(std::optional<std::int32_t>& injected) {
    if (!injected) return std::nullopt;
    const std::int32_t code = *injected;
    injected.reset();
    if (code == secret_status::itemNotFound) return SecretStatus::itemNotFound();
    return SecretStatus::failure(code, "injected failure " + std::to_string(code));
}

SecretReadResult InMemorySecretStore::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (auto injected = take(readFailure_)) return SecretReadResult::failed(std::move(*injected));
    const auto found = items_.find(Key(service, account));
    if (found == items_.end()) return SecretReadResult::notFound();
    return SecretReadResult::foundBytes(found->second);
}

SecretStatus InMemorySecretStore::write(std::string_view service, std::string_view account,
                                        std::string_view bytes) {
    std::unique_lock lock(mutex_);
    ++writes_;
    if (holdNextWrite_) {
        holdNextWrite_ = false;
        writeHeld_ = true;
        released_.wait(lock, [this] { return !writeHeld_; });
    }
    if (auto injected = take(writeFailure_)) return std::move(*injected);
    items_[Key(service, account)] = std::string(bytes);
    return SecretStatus::success();
}

SecretStatus InMemorySecretStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    ++removes_;
    if (auto injected = take(removeFailure_)) return std::move(*injected);
    if (items_.erase(Key(service, account)) == 0) return SecretStatus::itemNotFound();
    return SecretStatus::success();
}

void InMemorySecretStore::failNextRead(std::int32_t status) {
    std::lock_guard lock(mutex_);
    readFailure_ = status == secret_status::success ? std::nullopt : std::optional(status);
}

void InMemorySecretStore::failNextWrite(std::int32_t status) {
    std::lock_guard lock(mutex_);
    writeFailure_ = status == secret_status::success ? std::nullopt : std::optional(status);
}

void InMemorySecretStore::failNextRemove(std::int32_t status) {
    std::lock_guard lock(mutex_);
    removeFailure_ = status == secret_status::success ? std::nullopt : std::optional(status);
}

void InMemorySecretStore::holdNextWrite() {
    std::lock_guard lock(mutex_);
    holdNextWrite_ = true;
}

bool InMemorySecretStore::writeHeld() const {
    std::lock_guard lock(mutex_);
    return writeHeld_;
}

void InMemorySecretStore::releaseHeldWrite() {
    {
        std::lock_guard lock(mutex_);
        writeHeld_ = false;
    }
    released_.notify_all();
}

std::size_t InMemorySecretStore::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t InMemorySecretStore::readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::size_t InMemorySecretStore::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::size_t InMemorySecretStore::removeCount() const {
    std::lock_guard lock(mutex_);
    return removes_;
}

}  // namespace tavrin
