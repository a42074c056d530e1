#pragma once
#include <boost/json/value.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The user's settings: JSON values by key, read from memory.
// (Persistence and the typed coercions grow here; this is the in-memory core.)
class SettingsStore {
public:
    SettingsStore() = default;
    virtual ~SettingsStore() = default;

    // The stored value, or nothing when the key is absent.
    std::optional<boost::json::value> value(std::string_view key) const;
    // A string value, or the empty text when absent or not a string.
    std::string string(std::string_view key) const;
    void set(std::string_view key, boost::json::value value);
    void remove(std::string_view key);

    // The process-wide store that code without a view model reads (the readers' language).
    static SettingsStore& standard();
    // Replaces the process-wide store (start-up and tests); nullptr restores a fresh in-memory one.
    static void setStandard(std::shared_ptr<SettingsStore> store);

private:
    mutable std::mutex mutex_;
    boost::json::object values_;
};

}  // namespace tavrin
