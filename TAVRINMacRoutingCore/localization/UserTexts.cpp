/*
 * Looks up user messages by enum key and fills in their placeholders. The same list file is
 * expanded here into a constant table and in the header into the enum, so a key's numeric value is
 * its row. The overload with values starts from the plain lookup, and the catalogue function
 * reshapes the table into maps.
 */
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

// Must follow the argument order of TAVRIN_USER_TEXT; the fallback to texts[1] also relies on
// English being second.
constexpr std::array<std::string_view, 5> languages{"zh", "en", "es", "pt", "id"};

constexpr Entry entries[] = {
#define TAVRIN_USER_TEXT(name, zh, en, es, pt, id) {#name, {zh, en, es, pt, id}},
#include "TAVRINMacRoutingCore/localization/UserTexts.inc"
#undef TAVRIN_USER_TEXT
};

// The index is not checked, so the key must be a real enumerator.
const Entry& entryOf(UserText key) {
    return entries[static_cast<std::size_t>(key)];
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The length of the placeholder's name at `text[at]` (just after '{'), or 0 when none is there.
std::size_t placeholderNameLength(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && isNameCharacter(text[end])) ++end;
    if (end == at || end >= text.size() || text[end] != '}') return 0;
    return end - at;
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

std::string localizedText(std::string_view language, UserText key,
                          std::initializer_list<UserTextValue> values) {
    const std::string pattern = localizedText(language, key);
    std::string out;
    out.reserve(pattern.size());
    std::size_t from = 0;
    for (std::size_t open = pattern.find('{'); open != std::string::npos;
         open = pattern.find('{', open + 1)) {
        const std::size_t length = placeholderNameLength(pattern, open + 1);
        // Not a placeholder, as in "{}" or "{a b}": from stays put, so the braces are copied later
        // with the surrounding text.
        if (length == 0) continue;
        const std::string_view name(pattern.data() + open + 1, length);
        const UserTextValue* found = nullptr;
        for (const auto& value : values) {
            // There is no break, so the last of several values with the same name wins.
            if (value.name == name) found = &value;
        }
        if (found == nullptr) continue;
        out.append(pattern, from, open - from);
        out.append(found->value);
        // The 2 counts both braces. In "Port {port} busy" open is 5 and length 4, so from becomes
        // 11, and the search resumes there too.
        from = open + length + 2;
        open = from - 1;
    }
    out.append(pattern, from);
    return out;
}

// The names are views into the argument, whose characters must outlive them; a repeated
// placeholder is listed each time.
std::vector<std::string_view> userTextPlaceholders(std::string_view text) {
    std::vector<std::string_view> names;
    for (std::size_t open = text.find('{'); open != std::string_view::npos;
         open = text.find('{', open + 1)) {
        if (const std::size_t length = placeholderNameLength(text, open + 1)) {
            names.push_back(text.substr(open + 1, length));
        }
    }
    return names;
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
