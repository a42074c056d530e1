/*
 * Implements the YAML tree node and the rules that give plain text a type under the core and
 * yaml11 schemas. The free helpers classify text without allocating, and resolvePlainScalar tries
 * them in a fixed order: null, boolean, integer, float, then string. Typed views such as asInt64
 * first settle the type through scalarType, where a tag outranks style and style outranks text,
 * and only then convert the text. The rest builds, searches, edits and compares nodes, which own
 * their children by value, so pointers and references into a collection last only until it
 * changes.
 */
#include "TAVRINMacRoutingCore/yaml/YAMLNode.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

namespace tavrin::yaml {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isOctalDigit(char c) {
    return c >= '0' && c <= '7';
}
bool isBinaryDigit(char c) {
    return c == '0' || c == '1';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAnyOf(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// Empty text counts as null, which is why a default-constructed node reads as null.
bool isNullWord(std::string_view t) {
    return t.empty() || isAnyOf(t, {"~", "null", "Null", "NULL"});
}

// Only the listed spellings match, so "tRUE" stays a string, and "yes" is a boolean under yaml11
// alone.
std::optional<bool> boolWord(std::string_view t, YAMLSchema schema) {
    if (isAnyOf(t, {"true", "True", "TRUE"})) return true;
    if (isAnyOf(t, {"false", "False", "FALSE"})) return false;
    if (schema == YAMLSchema::yaml11) {
        if (isAnyOf(t, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
        if (isAnyOf(t, {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) return false;
    }
    return std::nullopt;
}

// Digits of base in text, with "_" separators when allowed; at least one digit.
bool allDigits(std::string_view t, int base, bool underscores) {
    bool sawDigit = false;
    for (char c : t) {
        if (underscores && c == '_') continue;
        const bool ok = base == 2    ? isBinaryDigit(c)
                        : base == 8  ? isOctalDigit(c)
                        : base == 16 ? isHexDigit(c)
                                     : isDigit(c);
        if (!ok) return false;
        sawDigit = true;
    }
    // Separators are skipped without counting as digits, so "_" alone fails while "1_000" passes.
    return sawDigit;
}

// An integer's text split into its parts: digits has the sign and base prefix removed and is a
// view into the caller's text, which must stay alive.
struct IntegerForm {
    bool negative = false;
    int base = 10;
    std::string_view digits;  // may hold "_" under yaml11
};

std::optional<IntegerForm> integerForm(std::string_view t, YAMLSchema schema) {
    IntegerForm form;
    if (schema == YAMLSchema::core) {
        // Core checks the prefix before any sign, so "0x1F" is an integer but "-0x1F" falls
        // through to the decimal test and fails on the x.
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
            form.base = t[1] == 'o' ? 8 : 16;
            form.digits = t.substr(2);
            return allDigits(form.digits, form.base, false) ? std::optional(form) : std::nullopt;
        }
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
            form.negative = t[0] == '-';
            t.remove_prefix(1);
        }
        // Leading zeros are plain decimal here: "010" is ten under core, but eight under yaml11.
        form.digits = t;
        return allDigits(t, 10, false) ? std::optional(form) : std::nullopt;
    }
    // yaml11 strips the sign first, so "-0x1F" is accepted and means -31.
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        form.negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'x')) {
        form.base = t[1] == 'b' ? 2 : 16;
        form.digits = t.substr(2);
        return allDigits(form.digits, form.base, true) ? std::optional(form) : std::nullopt;
    }
    // A lone zero needs its own case, because the octal branch wants digits after the 0 and the
    // decimal test refuses a leading 0.
    if (t == "0") {
        form.digits = t;
        return form;
    }
    // A leading 0 commits to octal: "010" leaves the digits "10", which is 8, while "09" is no
    // integer at all.
    if (t.size() > 1 && t[0] == '0') {
        form.base = 8;
        form.digits = t.substr(1);
        return allDigits(form.digits, 8, true) ? std::optional(form) : std::nullopt;
    }
    if (t.empty() || !isDigit(t[0]) || t[0] == '0') return std::nullopt;
    form.digits = t;
    return allDigits(t, 10, true) ? std::optional(form) : std::nullopt;
}

// Expects a form that integerForm accepted, since the characters are not checked again. Gathers
// the magnitude unsigned, so that the lowest 64-bit value, whose magnitude has no positive signed
// counterpart, can still be read.
std::optional<std::int64_t> integerValue(const IntegerForm& form) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
    std::uint64_t magnitude = 0;
    const auto base = static_cast<std::uint64_t>(form.base);
    for (char c : form.digits) {
        if (c == '_') continue;
        const std::uint64_t digit = isDigit(c) ? static_cast<std::uint64_t>(c - '0')
                                    : (c >= 'a' && c <= 'f')
                                        ? static_cast<std::uint64_t>(c - 'a' + 10)
                                        : static_cast<std::uint64_t>(c - 'A' + 10);
        // Tests before multiplying, so magnitude stays at or below kLimit and cannot wrap. For
        // "9223372036854775808" the last step compares 922337203685477580 with (kLimit - 8) / 10,
        // which is equal, and passes; a final 9 lowers the bound to 922337203685477579 and is
        // refused.
        if (magnitude > (kLimit - digit) / base) return std::nullopt;
        magnitude = magnitude * base + digit;
    }
    if (form.negative) {
        // The lowest value is returned directly, because negating it as a signed number would
        // overflow.
        return magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(magnitude);
    }
    // Exactly 2^63 passes the loop but fits only with a minus sign.
    if (magnitude >= kLimit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> specialFloat(std::string_view t) {
    bool negative = false;
    std::string_view body = t;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (isAnyOf(body, {".inf", ".Inf", ".INF"})) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    // Equal sizes mean no sign was removed, so ".nan" matches but "-.nan" does not.
    if (body.size() == t.size() && isAnyOf(t, {".nan", ".NaN", ".NAN"})) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return std::nullopt;
}

// Core: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
// 1.1:  [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)? with at least one digit.
bool isFloatText(std::string_view t, YAMLSchema schema) {
    const bool yaml11 = schema == YAMLSchema::yaml11;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t digits = 0;
    // Under yaml11 an underscore counts only after a first digit, so "_1.5" is not a float.
    while (i < t.size() && (isDigit(t[i]) || (yaml11 && digits > 0 && t[i] == '_'))) {
        ++i;
        ++digits;
    }
    bool dot = false;
    std::size_t fraction = 0;
    if (i < t.size() && t[i] == '.') {
        dot = true;
        ++i;
        while (i < t.size() && (isDigit(t[i]) || (yaml11 && t[i] == '_'))) {
            ++i;
            ++fraction;
        }
    }
    if (digits + fraction == 0) return false;
    // Without a dot yaml11 sees no float: "1e3" is a float under core and a string under yaml11.
    if (yaml11 && !dot) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
            ++i;
        } else if (yaml11) {
            // yaml11 demands a signed exponent, so "1.5e+3" is a float there and "1.5e3" is not.
            return false;
        }
        std::size_t exponent = 0;
        while (i < t.size() && isDigit(t[i])) {
            ++i;
            ++exponent;
        }
        if (exponent == 0) return false;
    }
    // The whole text must be used up: "1.2.3" stops at the second dot and is refused.
    return i == t.size();
}

std::optional<double> floatValue(std::string_view t, YAMLSchema schema) {
    if (auto special = specialFloat(t)) return special;
    if (!isFloatText(t, schema)) return std::nullopt;
    std::string cleaned;
    cleaned.reserve(t.size());
    for (char c : t) {
        if (c != '_') cleaned.push_back(c);
    }
    std::string_view body = cleaned;
    // std::from_chars takes a leading minus but not a plus, and knows no underscores, so both are
    // removed first.
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero, as strtod would give.
        const bool negative = !body.empty() && body[0] == '-';
        const auto e = body.find_first_of("eE");
        const bool bigExponent =
            e != std::string_view::npos && e + 1 < body.size() && body[e + 1] != '-';
        if (bigExponent) {
            return negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
        }
        return negative ? -0.0 : 0.0;
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// Returns nothing for a tag outside the handled names, even one with the core prefix; scalarType
// reports such a tag as custom.
std::optional<YAMLScalarType> coreTagType(std::string_view tag) {
    if (tag == "!") return YAMLScalarType::string;  // the non-specific tag of a quoted scalar
    if (tag.substr(0, kYAMLCoreTagPrefix.size()) != kYAMLCoreTagPrefix) return std::nullopt;
    const std::string_view name = tag.substr(kYAMLCoreTagPrefix.size());
    if (name == "null") return YAMLScalarType::null;
    if (name == "bool") return YAMLScalarType::boolean;
    if (name == "int") return YAMLScalarType::integer;
    if (name == "float") return YAMLScalarType::floating;
    if (name == "str") return YAMLScalarType::string;
    return std::nullopt;
}

// Two scalars match by text alone, so 1 and "1" are the same key. Collections go through
// operator==, where style counts, so [1] and ["1"] differ.
bool sameKey(const YAMLNode& a, const YAMLNode& b) {
    if (a.isScalar() && b.isScalar()) return a.text() == b.text();
    return a == b;
}

}  // namespace

YAMLScalarType resolvePlainScalar(std::string_view text, YAMLSchema schema) {
    if (isNullWord(text)) return YAMLScalarType::null;
    if (boolWord(text, schema)) return YAMLScalarType::boolean;
    // Integers must be tried before floats, because under core isFloatText also accepts "12".
    if (integerForm(text, schema)) return YAMLScalarType::integer;
    if (specialFloat(text) || isFloatText(text, schema)) return YAMLScalarType::floating;
    return YAMLScalarType::string;
}

std::optional<bool> plainScalarBool(std::string_view text, YAMLSchema schema) {
    if (resolvePlainScalar(text, schema) != YAMLScalarType::boolean) return std::nullopt;
    return boolWord(text, schema);
}

// An integer too large for 64 bits still resolves as integer but gives no value here.
std::optional<std::int64_t> plainScalarInt64(std::string_view text, YAMLSchema schema) {
    if (resolvePlainScalar(text, schema) != YAMLScalarType::integer) return std::nullopt;
    const auto form = integerForm(text, schema);
    if (!form) return std::nullopt;
    return integerValue(*form);
}

YAMLNode::YAMLNode() = default;

YAMLNode YAMLNode::scalar(std::string text, YAMLScalarStyle style, std::string tag) {
    YAMLNode node;
    node.text_ = std::move(text);
    node.scalarStyle_ = style;
    // Going through setTag expands a "!!" shorthand given to the builder.
    node.setTag(std::move(tag));
    return node;
}

YAMLNode YAMLNode::string(std::string text) {
    // Both schemas must agree: "yes" is a string under core but a boolean under yaml11, so it gets
    // quotes. "<<" and "=" are kept from being plain because YAML 1.1 gives them a special meaning
    // as keys. This is worked out before text is moved away below.
    const bool plainIsString =
        !text.empty() && resolvePlainScalar(text, YAMLSchema::core) == YAMLScalarType::string &&
        resolvePlainScalar(text, YAMLSchema::yaml11) == YAMLScalarType::string && text != "<<" &&
        text != "=";
    return scalar(std::move(text),
                  plainIsString ? YAMLScalarStyle::plain : YAMLScalarStyle::doubleQuoted);
}

YAMLNode YAMLNode::integer(std::int64_t value) {
    return scalar(std::to_string(value));
}

YAMLNode YAMLNode::boolean(bool value) {
    return scalar(value ? "true" : "false");
}

YAMLNode YAMLNode::null() {
    return scalar("null");
}

YAMLNode YAMLNode::sequence(YAMLCollectionStyle style) {
    YAMLNode node;
    node.kind_ = YAMLNodeKind::sequence;
    node.collectionStyle_ = style;
    return node;
}

YAMLNode YAMLNode::mapping(YAMLCollectionStyle style) {
    YAMLNode node;
    node.kind_ = YAMLNodeKind::mapping;
    node.collectionStyle_ = style;
    return node;
}

void YAMLNode::setTag(std::string tag) {
    // "!!int" becomes "tag:yaml.org,2002:int", the form coreTagType compares against; a local tag
    // such as "!x" is stored as it is.
    if (tag.size() >= 2 && tag[0] == '!' && tag[1] == '!') {
        tag = std::string(kYAMLCoreTagPrefix) + tag.substr(2);
    }
    tag_ = std::move(tag);
}

void YAMLNode::setText(std::string text) {
    // The type is not fixed: giving a plain untagged scalar the text "true" makes it read as a
    // boolean. A source range also stays as it was.
    text_ = std::move(text);
}

std::size_t YAMLNode::size() const {
    switch (kind_) {
        case YAMLNodeKind::sequence:
            return items_.size();
        case YAMLNodeKind::mapping:
            return entries_.size();
        case YAMLNodeKind::scalar:
            break;
    }
    return 0;
}

const YAMLNode* YAMLNode::at(std::size_t index) const {
    if (!isSequence() || index >= items_.size()) return nullptr;
    return &items_[index];
}

YAMLNode* YAMLNode::at(std::size_t index) {
    // std::as_const selects the const overload; without it this method would call itself. The cast
    // is valid because this object is not const.
    return const_cast<YAMLNode*>(std::as_const(*this).at(index));
}

// The node must be a sequence, which only the assert checks. Growing items_ can move the elements,
// so earlier pointers from at() may no longer hold.
void YAMLNode::append(YAMLNode item) {
    assert(isSequence());
    items_.push_back(std::move(item));
}

const std::vector<YAMLEntry>& YAMLNode::entries() const {
    return entries_;
}
std::vector<YAMLEntry>& YAMLNode::entries() {
    return entries_;
}

const YAMLNode* YAMLNode::find(std::string_view key) const {
    if (!isMapping()) return nullptr;
    for (const auto& entry : entries_) {
        // Only the text is compared, so the keys a and "a" both match; keys that are collections
        // are passed over.
        if (entry.key.isScalar() && entry.key.text_ == key) return &entry.value;
    }
    return nullptr;
}

YAMLNode* YAMLNode::find(std::string_view key) {
    return const_cast<YAMLNode*>(std::as_const(*this).find(key));
}

YAMLNode& YAMLNode::set(std::string_view key, YAMLNode value) {
    assert(isMapping());
    if (YAMLNode* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    // The key is built with string(), so a key such as "true" is stored quoted and still reads as
    // a string.
    entries_.push_back({YAMLNode::string(std::string(key)), std::move(value)});
    return entries_.back().value;
}

void YAMLNode::insert(std::size_t position, YAMLNode key, YAMLNode value) {
    assert(isMapping());
    // A position past the end is clamped: 10 in a mapping of 3 pairs becomes 3. A repeated key
    // placed ahead of its twin becomes the one find() returns.
    const auto at =
        entries_.begin() + static_cast<std::ptrdiff_t>(std::min(position, entries_.size()));
    entries_.insert(at, YAMLEntry{std::move(key), std::move(value)});
}

std::size_t YAMLNode::remove(std::string_view key) {
    const auto before = entries_.size();
    std::erase_if(entries_, [key](const YAMLEntry& entry) {
        return entry.key.isScalar() && entry.key.text_ == key;
    });
    return before - entries_.size();
}

const YAMLNode* YAMLNode::duplicateKey() const {
    if (!isMapping()) return nullptr;
    // Scalar and collection keys can be tracked apart because a scalar never equals a collection.
    // The views point into the keys' own text, which does not change during the scan. For keys a,
    // b, a the third key node is returned.
    std::unordered_set<std::string_view> scalarKeys;
    std::vector<const YAMLNode*> collectionKeys;
    for (const auto& entry : entries_) {
        const YAMLNode& key = entry.key;
        if (key.isScalar()) {
            if (!scalarKeys.insert(key.text_).second) return &key;
            continue;
        }
        // Collections have no hash here, so each is compared with every earlier collection key.
        for (const YAMLNode* earlier : collectionKeys) {
            if (sameKey(*earlier, key)) return &key;
        }
        collectionKeys.push_back(&key);
    }
    return nullptr;
}

YAMLScalarType YAMLNode::scalarType(YAMLSchema schema) const {
    // The tag decides before the style does, so a quoted "5" tagged !!int is an integer.
    if (!tag_.empty()) return coreTagType(tag_).value_or(YAMLScalarType::custom);
    if (scalarStyle_ != YAMLScalarStyle::plain) return YAMLScalarType::string;
    return resolvePlainScalar(text_, schema);
}

bool YAMLNode::isNull(YAMLSchema schema) const {
    // The isScalar() test is needed: an untagged collection has empty text and would otherwise
    // resolve as null.
    return isScalar() && scalarType(schema) == YAMLScalarType::null;
}

std::optional<std::string_view> YAMLNode::asString() const {
    if (!isScalar()) return std::nullopt;
    // The view points into this node and lasts only until its text changes or the node goes away.
    return std::string_view(text_);
}

std::optional<bool> YAMLNode::asBool(YAMLSchema schema) const {
    if (!isScalar() || scalarType(schema) != YAMLScalarType::boolean) return std::nullopt;
    return boolWord(text_, schema);
}

std::optional<std::int64_t> YAMLNode::asInt64(YAMLSchema schema) const {
    if (!isScalar() || scalarType(schema) != YAMLScalarType::integer) return std::nullopt;
    const auto form = integerForm(text_, schema);
    // A tag can promise more than the text holds: "abc" tagged !!int has type integer but no
    // integer form, so there is no value.
    if (!form) return std::nullopt;
    return integerValue(*form);
}

std::optional<double> YAMLNode::asDouble(YAMLSchema schema) const {
    if (!isScalar()) return std::nullopt;
    switch (scalarType(schema)) {
        case YAMLScalarType::floating:
            return floatValue(text_, schema);
        // Integers go through asInt64, so under core "0x10" gives 16.0, and one outside the 64-bit
        // range gives nothing instead of an approximation.
        case YAMLScalarType::integer:
            if (const auto value = asInt64(schema)) return static_cast<double>(*value);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void YAMLNode::setSourceRange(const YAMLMark& start, const YAMLMark& end) {
    start_ = start;
    end_ = end;
    hasSourceRange_ = true;
}

void YAMLNode::clearSourceRange() {
    start_ = {};
    end_ = {};
    hasSourceRange_ = false;
}

bool YAMLNode::operator==(const YAMLNode& other) const {
    // Tags are compared as stored, so an untagged scalar differs from the same text tagged !!str.
    if (kind_ != other.kind_ || tag_ != other.tag_) return false;
    switch (kind_) {
        case YAMLNodeKind::scalar:
            return scalarStyle_ == other.scalarStyle_ && text_ == other.text_;
        case YAMLNodeKind::sequence:
            return items_ == other.items_;
        case YAMLNodeKind::mapping:
            // Pairs are compared position by position, so {a: 1, b: 2} and {b: 2, a: 1} are not
            // equal.
            return entries_ == other.entries_;
    }
    return false;
}

}  // namespace tavrin::yaml
