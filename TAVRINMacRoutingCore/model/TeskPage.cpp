/*
 * Converts pages to their raw texts and back; the reverse direction searches allTeskPages through
 * rawValue, so the switch is the one table of spellings.
 */
#include "TAVRINMacRoutingCore/model/TeskPage.hpp"

namespace tavrin {

std::string_view rawValue(TeskPage page) {
    switch (page) {
        case TeskPage::dashboard:
            return "dashboard";
        case TeskPage::nodes:
            return "nodes";
        case TeskPage::plans:
            return "plans";
        case TeskPage::account:
            return "account";
        case TeskPage::logs:
            return "logs";
        case TeskPage::test:
            return "test";
        case TeskPage::settings:
            return "settings";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "dashboard";
}

std::optional<TeskPage> teskPageFromRawValue(std::string_view raw) {
    for (TeskPage page : allTeskPages) {
        if (rawValue(page) == raw) return page;
    }
    return std::nullopt;
}

}  // namespace tavrin
