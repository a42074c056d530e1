#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <gtest/gtest.h>

#include <string>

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
