#pragma once
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

#include <initializer_list>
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

// A value for the placeholder "{name}" of a text.
struct UserTextValue {
    std::string_view name;
    std::string_view value;
};

// The text of `key` with each "{name}" replaced by its value. Values are inserted as they
// stand: a value that holds "{...}" is never read for placeholders itself; a placeholder
// without a value stays as written.
std::string localizedText(std::string_view language, UserText key,
                          std::initializer_list<UserTextValue> values);

// The placeholder names of `text` in order of appearance ("{port}" gives "port").
std::vector<std::string_view> userTextPlaceholders(std::string_view text);

// The stable name of `key` ("settingsSaved").
std::string_view userTextName(UserText key);
// Every entry: name -> language code -> text, for the completeness check.
const AppLanguageLocalization::Catalog& userTextCatalog();

}  // namespace tavrin
