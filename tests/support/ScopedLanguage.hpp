#pragma once
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <optional>
#include <string>

namespace tavrin::testing {

// Sets (or, with nothing, removes) the standard store's "language" and puts the previous value
// back at the end of the scope.
class ScopedLanguage {
public:
    explicit ScopedLanguage(std::optional<std::string> language)
        : previous_(SettingsStore::standard().value("language")) {
        if (language) {
            SettingsStore::standard().set("language", boost::json::value(*language));
        } else {
            SettingsStore::standard().remove("language");
        }
    }
    ~ScopedLanguage() {
        if (previous_) {
            SettingsStore::standard().set("language", *previous_);
        } else {
            SettingsStore::standard().remove("language");
        }
    }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    std::optional<boost::json::value> previous_;
};

}  // namespace tavrin::testing
