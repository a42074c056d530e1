#pragma once
// A flat reading of a text in the plain block form that configurations are written in (block
// mappings and sequences, one-line plain and quoted scalars, one-line flow sequences, comment
// lines): its nodes in one array that points into the text, walked through light views. Large
// configurations read once need no tree of nodes.
//
// The tape reads only what the block scanner takes. A text outside that form, or one that a
// bound or the duplicate-key check would refuse, is not read: the caller reads it with
// parseYAML, which gives the same nodes, every other form, and the refusals with their errors.
#include "TAVRINMacRoutingCore/yaml/YAMLNode.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::yaml {

namespace detail {
struct TapeSlot;
struct TapeData;
}  // namespace detail

struct YAMLTapeEntry;

// One node of a tape; valid as long as the tape and its text are. The read-only part of
// YAMLNode's interface, with the same meaning (the scanner's form has no tags, anchors or
// aliases: tag() is always empty).
class YAMLTapeNode {
public:
    YAMLNodeKind kind() const;
    bool isScalar() const { return kind() == YAMLNodeKind::scalar; }
    bool isSequence() const { return kind() == YAMLNodeKind::sequence; }
    bool isMapping() const { return kind() == YAMLNodeKind::mapping; }
    std::string_view tag() const { return {}; }

    std::string_view text() const;
    YAMLScalarStyle style() const;
    YAMLCollectionStyle collectionStyle() const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    class ItemRange;
    class EntryRange;
    ItemRange items() const;
    EntryRange entries() const;
    std::optional<YAMLTapeNode> at(std::size_t index) const;
    std::optional<YAMLTapeNode> find(std::string_view key) const;

    YAMLScalarType scalarType(YAMLSchema schema = YAMLSchema::core) const;
    bool isNull(YAMLSchema schema = YAMLSchema::core) const;
    std::optional<std::string_view> asString() const;
    std::optional<bool> asBool(YAMLSchema schema = YAMLSchema::core) const;
    std::optional<std::int64_t> asInt64(YAMLSchema schema = YAMLSchema::core) const;

    bool hasSourceRange() const { return true; }
    YAMLMark start() const;
    YAMLMark end() const;

private:
    friend class YAMLTape;
    YAMLTapeNode(const detail::TapeData* data, std::uint32_t index) : data_(data), index_(index) {}
    const detail::TapeSlot& slot() const;
    // The node that follows this one's subtree.
    std::uint32_t next() const;

    const detail::TapeData* data_;
    std::uint32_t index_;
};

struct YAMLTapeEntry {
    YAMLTapeNode key;
    YAMLTapeNode value;
};

// Children in order: a sequence's items, or a mapping's pairs.
class YAMLTapeNode::ItemRange {
public:
    class iterator {
    public:
        using value_type = YAMLTapeNode;
        using difference_type = std::ptrdiff_t;
        YAMLTapeNode operator*() const { return {data_, index_}; }
        iterator& operator++();
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        friend class ItemRange;
        iterator(const detail::TapeData* data, std::uint32_t index) : data_(data), index_(index) {}
        const detail::TapeData* data_;
        std::uint32_t index_;
    };
    iterator begin() const { return {data_, first_}; }
    iterator end() const { return {data_, last_}; }

private:
    friend class YAMLTapeNode;
    ItemRange(const detail::TapeData* data, std::uint32_t first, std::uint32_t last)
        : data_(data), first_(first), last_(last) {}
    const detail::TapeData* data_;
    std::uint32_t first_;
    std::uint32_t last_;
};

class YAMLTapeNode::EntryRange {
public:
    class iterator {
    public:
        using value_type = YAMLTapeEntry;
        using difference_type = std::ptrdiff_t;
        YAMLTapeEntry operator*() const;
        iterator& operator++();
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        friend class EntryRange;
        iterator(const detail::TapeData* data, std::uint32_t index) : data_(data), index_(index) {}
        const detail::TapeData* data_;
        std::uint32_t index_;
    };
    iterator begin() const { return {data_, first_}; }
    iterator end() const { return {data_, last_}; }

private:
    friend class YAMLTapeNode;
    EntryRange(const detail::TapeData* data, std::uint32_t first, std::uint32_t last)
        : data_(data), first_(first), last_(last) {}
    const detail::TapeData* data_;
    std::uint32_t first_;
    std::uint32_t last_;
};

class YAMLTape {
public:
    // None when the text is outside the plain block form, or when the options' bounds or
    // duplicate-key refusal would refuse it (topLevelKeys is not used: a tape keeps every
    // value). The text must outlive the tape.
    static std::optional<YAMLTape> read(std::string_view text,
                                        const YAMLParseOptions& options = {});

    YAMLTape(YAMLTape&&) noexcept;
    YAMLTape& operator=(YAMLTape&&) noexcept;
    ~YAMLTape();

    YAMLTapeNode root() const;
    // Nodes on the tape, keys included.
    std::size_t nodeCount() const;

private:
    explicit YAMLTape(std::unique_ptr<detail::TapeData> data);
    std::unique_ptr<detail::TapeData> data_;
};

}  // namespace tavrin::yaml
