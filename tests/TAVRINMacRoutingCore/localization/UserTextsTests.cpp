#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
namespace {

// A missing or blank language of any entry names that entry.
TEST(UserTexts, EveryEntryHasTheFiveLanguages) {
    const auto& catalog = userTextCatalog();
    ASSERT_FALSE(catalog.empty());
    for (const auto& [name, texts] : catalog) {
        AppLanguageLocalization::Catalog one{{name, texts}};
        EXPECT_TRUE(AppLanguageLocalization::catalogIsComplete(one)) << name;
    }
}

// A translation that drops, renames or adds a placeholder would show the raw "{name}" or lose
// the value in that one language.
TEST(UserTexts, EveryLanguageOfAnEntryHasTheSamePlaceholders) {
    for (const auto& [name, texts] : userTextCatalog()) {
        std::vector<std::string_view> english = userTextPlaceholders(texts.at("en"));
        std::sort(english.begin(), english.end());
        for (const auto& [language, text] : texts) {
            std::vector<std::string_view> found = userTextPlaceholders(text);
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, english) << name << " " << language;
        }
    }
}

TEST(UserTexts, PlaceholdersAreFilledOnceWithTheValuesAsTheyStand) {
    struct Case {
        const char* what;
        std::string actual;
        const char* expected;
    };
    const Case cases[] = {
        {"one value", localizedText("en", UserText::runtimeSelectionRefused, {{"status", "502"}}),
         "Controller returned 502"},
        {"the language's own order",
         localizedText("zh", UserText::runtimePortBlockedBy,
                       {{"port", "7890"}, {"portName", "代理端口 "}, {"program", "nginx"}}),
         "nginx 正在占用代理端口 7890，请关闭它后重试"},
        // A program name comes from another process's command line.
        {"a value that looks like a placeholder",
         localizedText(
             "en", UserText::runtimePortBlockedBy,
             {{"program", "{port}{portName}"}, {"portName", "the proxy port "}, {"port", "7890"}}),
         "{port}{portName} is using the proxy port 7890. Close it and try again."},
        {"a value without a placeholder is ignored",
         localizedText("en", UserText::nodeUnnamed, {{"name", "x"}}), "Unnamed node"},
        {"a missing value leaves the placeholder",
         localizedText("en", UserText::runtimePortBlockedBy,
                       {{"program", "nginx"}, {"port", "80"}}),
         "nginx is using {portName}80. Close it and try again."},
        {"an empty value", localizedText("en", UserText::configSkippedNode, {{"node", ""}}),
         "Skipped the node : its proxy entry holds a value the core configuration cannot hold"},
        {"braces in a value",
         localizedText("es", UserText::configSkippedRule, {{"rule", "{ } {} {"}}),
         "Se omitió la regla para { } {} {: el valor no se puede escribir en la configuración del "
         "núcleo"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(UserTexts, PlaceholderNamesAreLettersAndDigitsInBraces) {
    const std::vector<std::string_view> expected{"a", "port2"};
    EXPECT_EQ(userTextPlaceholders("{a} {} { b } {port2} {x-y} {open"), expected);
    EXPECT_TRUE(userTextPlaceholders("").empty());
    EXPECT_TRUE(userTextPlaceholders("{").empty());
}

TEST(UserTexts, LookUpByNormalisedLanguageWithEnglishAsFallback) {
    struct Case {
        UserText key;
        const char* language;
        const char* expected;
    };
    const Case cases[] = {
        {UserText::settingsSaved, "zh", "设置已保存"},
        {UserText::settingsSaved, "en", "Settings saved"},
        {UserText::settingsSaved, "ES", "Configuración guardada"},
        {UserText::settingsSaved, "pt-BR", "Configurações salvas"},
        {UserText::settingsSaved, "id_ID", "Pengaturan disimpan"},
        {UserText::settingsSaved, "fr", "Settings saved"},
        {UserText::settingsSaved, "", "Settings saved"},
        {UserText::planUnnamed, "en", "Unnamed plan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localizedText(c.language, c.key), c.expected)
            << userTextName(c.key) << " " << c.language;
    }
    EXPECT_EQ(userTextName(UserText::settingsSaved), "settingsSaved");
    EXPECT_EQ(userTextCatalog().at("settingsSaved").at("zh"), "设置已保存");
}

}  // namespace
}  // namespace tavrin
