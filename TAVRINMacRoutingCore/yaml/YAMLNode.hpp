#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::yaml {

enum class YAMLNodeKind { scalar, sequence, mapping };

// The way a scalar was (or is to be) written. The emitter keeps it where it is still valid, so a
// quoted "true" stays a string across a rewrite.
enum class YAMLScalarStyle { plain, singleQuoted, doubleQuoted, literal, folded };

enum class YAMLCollectionStyle { block, flow };

// Which plain-scalar resolution the typed views apply. core is YAML 1.2's core schema; yaml11
// adds the 1.1 words (yes/no/on/off/y/n), binary and 0-prefixed octal integers and "_" digit
// separators (sexagesimal numbers are not read).
enum class YAMLSchema { core, yaml11 };

// What a scalar means once its tag or, for a plain untagged scalar, its text is resolved.
// custom is an explicit tag outside the core set (a local tag such as "!secret").
enum class YAMLScalarType { null, boolean, integer, floating, string, custom };

// The shorthand "!!" stands for this prefix; tags are kept in their full form.
inline constexpr std::string_view kYAMLCoreTagPrefix = "tag:yaml.org,2002:";

// A position in the source text: offset is in bytes from the start of the text, line and column
// are zero-based (column counts characters, as libyaml does).
struct YAMLMark {
    std::size_t offset = 0;
    std::size_t line = 0;
    std::size_t column = 0;
    bool operator==(const YAMLMark&) const = default;
};

struct YAMLEntry;

// One node of a YAML document: a scalar (text, style and tag), a sequence, or a mapping that keeps
// its keys in document order (duplicates included; see duplicateKey()). Nodes built in code have
// no source range. Copies are deep.
class YAMLNode {
public:
    // An empty plain scalar, which reads as null.
    YAMLNode();

    // Builders.
    static YAMLNode scalar(std::string text, YAMLScalarStyle style = YAMLScalarStyle::plain,
                           std::string tag = {});
    // A scalar that reads back as this string: plain when plain text would resolve to a string
    // under both schemas, double-quoted otherwise ("true", "123", "", "null", "1e3", ...).
    static YAMLNode string(std::string text);
    static YAMLNode integer(std::int64_t value);
    static YAMLNode boolean(bool value);
    static YAMLNode null();
    static YAMLNode sequence(YAMLCollectionStyle style = YAMLCollectionStyle::block);
    static YAMLNode mapping(YAMLCollectionStyle style = YAMLCollectionStyle::block);

    YAMLNodeKind kind() const { return kind_; }
    bool isScalar() const { return kind_ == YAMLNodeKind::scalar; }
    bool isSequence() const { return kind_ == YAMLNodeKind::sequence; }
    bool isMapping() const { return kind_ == YAMLNodeKind::mapping; }

    // The tag in full form ("tag:yaml.org,2002:str", "!local"), empty when none was written.
    const std::string& tag() const { return tag_; }
    // Sets the tag; "!!x" is expanded to the core prefix, empty removes it.
    void setTag(std::string tag);

    // Scalars.
    const std::string& text() const { return text_; }
    YAMLScalarStyle style() const { return scalarStyle_; }
    // Changes a scalar's text; its style and tag stay.
    void setText(std::string text);
    void setStyle(YAMLScalarStyle style) { scalarStyle_ = style; }

    // Collections.
    YAMLCollectionStyle collectionStyle() const { return collectionStyle_; }
    void setCollectionStyle(YAMLCollectionStyle style) { collectionStyle_ = style; }
    // Number of elements of a sequence or pairs of a mapping; 0 for a scalar.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // Sequence access. at() is nullptr when out of range or not a sequence; append() is for
    // sequences only.
    const std::vector<YAMLNode>& items() const { return items_; }
    std::vector<YAMLNode>& items() { return items_; }
    const YAMLNode* at(std::size_t index) const;
    YAMLNode* at(std::size_t index);
    void append(YAMLNode item);

    // Mapping access (the editing calls are for mappings only). find() gives the value of the first
    // pair whose key is a scalar with this text, nullptr when none (or not a mapping).
    const std::vector<YAMLEntry>& entries() const;
    std::vector<YAMLEntry>& entries();
    const YAMLNode* find(std::string_view key) const;
    YAMLNode* find(std::string_view key);
    // Replaces the value of the first pair with this key, keeping the key node and the position;
    // appends a pair with a string key when there is none. Returns the stored value.
    YAMLNode& set(std::string_view key, YAMLNode value);
    // Inserts a pair at position (clamped to the end); keys may repeat.
    void insert(std::size_t position, YAMLNode key, YAMLNode value);
    // Removes every pair with this key; returns how many were removed.
    std::size_t remove(std::string_view key);
    // The key node of the first pair whose key equals an earlier key of the same mapping (scalars
    // by text, collections by content), nullptr when the keys are distinct. Not recursive.
    const YAMLNode* duplicateKey() const;

    // Typed views. A scalar resolves by its tag when it has a core one, otherwise a plain untagged
    // scalar by its text; any quoted or block scalar without a tag is a string.
    YAMLScalarType scalarType(YAMLSchema schema = YAMLSchema::core) const;
    bool isNull(YAMLSchema schema = YAMLSchema::core) const;
    // The text of any scalar, whatever it resolves to; nothing for a collection.
    std::optional<std::string_view> asString() const;
    std::optional<bool> asBool(YAMLSchema schema = YAMLSchema::core) const;
    // Nothing when the scalar is no integer or its value leaves the 64-bit signed range.
    std::optional<std::int64_t> asInt64(YAMLSchema schema = YAMLSchema::core) const;
    std::optional<double> asDouble(YAMLSchema schema = YAMLSchema::core) const;

    // Where the node was in the source: from the first character of its text (or of its tag or
    // anchor) to just past its end. Nodes built in code have none.
    bool hasSourceRange() const { return hasSourceRange_; }
    const YAMLMark& start() const { return start_; }
    const YAMLMark& end() const { return end_; }
    void setSourceRange(const YAMLMark& start, const YAMLMark& end);
    void clearSourceRange();

    // Content equality: kind, text, scalar style, tag, and children in order. Source ranges and
    // collection styles are not compared.
    bool operator==(const YAMLNode& other) const;

private:
    YAMLNodeKind kind_ = YAMLNodeKind::scalar;
    YAMLScalarStyle scalarStyle_ = YAMLScalarStyle::plain;
    YAMLCollectionStyle collectionStyle_ = YAMLCollectionStyle::block;
    bool hasSourceRange_ = false;
    std::string text_;
    std::string tag_;
    std::vector<YAMLNode> items_;
    std::vector<YAMLEntry> entries_;
    YAMLMark start_;
    YAMLMark end_;
};

struct YAMLEntry {
    YAMLNode key;
    YAMLNode value;
    bool operator==(const YAMLEntry&) const = default;
};

// How a plain untagged text resolves under a schema (null, boolean, integer, floating or string).
YAMLScalarType resolvePlainScalar(std::string_view text, YAMLSchema schema);
// The value of a plain untagged scalar with this text, when it resolves to that type (an integer
// outside the 64-bit signed range has none).
std::optional<bool> plainScalarBool(std::string_view text, YAMLSchema schema);
std::optional<std::int64_t> plainScalarInt64(std::string_view text, YAMLSchema schema);

}  // namespace tavrin::yaml
