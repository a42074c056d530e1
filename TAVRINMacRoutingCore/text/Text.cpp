#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <glib.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace tavrin::text {

namespace {

// Length of the UTF-8 sequence that starts with `lead`, or 0 for a byte that cannot start one.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool decodeAt(std::string_view s, std::size_t pos, char32_t& out, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    length = sequenceLength(lead);
    if (length == 0 || pos + length > s.size()) return false;
    if (length == 1) {
        out = lead;
        return true;
    }
    char32_t c = lead & (0xFFu >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return false;
        c = (c << 6) | (b & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < minimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out = c;
    return true;
}

// Start of the last scalar before `end`, or end - 1 when the bytes there do not decode.
std::size_t previousStart(std::string_view s, std::size_t end, char32_t& out) {
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        const std::size_t start = end - back;
        char32_t c = 0;
        std::size_t length = 0;
        if (decodeAt(s, start, c, length) && start + length == end) {
            out = c;
            return start;
        }
    }
    out = 0xFFFD;
    return end - 1;
}

template <class Predicate>
std::string_view trimBy(std::string_view s, Predicate isTrimmed) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c = 0;
        std::size_t length = 0;
        if (!decodeAt(s, begin, c, length) || !isTrimmed(c)) break;
        begin += length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        char32_t c = 0;
        const std::size_t start = previousStart(s, end, c);
        if (start < begin || !isTrimmed(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

template <class Mapping>
std::string mapScalars(std::string_view s, Mapping map) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Most text is ASCII: one byte, one scalar, no decoding.
        if (const auto byte = static_cast<unsigned char>(s[pos]); byte < 0x80) {
            appendUTF8(out, map(static_cast<char32_t>(byte)));
            ++pos;
            continue;
        }
        char32_t c = 0;
        std::size_t length = 0;
        if (decodeAt(s, pos, c, length)) {
            appendUTF8(out, map(c));
            pos += length;
        } else {
            out.push_back(s[pos]);
            ++pos;
        }
    }
    return out;
}

// Keys are made under a shared lock (the C library's collation is safe on many threads while
// the locale stays), the locale is changed under the exclusive one.
std::shared_mutex collationMutex;

}  // namespace

bool isWhitespace(char32_t c) {
    // The only ASCII space separator is the space itself.
    if (c < 0x80) return c == U'\t' || c == U' ';
    return g_unichar_type(static_cast<gunichar>(c)) == G_UNICODE_SPACE_SEPARATOR;
}

bool isWhitespaceOrNewline(char32_t c) {
    return isWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string_view trimWhitespace(std::string_view s) {
    return trimBy(s, isWhitespace);
}

std::string_view trimWhitespaceAndNewlines(std::string_view s) {
    return trimBy(s, isWhitespaceOrNewline);
}

std::string lowercased(std::string_view s) {
    return mapScalars(s, [](char32_t c) {
        return c < 0x80 ? static_cast<char32_t>((c >= 'A' && c <= 'Z') ? c + 32 : c)
                        : static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c)));
    });
}

std::string uppercased(std::string_view s) {
    return mapScalars(s, [](char32_t c) {
        return c < 0x80 ? static_cast<char32_t>((c >= 'a' && c <= 'z') ? c - 32 : c)
                        : static_cast<char32_t>(g_unichar_toupper(static_cast<gunichar>(c)));
    });
}

std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

std::size_t scalarCount(std::string_view s) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = 0;
        std::size_t length = 0;
        pos += decodeAt(s, pos, c, length) ? length : 1;
        ++count;
    }
    return count;
}

std::string_view prefixScalars(std::string_view s, std::size_t count) {
    std::size_t pos = 0;
    while (pos < s.size() && count > 0) {
        char32_t c = 0;
        std::size_t length = 0;
        pos += decodeAt(s, pos, c, length) ? length : 1;
        --count;
    }
    return s.substr(0, pos);
}

namespace {

// Walks the clusters of `s` through ICU over the UTF-8 bytes themselves, so that the break
// positions are byte offsets. Gives the end of the `limit`th cluster (or of the text) and the
// number of clusters passed. One iterator per thread: making one costs far more than a walk.
std::pair<std::size_t, std::size_t> walkGraphemes(std::string_view s, std::size_t limit) {
    if (s.empty() || limit == 0) return {0, 0};
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = iterator
                       ? utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status)
                       : nullptr;
    if (!utext || U_FAILURE(status)) {
        // Without ICU's data the scalars are the nearest count there is.
        if (utext) utext_close(utext);
        const std::string_view prefix = prefixScalars(s, limit);
        return {prefix.size(), scalarCount(prefix)};
    }
    iterator->setText(utext, status);
    std::size_t count = 0;
    std::size_t end = 0;
    if (U_SUCCESS(status)) {
        iterator->first();
        for (int32_t next = iterator->next(); next != icu::BreakIterator::DONE && count < limit;
             next = iterator->next()) {
            end = static_cast<std::size_t>(next);
            ++count;
        }
    }
    // The iterator keeps no pointer into text that is about to go away.
    static const icu::UnicodeString nothing;
    iterator->setText(nothing);
    utext_close(utext);
    return {end, count};
}

}  // namespace

std::size_t graphemeCount(std::string_view s) {
    return walkGraphemes(s, static_cast<std::size_t>(-1)).second;
}

std::string_view prefixGraphemes(std::string_view s, std::size_t count) {
    return s.substr(0, walkGraphemes(s, count).first);
}

bool isLowercaseLetter(char32_t c) {
    return g_unichar_type(static_cast<gunichar>(c)) == G_UNICODE_LOWERCASE_LETTER;
}
bool isUppercaseLetter(char32_t c) {
    return g_unichar_type(static_cast<gunichar>(c)) == G_UNICODE_UPPERCASE_LETTER;
}
bool isDecimalDigit(char32_t c) {
    return g_unichar_type(static_cast<gunichar>(c)) == G_UNICODE_DECIMAL_NUMBER;
}

char32_t decodeNext(std::string_view s, std::size_t& pos) {
    char32_t c = 0;
    std::size_t length = 0;
    if (decodeAt(s, pos, c, length)) {
        pos += length;
        return c;
    }
    ++pos;
    return 0xFFFD;
}

bool isValidUTF8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        // Eight ASCII bytes at a time: configurations of megabytes are mostly ASCII.
        std::uint64_t word = 0;
        if (s.size() - pos >= sizeof word) {
            std::memcpy(&word, s.data() + pos, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                pos += sizeof word;
                continue;
            }
        }
        char32_t c = 0;
        std::size_t length = 0;
        if (!decodeAt(s, pos, c, length)) return false;
        pos += length;
    }
    return true;
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

int localizedStandardCompare(std::string_view a, std::string_view b) {
    // GLib's collation wants valid UTF-8; anything else is compared by its bytes.
    const std::string left(a);
    const std::string right(b);
    if (g_utf8_validate(left.data(), static_cast<gssize>(left.size()), nullptr) &&
        g_utf8_validate(right.data(), static_cast<gssize>(right.size()), nullptr)) {
        std::unique_ptr<gchar, decltype(&g_free)> foldedA(
            g_utf8_casefold(left.data(), static_cast<gssize>(left.size())), g_free);
        std::unique_ptr<gchar, decltype(&g_free)> foldedB(
            g_utf8_casefold(right.data(), static_cast<gssize>(right.size())), g_free);
        std::unique_ptr<gchar, decltype(&g_free)> keyA(nullptr, g_free);
        std::unique_ptr<gchar, decltype(&g_free)> keyB(nullptr, g_free);
        {
            std::shared_lock lock(collationMutex);
            keyA.reset(g_utf8_collate_key_for_filename(foldedA.get(), -1));
            keyB.reset(g_utf8_collate_key_for_filename(foldedB.get(), -1));
        }
        const int order = std::strcmp(keyA.get(), keyB.get());
        if (order != 0) return order < 0 ? -1 : 1;
    }
    const int bytes = left.compare(right);
    return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
}

namespace {

// Builds the key GLib's filename collation gives to the case-folded text, with the parts that
// recur across many texts (separators, common words, non-ASCII letters) worked out once. The key
// is GLib's own, byte for byte: case folding maps scalar by scalar, and the filename key is the
// concatenation of GLib's collation keys of the runs between dots and digits, with dots and
// numbers encoded as GLib encodes them. Only those runs go through GLib.
//
// Lists of names come in families ("TAVRIN · <node> · <label>" for every label, node after
// node): each text starts from the state the previous one had at the last dot or digit the two
// share, so that only what differs is checked, folded and keyed again.
class SortKeyMaker {
public:
    // Call with collationMutex held: the runs' keys depend on the locale.
    // Appends the key of `s` to `out`.
    void appendKey(std::string& out, std::string_view s) {
        // The bytes shared with the previous text, back to the start of a scalar there: they are
        // valid UTF-8 already, and fold to the same bytes.
        std::size_t shared = 0;
        const std::size_t limit = std::min(s.size(), previous_.size());
        while (shared + 8 <= limit &&
               std::memcmp(s.data() + shared, previous_.data() + shared, 8) == 0) {
            shared += 8;
        }
        while (shared < limit && s[shared] == previous_[shared]) ++shared;
        while (shared > 0 && shared < previous_.size() &&
               (static_cast<unsigned char>(previous_[shared]) & 0xC0) == 0x80) {
            --shared;
        }
        // GLib's own check, which also refuses NUL.
        const std::string_view rest = s.substr(shared);
        if (!g_utf8_validate(rest.data(), static_cast<gssize>(rest.size()), nullptr)) return;
        previous_.resize(shared);
        previous_ += rest;
        fold(s, shared);
        appendFilenameKey(out, folded_, foldedAt_[shared]);
    }

private:
    // Folds s from `from` (the start of a scalar) on; folded_ and foldedAt_ hold the part before.
    void fold(std::string_view s, std::size_t from) {
        std::size_t length = foldedAt_[from];
        // Folding makes a scalar three times longer at most.
        folded_.resize(length + 3 * (s.size() - from));
        foldedAt_.resize(s.size() + 1);
        char* folded = folded_.data();
        std::uint32_t* at = foldedAt_.data();
        std::size_t pos = from;
        while (pos < s.size()) {
            const auto byte = static_cast<unsigned char>(s[pos]);
            if (byte < 0x80) {
                folded[length++] = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
                at[++pos] = static_cast<std::uint32_t>(length);
                continue;
            }
            const std::size_t size = sequenceLength(byte);
            const std::string_view mapped = foldedScalar(s.substr(pos, size));
            if (length + mapped.size() > folded_.size()) {
                folded_.resize(length + mapped.size() + 3 * (s.size() - pos));
                folded = folded_.data();
            }
            std::memcpy(folded + length, mapped.data(), mapped.size());
            length += mapped.size();
            // Only the scalars' starts are ever looked up.
            for (std::size_t i = 1; i <= size; ++i)
                at[pos + i] = static_cast<std::uint32_t>(length);
            pos += size;
        }
        folded_.resize(length);
    }

    std::string_view foldedScalar(std::string_view scalar) {
        // Names repeat their separators and labels: the last scalars are checked first, by their
        // bytes as one number.
        std::uint32_t code = 0;
        for (std::size_t i = 0; i < scalar.size(); ++i) {
            code |= static_cast<std::uint32_t>(static_cast<unsigned char>(scalar[i])) << (8 * i);
        }
        for (const RecentScalar& recent : recentScalars_) {
            if (recent.code == code && recent.folded != nullptr) return *recent.folded;
        }
        auto found = foldedScalars_.find(scalar);
        if (found == foldedScalars_.end()) {
            std::unique_ptr<gchar, decltype(&g_free)> mapped(
                g_utf8_casefold(scalar.data(), static_cast<gssize>(scalar.size())), g_free);
            found = foldedScalars_.emplace(std::string(scalar), std::string(mapped.get())).first;
        }
        recentScalars_[nextRecentScalar_] = {code, &found->second};
        nextRecentScalar_ = (nextRecentScalar_ + 1) % recentScalars_.size();
        return found->second;
    }

    void appendRunKey(std::string& out, std::string_view run) {
        // Names are mostly made of the same few runs: the last ones used are checked first.
        for (const RunKey* recent : recentRuns_) {
            if (recent != nullptr && recent->first == run) {
                out += recent->second;
                return;
            }
        }
        auto found = runKeys_.find(run);
        if (found == runKeys_.end()) {
            std::unique_ptr<gchar, decltype(&g_free)> key(
                g_utf8_collate_key(run.data(), static_cast<gssize>(run.size())), g_free);
            found = runKeys_.emplace(std::string(run), std::string(key.get())).first;
        }
        recentRuns_[nextRecent_] = &*found;
        nextRecent_ = (nextRecent_ + 1) % recentRuns_.size();
        out += found->second;
    }

    // Appends the key of the folded text `s`, whose first `same` bytes are those of the previous
    // folded text.
    void appendFilenameKey(std::string& out, std::string_view s, std::size_t same) {
        static constexpr std::string_view sentinel = "\1\1\1";
        // Resume at the last dot or digit met with everything before it and itself the same
        // (a run ends there, and what follows starts afresh).
        std::size_t resume = checkpoints_.size();
        while (resume > 0 && checkpoints_[resume - 1].position >= same) --resume;
        std::size_t pos = 0;
        if (resume > 0) {
            const Checkpoint& at = checkpoints_[resume - 1];
            pos = at.position;
            key_.resize(at.keySize);
            zeros_.resize(at.zerosSize);
            checkpoints_.resize(resume - 1);
        } else {
            key_.clear();
            zeros_.clear();
            checkpoints_.clear();
        }
        std::string& key = key_;
        std::string& zeros = zeros_;
        const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        std::size_t runStart = pos;
        while (pos < s.size()) {
            const char c = s[pos];
            if (c != '.' && !isDigit(c)) {
                ++pos;
                continue;
            }
            if (runStart != pos) appendRunKey(key, s.substr(runStart, pos - runStart));
            checkpoints_.push_back({static_cast<std::uint32_t>(pos),
                                    static_cast<std::uint32_t>(key.size()),
                                    static_cast<std::uint32_t>(zeros.size())});
            if (c == '.') {
                key += sentinel;
                key += '\1';
                runStart = ++pos;
                continue;
            }
            // A number: one ':' per digit past the first, so that longer numbers sort after
            // shorter ones; its leading zeros are dropped and their count goes at the very end.
            key += sentinel;
            key += '\2';
            const std::size_t numberStart = pos;
            std::size_t leadingZeros = c == '0' ? 1 : 0;
            std::size_t digits = c == '0' ? 0 : 1;
            ++pos;
            while (pos < s.size()) {
                if (s[pos] == '0' && digits == 0) {
                    ++leadingZeros;
                } else if (isDigit(s[pos])) {
                    ++digits;
                } else {
                    // A run of zeros only counts as one digit and one zero less, except at the
                    // very end of the text (GLib's own rule, kept for the same keys).
                    if (digits == 0) {
                        ++digits;
                        --leadingZeros;
                    }
                    break;
                }
                ++pos;
            }
            for (; digits > 1; --digits) key += ':';
            std::size_t numberFrom = numberStart;
            if (leadingZeros > 0) {
                zeros.push_back(static_cast<char>(leadingZeros & 0xFF));
                numberFrom += leadingZeros;
            }
            key.append(s.substr(numberFrom, pos - numberFrom));
            runStart = pos;
        }
        if (runStart != pos) appendRunKey(key, s.substr(runStart, pos - runStart));
        // The runs' keys hold no NUL (they were read as C strings), nor do the dots' and numbers'
        // codes; GLib appends the zero counts as a C string: a count of 256 ends the key.
        out += key;
        out.append(zeros.c_str());
    }

    // Where the key of the previous text stood when a dot or digit was met at `position`.
    struct Checkpoint {
        std::uint32_t position = 0;
        std::uint32_t keySize = 0;
        std::uint32_t zerosSize = 0;
    };

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> foldedScalars_;
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> runKeys_;
    using RunKey = std::pair<const std::string, std::string>;
    // A scalar's bytes (two to four, the rest zero) and its folded form.
    struct RecentScalar {
        std::uint32_t code = 0;
        const std::string* folded = nullptr;
    };
    // Stable: unordered_map never moves its elements.
    std::array<const RunKey*, 8> recentRuns_{};
    std::size_t nextRecent_ = 0;
    std::array<RecentScalar, 8> recentScalars_{};
    std::size_t nextRecentScalar_ = 0;
    // The previous valid text, its folded form, where each of its scalars starts in that form
    // (one entry a byte, past the end included), its key without the zero counts, the counts,
    // and its checkpoints.
    std::string previous_;
    std::string folded_;
    std::vector<std::uint32_t> foldedAt_{0};
    std::string key_;
    std::string zeros_;
    std::vector<Checkpoint> checkpoints_;
};

}  // namespace

std::string localizedStandardSortKey(std::string_view s) {
    SortKeyMaker maker;
    std::string key;
    std::shared_lock lock(collationMutex);
    maker.appendKey(key, s);
    return key;
}

SortKeys localizedStandardSortKeys(const std::vector<std::string_view>& texts) {
    SortKeys keys;
    std::size_t total = 0;
    for (std::string_view s : texts) total += s.size();
    keys.bytes.reserve(total * 2 + texts.size() * 8);
    keys.ends.reserve(texts.size());
    SortKeyMaker maker;
    std::shared_lock lock(collationMutex);
    for (std::string_view s : texts) {
        maker.appendKey(keys.bytes, s);
        keys.ends.push_back(keys.bytes.size());
    }
    return keys;
}

std::string glibSortKey(std::string_view s) {
    const std::string value(s);
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) return {};
    std::unique_ptr<gchar, decltype(&g_free)> folded(
        g_utf8_casefold(value.data(), static_cast<gssize>(value.size())), g_free);
    std::unique_ptr<gchar, decltype(&g_free)> key(nullptr, g_free);
    {
        std::shared_lock lock(collationMutex);
        key.reset(g_utf8_collate_key_for_filename(folded.get(), -1));
    }
    return std::string(key.get());
}

bool setCollationLocale(const char* localeName) {
    std::lock_guard lock(collationMutex);
    return std::setlocale(LC_COLLATE, localeName) != nullptr;
}

}  // namespace tavrin::text
