#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <array>
#include <cstddef>

namespace tavrin {
namespace {

struct Entry {
    std::string_view name;
    // In the order of `languages` below.
    std::array<std::string_view, 5> texts;
};

constexpr std::array<std::string_view, 5> languages{"zh", "en", "es", "pt", "id"};

constexpr Entry entries[] = {
#define TAVRIN_USER_TEXT(name, zh, en, es, pt, id) {#name, {zh, en, es, pt, id}},
#include "TAVRINMacRoutingCore/localization/UserTexts.inc"
#undef TAVRIN_USER_TEXT
};

const Entry& entryOf(UserText key) {
    return entries[static_cast<std::size_t>(key)];
}

}  // namespace

std::string localizedText(std::string_view language, UserText key) {
    const std::string code = AppLanguageLocalization::normalizedLanguage(language, "en");
    const auto& texts = entryOf(key).texts;
    for (std::size_t index = 0; index < languages.size(); ++index) {
        if (languages[index] == code) return std::string(texts[index]);
    }
    return std::string(texts[1]);
}

std::string_view userTextName(UserText key) {
    return entryOf(key).name;
}

const AppLanguageLocalization::Catalog& userTextCatalog() {
    static const AppLanguageLocalization::Catalog catalog = [] {
        AppLanguageLocalization::Catalog built;
        for (const auto& entry : entries) {
            auto& texts = built[std::string(entry.name)];
            for (std::size_t index = 0; index < languages.size(); ++index) {
                texts.emplace(std::string(languages[index]), std::string(entry.texts[index]));
            }
        }
        return built;
    }();
    return catalog;
}

}  // namespace tavrin
