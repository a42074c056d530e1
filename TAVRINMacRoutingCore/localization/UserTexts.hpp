#pragma once
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The texts the user reads in messages, toasts and the log, by stable name. A new text is one
// entry in UserTexts.inc; each entry must carry all five languages.
enum class UserText {
#define TAVRIN_USER_TEXT(name, zh, en, es, pt, id) name,
#include "TAVRINMacRoutingCore/localization/UserTexts.inc"
#undef TAVRIN_USER_TEXT
};

// The text of `key` for `language` (normalised, English as fallback).
std::string localizedText(std::string_view language, UserText key);

// The stable name of `key` ("settingsSaved").
std::string_view userTextName(UserText key);
// Every entry: name -> language code -> text, for the completeness check.
const AppLanguageLocalization::Catalog& userTextCatalog();

}  // namespace tavrin
