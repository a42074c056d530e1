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
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin::yaml {

namespace detail {

// 28 bytes a node, offsets into the text: marks keep offset and line, the column is counted
// when asked for. A scalar's text is its range (inside the quotes when quoted), and it ends on
// the line it starts on. Filled whole by the tape's builder, so made without values.
struct TapeSlot {
    std::uint32_t next;  // the slot past this node's subtree
    std::uint32_t size;  // items, or pairs
    std::uint32_t startOffset;
    std::uint32_t startLine;
    std::uint32_t endOffset;
    std::uint32_t endLine;  // collections only
    // YAMLNodeKind, YAMLScalarStyle, YAMLCollectionStyle in a byte each.
    std::uint8_t kind;
    std::uint8_t style;
    std::uint8_t collection;
};

// A scalar's text: its range, inside the quotes when quoted; empty for a collection.
inline std::string_view slotText(std::string_view text, const TapeSlot& slot) {
    if (slot.kind != static_cast<std::uint8_t>(YAMLNodeKind::scalar)) return {text.data(), 0};
    const std::uint32_t quote = slot.style != static_cast<std::uint8_t>(YAMLScalarStyle::plain);
    return {text.data() + slot.startOffset + quote, slot.endOffset - slot.startOffset - 2 * quote};
}

// Makes elements without values, so that slots are made ahead of the reading that fills them
// without being written twice.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() = default;
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

struct TapeData {
    std::string_view text;
    std::vector<TapeSlot, UnfilledAllocator<TapeSlot>> slots;
};

}  // namespace detail

struct YAMLTapeEntry;

// One node of a tape; valid as long as the tape and its text are. The read-only part of
// YAMLNode's interface, with the same meaning (the scanner's form has no tags, anchors or
// aliases: tag() is always empty).
class YAMLTapeNode {
public:
    YAMLNodeKind kind() const { return static_cast<YAMLNodeKind>(slot().kind); }
    bool isScalar() const { return kind() == YAMLNodeKind::scalar; }
    bool isSequence() const { return kind() == YAMLNodeKind::sequence; }
    bool isMapping() const { return kind() == YAMLNodeKind::mapping; }
    std::string_view tag() const { return {}; }

    std::string_view text() const { return detail::slotText(data_->text, slot()); }
    YAMLScalarStyle style() const { return static_cast<YAMLScalarStyle>(slot().style); }
    YAMLCollectionStyle collectionStyle() const {
        return static_cast<YAMLCollectionStyle>(slot().collection);
    }
    std::size_t size() const { return slot().size; }
    bool empty() const { return size() == 0; }

    template <bool Pairs>
    class Children;
    using ItemRange = Children<false>;
    using EntryRange = Children<true>;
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
    const detail::TapeSlot& slot() const { return data_->slots[index_]; }
    // The node that follows this one's subtree.
    std::uint32_t next() const { return slot().next; }

    const detail::TapeData* data_;
    std::uint32_t index_;
};

struct YAMLTapeEntry {
    YAMLTapeNode key;
    YAMLTapeNode value;
};

// Children in order: a sequence's items, or a mapping's pairs.
template <bool Pairs>
class YAMLTapeNode::Children {
public:
    using Value = std::conditional_t<Pairs, YAMLTapeEntry, YAMLTapeNode>;
    class iterator {
    public:
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        Value operator*() const {
            if constexpr (Pairs) {
                return {YAMLTapeNode(data_, index_),
                        YAMLTapeNode(data_, data_->slots[index_].next)};
            } else {
                return YAMLTapeNode(data_, index_);
            }
        }
        iterator& operator++() {
            index_ = data_->slots[index_].next;
            if constexpr (Pairs) index_ = data_->slots[index_].next;
            return *this;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        friend class Children;
        iterator(const detail::TapeData* data, std::uint32_t index) : data_(data), index_(index) {}
        const detail::TapeData* data_;
        std::uint32_t index_;
    };
    iterator begin() const { return {data_, first_}; }
    iterator end() const { return {data_, last_}; }

private:
    friend class YAMLTapeNode;
    Children(const detail::TapeData* data, std::uint32_t first, std::uint32_t last)
        : data_(data), first_(first), last_(last) {}
    const detail::TapeData* data_;
    std::uint32_t first_;
    std::uint32_t last_;
};

class YAMLTape {
public:
    // None when the text is outside the plain block form, or when the options' bounds or
    // duplicate-key refusal would refuse it. topLevelKeys leaves other top-level values
    // without their children, as in the tree. The text must outlive the tape.
    static std::optional<YAMLTape> read(std::string_view text,
                                        const YAMLParseOptions& options = {});
    // The same, in the memory of a tape no longer needed (its text may be gone), so that a
    // reader of one text after another writes into pages it already has. `previous` is left
    // empty (as moved from); its memory goes with the answer, or is freed when declined.
    static std::optional<YAMLTape> read(std::string_view text, const YAMLParseOptions& options,
                                        YAMLTape&& previous);

    // An empty tape: no reading's answer (it has no root), only a room that a reader keeps and
    // reads the next text into, as it keeps the tape of its last reading.
    YAMLTape() noexcept;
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
