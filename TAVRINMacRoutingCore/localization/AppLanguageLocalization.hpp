#pragma once
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The five languages of the client, the choice among them, and the keyed texts of the status
// menu, the mode labels, the missing-page text and the sign-in messages. No instances, no
// mutable state: the tables are built once on first use and only read afterwards.
class AppLanguageLocalization {
public:
    // Key -> language code -> text.
    using Catalog =
        std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

    AppLanguageLocalization() = delete;

    static constexpr std::array<std::string_view, 5> supported{"en", "es", "pt", "id", "zh"};

    // The supported code that `value` names ("ZH_cn" -> "zh", "pt-BR" -> "pt"), or nothing.
    static std::optional<std::string> supportedLanguage(std::string_view value);
    // The language of `value`, else of `fallback`, else "en"; always one of `supported`.
    static std::string normalizedLanguage(std::string_view value, std::string_view fallback);
    // The client starts in English whatever the system prefers.
    static std::string defaultLanguage(const std::vector<std::string>& preferredLanguages);
    // "zh-CN", "en-US", "es-ES", "pt-BR" or "id-ID" for the normalised language.
    static std::string localeIdentifier(std::string_view language);

    // The catalogue text of `key` in the normalised language; empty for an unknown key or a
    // language the entry lacks (no fallback to English).
    static std::string text(std::string_view key, std::string_view language);
    // The keys in ascending code-point order.
    static std::vector<std::string> catalogKeys();
    // Every entry has exactly the supported languages, each with a text that is not blank.
    static bool catalogIsComplete();
    static bool catalogIsComplete(const Catalog& catalog);

    static const Catalog& catalog();
};

// The language the readers and other code without a view model use: the stored "language"
// setting, normalised with English as fallback.
std::string currentLanguage();

// One of five inline texts for `language` (normalised, English as fallback): zh, es, pt and id
// have their own, everything else gets the English one.
std::string localizedText(std::string_view language, std::string_view zh, std::string_view en,
                          std::string_view es, std::string_view pt, std::string_view id);

}  // namespace tavrin
