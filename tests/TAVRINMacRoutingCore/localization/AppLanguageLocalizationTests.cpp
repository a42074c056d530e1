#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/ScopedLanguage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace tavrin {
namespace {

using L = AppLanguageLocalization;
using tavrin::testing::ScopedLanguage;

TEST(AppLanguageLocalization, SupportedLanguageNamesOnlyTheFiveCodes) {
    struct Case {
        const char* input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"  ZH_cn \n", "zh"},      {"EN", "en"},          {"-es", "es"},
        {"zh-Hant-TW", "zh"},      {"pt_BR", "pt"},       {"--id--x", "id"},
        {"fr", std::nullopt},      {"_", std::nullopt},   {"", std::nullopt},
        {"chinese", std::nullopt}, {"in", std::nullopt},  {"pt1", std::nullopt},
        {"e n", std::nullopt},     {"---", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(L::supportedLanguage(c.input), c.expected) << c.input;
}

TEST(AppLanguageLocalization, NormalisedLanguageFallsBackTwice) {
    struct Case {
        const char* value;
        const char* fallback;
        const char* expected;
    };
    const Case cases[] = {
        {"fr", "pt_PT", "pt"}, {"fr", "de", "en"},    {"ID", "zh", "id"},
        {"", "", "en"},        {"es-MX", "zh", "es"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(L::normalizedLanguage(c.value, c.fallback), c.expected) << c.value;
    }
}

TEST(AppLanguageLocalization, DefaultAndLocale) {
    EXPECT_EQ(L::defaultLanguage({"zh-Hans-CN", "en-US"}), "en");
    EXPECT_EQ(L::defaultLanguage({}), "en");
    const std::pair<const char*, const char*> locales[] = {
        {"PT", "pt-BR"}, {"xx", "en-US"}, {"zh_TW", "zh-CN"},
        {"es", "es-ES"}, {"id", "id-ID"}, {"", "en-US"},
    };
    for (const auto& [language, locale] : locales) {
        EXPECT_EQ(L::localeIdentifier(language), locale) << language;
    }
}

TEST(AppLanguageLocalization, CatalogueTexts) {
    struct Case {
        const char* key;
        const char* language;
        const char* expected;
    };
    const Case cases[] = {
        {"quit", "id", "Keluar dari TAVRIN"},
        {"quit", "fr", "Quit TAVRIN"},
        {"tun", "zh", "全流量代理（TUN）"},
        {"tun", "pt-BR", "Tráfego completo (TUN)"},
        {"auth.passwordWeak", "en",
         "Use 10–256 characters with at least two character types; avoid common passwords."},
        {"auth.codeSent", "ES", "Código de verificación enviado."},
        {"startupResourceMissing", "zh", "TAVRIN 启动资源缺失：tesk-app.html。请重新安装应用。"},
        {"connect", "id", "Menghubungkan"},
        {"Quit", "en", ""},  // keys are exact
        {"missing.key", "en", ""},
        {"missing.key", "zh", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(L::text(c.key, c.language), c.expected) << c.key << " " << c.language;
    }
}

TEST(AppLanguageLocalization, CatalogueKeysInCodePointOrder) {
    const auto keys = L::catalogKeys();
    ASSERT_EQ(keys.size(), 31u);
    EXPECT_EQ(keys[0], "auth.codeRequired");
    EXPECT_EQ(keys[1], "auth.codeSendFailed");
    EXPECT_EQ(keys[2], "auth.codeSent");
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.back(), "tun");
}

TEST(AppLanguageLocalization, CompletenessCheckCatchesEachGap) {
    EXPECT_TRUE(L::catalogIsComplete());

    const auto broken = [](auto change) {
        L::Catalog catalog = L::catalog();
        change(catalog["quit"]);
        return L::catalogIsComplete(catalog);
    };
    EXPECT_FALSE(broken([](auto& texts) { texts.erase("pt"); }));
    EXPECT_FALSE(broken([](auto& texts) { texts["fr"] = "Quitter"; }));
    EXPECT_FALSE(broken([](auto& texts) {
        texts.erase("pt");
        texts["fr"] = "Quitter";  // five languages, but not the five
    }));
    EXPECT_FALSE(broken([](auto& texts) { texts["id"] = " \n\t"; }));
    EXPECT_FALSE(broken([](auto& texts) { texts["id"] = ""; }));
    EXPECT_TRUE(broken([](auto& texts) { texts["id"] = " Keluar "; }));
    EXPECT_TRUE(L::catalogIsComplete(L::Catalog{}));
}

TEST(AppLanguageLocalization, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = L::text("show", "es"); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "Mostrar ventana principal");
}

TEST(CurrentLanguage, ReadsTheStoredSetting) {
    struct Case {
        std::optional<std::string> stored;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, "en"}, {"pt_BR", "pt"}, {"fr", "en"}, {" ZH ", "zh"}, {"", "en"},
    };
    for (const auto& c : cases) {
        ScopedLanguage language(c.stored);
        EXPECT_EQ(currentLanguage(), c.expected) << c.stored.value_or("<absent>");
    }
    ScopedLanguage language(std::nullopt);
    SettingsStore::standard().set("language", 5);  // not text: as if absent
    EXPECT_EQ(currentLanguage(), "en");
}

TEST(LocalizedText, PicksByNormalisedLanguage) {
    const std::pair<const char*, const char*> cases[] = {
        {"es_MX", "es"}, {"ko", "en"}, {"zh-Hant", "zh"}, {"ID", "id"},
        {"pt", "pt"},    {"", "en"},   {"en-GB", "en"},
    };
    for (const auto& [language, expected] : cases) {
        EXPECT_EQ(localizedText(language, "zh", "en", "es", "pt", "id"), expected) << language;
    }
}

}  // namespace
}  // namespace tavrin
