#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::platform::apps {

// The [Desktop Entry] group of a desktop entry file, read by the rules of GLib's key-file reader,
// which the desktop's own application list uses: a file it refuses (a line that is neither a
// group, a key nor a comment, a bad group or key name, a key before the first group, an
// Encoding other than UTF-8) is refused here too, and a key given twice keeps its last value.
class DesktopEntryFile {
public:
    // Nothing when the text is refused or its first group is not "Desktop Entry". Translations
    // other than the `languages` are dropped.
    static std::optional<DesktopEntryFile> parse(std::string_view text,
                                                 const std::vector<std::string>& languages);

    // The value unescaped (\s \n \t \r \\; an unknown escape stays as it is, a final
    // backslash is dropped); nothing when the key is absent or the value is not UTF-8.
    std::optional<std::string> string(std::string_view key) const;
    // The first readable "key[language]" of `languages`, else the key's own value.
    std::optional<std::string> localeString(std::string_view key,
                                            const std::vector<std::string>& languages) const;
    // "true" or "1" (trailing white space ignored) is true; anything else, or no key, false.
    bool boolean(std::string_view key) const;
    // Parts separated by unescaped ';' ("\;" is a ';' inside a part), an empty last part dropped;
    // nothing when an escape is unknown.
    std::optional<std::vector<std::string>> stringList(std::string_view key) const;

private:
    const std::string* raw(std::string_view key) const;

    // In file order; a later pair replaces an earlier one with the same key.
    std::vector<std::pair<std::string, std::string>> values_;
};

// The user's languages for translated keys, most preferred first, ending with "C": what GLib
// derives from LANGUAGE, LC_ALL, LC_MESSAGES and LANG (aliases and variants included).
std::vector<std::string> userLanguages();

// The desktops named by XDG_CURRENT_DESKTOP, read once per process as the desktop's own
// application list does.
const std::vector<std::string>& currentDesktops();

}  // namespace tavrin::platform::apps
