/*
 * Turns the text of a desktop entry into key and value pairs, then answers typed questions about
 * them. parse() checks lines of all groups but stores pairs from the Desktop Entry group alone, as
 * raw text. Unescaping and UTF-8 checks wait until a value is asked for, so a bad value spoils its
 * own key and not the whole file. Translations are filtered while parsing, so localeString() can
 * find just the languages that parse() was given.
 */
#include "platform/apps/DesktopEntryFile.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

namespace tavrin::platform::apps {

namespace {

constexpr std::string_view desktopGroup = "Desktop Entry";

// Spelled out instead of calling std::isspace, whose answer depends on the C locale and which is
// undefined for negative char values.
bool isASCIISpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// GLib reads a line as a C string: a NUL ends it.
std::string_view beforeNUL(std::string_view text) {
    // Without a NUL, find() gives npos and substr() returns the whole text.
    return text.substr(0, text.find('\0'));
}

// "[name]", then only blanks; bytes that continue a character are passed over after the ']'.
bool isGroupLine(std::string_view line) {
    if (line.empty() || line.front() != '[') return false;
    std::size_t p = line.find(']', 1);
    if (p == std::string_view::npos) return false;
    auto skipContinuation = [&] {
        for (++p; p < line.size() && isContinuationByte(line[p]); ++p) {
        }
    };
    // "[a] " passes, while "[a]x" stops at the 'x' and is no group line; parse() then looks for a
    // '=' in it, finds none and refuses the file.
    skipContinuation();
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) skipContinuation();
    return p == line.size();
}

bool isGroupName(std::string_view name) {
    if (name.empty()) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '[' || c == ']' || byte < 0x20 || byte == 0x7f;
    });
}

bool isLocaleCharacter(std::string_view rest) {
    const char c = rest.front();
    if (c == '-' || c == '_' || c == '.' || c == '@') return true;
    // Malformed or cut-off UTF-8 comes back as (gunichar)-1 or -2, which is not alphanumeric, so
    // such a key is refused. The caller makes sure that `rest` is not empty.
    const gunichar character =
        g_utf8_get_char_validated(rest.data(), static_cast<gssize>(rest.size()));
    return g_unichar_isalnum(character);
}

// A name without '[' or ']', not starting or ending with a space, optionally followed by
// "[locale]" of letters, digits and "-_.@".
bool isKeyName(std::string_view key) {
    // For "Name[de]" p stops at 4, the locale loop moves it to the ']' at 7, and the final step
    // makes it 8, the key's size. "Name[de]x" ends short of the size and "Na]me" stops at 2, so
    // both fail. "Name[]" passes with an empty locale.
    std::size_t p = 0;
    while (p < key.size() && key[p] != '[' && key[p] != ']') ++p;
    if (p == 0 || key.front() == ' ' || key[p - 1] == ' ') return false;
    if (p < key.size() && key[p] == '[') {
        ++p;
        while (p < key.size() && isLocaleCharacter(key.substr(p))) {
            for (++p; p < key.size() && isContinuationByte(key[p]); ++p) {
            }
        }
        if (p >= key.size() || key[p] != ']') return false;
        ++p;
    }
    return p == key.size();
}

// The language of "Name[de]"; nothing for a key without one (or with "[]").
std::optional<std::string_view> localeOf(std::string_view key) {
    // Relies on isKeyName() having accepted the key, so an opening bracket implies a closing one
    // at the very end. "Name[de]" has open = 4 and size 8, which gives the 2 characters from 5.
    const auto open = key.rfind('[');
    if (open == std::string_view::npos || key.size() - open <= 2) return std::nullopt;
    return key.substr(open + 1, key.size() - open - 2);
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    // The sizes are compared first, which keeps the comparison within both views; neither has to
    // end in a NUL.
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct Unescaped {
    std::string text;
    // False when an escape is unknown or the value ends in a backslash: a string keeps what it
    // read, a list is not read.
    bool valid = true;
};

// In a list, `parts` gets the pieces between unescaped ';'.
Unescaped unescape(std::string_view value, std::vector<std::string>* parts) {
    // The separators stay in `text`, and partStart marks where the current part begins in it.
    // "a;b\;c;" builds "a;b;c;": the first ';' yields "a" and sets partStart to 2, the escaped one
    // is plain text, and the last yields "b;c" and sets partStart to 6, the final size, so no
    // empty part follows.
    Unescaped out;
    std::string& text = out.text;
    text.reserve(value.size());
    std::size_t partStart = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '\\') {
            if (parts && c == ';') {
                parts->emplace_back(text, partStart);
                // The ';' is appended just below, so the next part starts one past the present
                // size.
                partStart = text.size() + 1;
            }
            text += c;
            continue;
        }
        if (++i == value.size()) {
            out.valid = false;
            break;
        }
        switch (value[i]) {
            case 's':
                text += ' ';
                break;
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case '\\':
                text += '\\';
                break;
            default:
                // "\;" is an escape in lists alone. In a plain string it is unknown, so both
                // characters are kept.
                if (parts && value[i] == ';') {
                    text += ';';
                } else {
                    out.valid = false;
                    text += '\\';
                    text += value[i];
                }
        }
    }
    if (parts && partStart < text.size()) parts->emplace_back(text, partStart);
    return out;
}

bool isValidUTF8(std::string_view text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

std::optional<DesktopEntryFile> DesktopEntryFile::parse(std::string_view text,
                                                        const std::vector<std::string>& languages) {
    DesktopEntryFile file;
    // startGroup is set once, by the first group line, and decides both where Encoding is checked
    // and whether the file is accepted. currentGroup follows the latest group line.
    std::optional<std::string> startGroup;
    std::optional<std::string> currentGroup;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        const bool ended = end != std::string_view::npos;
        if (!ended) end = text.size();
        std::string_view line = text.substr(position, end - position);
        // After a last line without a newline this lies past the end of the text, which ends the
        // loop.
        position = end + 1;
        // Only a line ended by a newline loses its carriage return.
        if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        // `visible` and `rest` stop at a NUL, while `whole` runs to the end of the line. Both
        // `rest` and `whole` begin at the first non-blank character, so positions found in one
        // hold in the other.
        const std::string_view visible = beforeNUL(line);
        std::size_t start = 0;
        while (start < visible.size() && isASCIISpace(visible[start])) ++start;
        if (start == visible.size() || visible[start] == '#') continue;
        const std::string_view rest = visible.substr(start);
        const std::string_view whole = line.substr(start);

        if (isGroupLine(rest)) {
            // The name ends at the line's last ']', even past a NUL.
            const std::string_view name = beforeNUL(whole.substr(1, whole.rfind(']') - 1));
            // "[]" is a group line with an empty name, so it is refused here.
            if (!isGroupName(name)) return std::nullopt;
            currentGroup = std::string(name);
            if (!startGroup) startGroup = currentGroup;
            continue;
        }
        const auto equals = rest.find('=');
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        if (!currentGroup) return std::nullopt;
        std::size_t keyEnd = equals;
        while (keyEnd > 0 && isASCIISpace(rest[keyEnd - 1])) --keyEnd;
        const std::string_view key = rest.substr(0, keyEnd);
        if (!isKeyName(key)) return std::nullopt;
        std::size_t valueStart = equals + 1;
        while (valueStart < rest.size() && isASCIISpace(rest[valueStart])) ++valueStart;
        // Compares the value up to the line's end, so trailing blanks or a NUL after "UTF-8" also
        // refuse the file. This must come before the skip of other groups, because the first group
        // may not be the desktop one.
        if (*currentGroup == *startGroup && key == "Encoding" &&
            !equalsIgnoringASCIICase(whole.substr(valueStart), "UTF-8"))
            return std::nullopt;
        // Skipped only after the line has passed the checks above: a malformed key in another
        // group still refuses the file.
        if (*currentGroup != desktopGroup) continue;
        if (const auto locale = localeOf(key)) {
            // The match is exact: with the languages "de" and "C", "Name[de]" is kept and
            // "Name[de_DE]" is dropped.
            const bool wanted = std::any_of(languages.begin(), languages.end(),
                                            [&](const std::string& l) { return l == *locale; });
            if (!wanted) continue;
        }
        const std::string_view value = rest.substr(valueStart);
        auto same = std::find_if(file.values_.begin(), file.values_.end(),
                                 [&](const auto& pair) { return pair.first == key; });
        if (same != file.values_.end()) {
            same->second = std::string(value);
        } else {
            file.values_.emplace_back(std::string(key), std::string(value));
        }
    }
    if (!startGroup || *startGroup != desktopGroup) return std::nullopt;
    return file;
}

// The pointer leads into values_ and holds as long as this object is neither changed nor
// destroyed.
const std::string* DesktopEntryFile::raw(std::string_view key) const {
    for (const auto& [name, value] : values_) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::optional<std::string> DesktopEntryFile::string(std::string_view key) const {
    const std::string* value = raw(key);
    if (!value || !isValidUTF8(*value)) return std::nullopt;
    // Ignores the valid flag on purpose of the string rule: a bad escape spoils a list but not a
    // string.
    return unescape(*value, nullptr).text;
}

std::optional<std::string> DesktopEntryFile::localeString(
    std::string_view key, const std::vector<std::string>& languages) const {
    std::string translated;
    for (const auto& language : languages) {
        translated.assign(key).append("[").append(language).append("]");
        // A translation that is absent or not UTF-8 falls through to the next language; an empty
        // one counts as found.
        if (auto value = string(translated)) return value;
    }
    return string(key);
}

bool DesktopEntryFile::boolean(std::string_view key) const {
    const std::string* value = raw(key);
    if (!value) return false;
    // Leading blanks were already removed by parse(). The comparison is case-sensitive, so "True"
    // is false.
    std::string_view text = *value;
    while (!text.empty() && isASCIISpace(text.back())) text.remove_suffix(1);
    return text == "true" || text == "1";
}

std::optional<std::vector<std::string>> DesktopEntryFile::stringList(std::string_view key) const {
    const std::string* value = raw(key);
    if (!value || !isValidUTF8(*value)) return std::nullopt;
    std::vector<std::string> parts;
    if (!unescape(*value, &parts).valid) return std::nullopt;
    return parts;
}

std::vector<std::string> userLanguages() {
    std::vector<std::string> languages;
    // The array ends with a null pointer and belongs to GLib, so the names are copied and nothing
    // is freed.
    for (const gchar* const* name = g_get_language_names(); *name; ++name)
        languages.emplace_back(*name);
    return languages;
}

const std::vector<std::string>& currentDesktops() {
    // Initialised on the first call, once even with several threads; later changes to the variable
    // are not seen. Unset and empty both give an empty list.
    static const std::vector<std::string> desktops = [] {
        std::vector<std::string> names;
        const char* value = std::getenv("XDG_CURRENT_DESKTOP");
        std::string_view list = value ? value : "";
        if (list.empty()) return names;
        while (true) {
            const auto colon = list.find(':');
            // "X:Y" gives "X" and "Y"; a trailing ':' gives an empty last name.
            names.emplace_back(list.substr(0, colon));
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
        return names;
    }();
    return desktops;
}

}  // namespace tavrin::platform::apps
