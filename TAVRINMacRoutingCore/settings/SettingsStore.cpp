#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <boost/json/object.hpp>

namespace tavrin {

namespace {
std::mutex standardMutex;
std::shared_ptr<SettingsStore>& standardSlot() {
    static std::shared_ptr<SettingsStore> slot = std::make_shared<SettingsStore>();
    return slot;
}
}  // namespace

std::optional<boost::json::value> SettingsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (const auto* found = values_.if_contains(key)) return *found;
    return std::nullopt;
}

std::string SettingsStore::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* found = values_.if_contains(key);
    if (found == nullptr || !found->is_string()) return {};
    return std::string(found->get_string());
}

void SettingsStore::set(std::string_view key, boost::json::value value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

void SettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

SettingsStore& SettingsStore::standard() {
    std::lock_guard lock(standardMutex);
    return *standardSlot();
}

void SettingsStore::setStandard(std::shared_ptr<SettingsStore> store) {
    std::lock_guard lock(standardMutex);
    standardSlot() = store ? std::move(store) : std::make_shared<SettingsStore>();
}

}  // namespace tavrin
