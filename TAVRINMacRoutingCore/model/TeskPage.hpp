#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace tavrin {

// The pages of the web UI, by raw value in the page's URL fragment and the settings.
enum class TeskPage { dashboard, nodes, plans, account, logs, test, settings };

inline constexpr std::array<TeskPage, 7> allTeskPages{
    TeskPage::dashboard, TeskPage::nodes, TeskPage::plans,   TeskPage::account,
    TeskPage::logs,      TeskPage::test,  TeskPage::settings};

std::string_view rawValue(TeskPage page);
// Exactly a raw value (case-sensitive, untrimmed), else nothing: callers keep the shown page.
std::optional<TeskPage> teskPageFromRawValue(std::string_view raw);

}  // namespace tavrin
