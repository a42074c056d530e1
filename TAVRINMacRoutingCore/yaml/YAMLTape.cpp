#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"

#include "TAVRINMacRoutingCore/yaml/YAMLBlockScannerCore.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <type_traits>
#include <unordered_set>

namespace tavrin::yaml {

namespace {

using detail::TapeSlot;
static_assert(sizeof(TapeSlot) == 28);
static_assert(std::is_trivially_default_constructible_v<TapeSlot>);

// The tree builder's bounds, its duplicate-key check and its leaving out of other top-level
// keys' values; anything else it would refuse never reaches here, since the block scanner
// declines it.
class TapeBuilder {
public:
    TapeBuilder(const YAMLParseOptions& options, detail::TapeData& data)
        : options_(options),
          refuseDuplicates_(options.refuseDuplicateKeys),
          data_(data),
          made_(narrow(data.slots.size())),
          eventsLeft_(options.maxEvents),
          nodesLeft_(options.maxNodes),
          wanted_(options.topLevelKeys.begin(), options.topLevelKeys.end()) {}

    std::uint32_t used() const { return used_; }

    // Columns are counted when a node's marks are asked for.
    static constexpr bool wantsColumns() { return false; }

    // The scanner's nodes, taken directly (see BlockScanner::kDirect); each is one event.
    bool takeMark() { return eventsLeft_-- != 0; }

    [[gnu::always_inline]] bool takeScalar(std::size_t from, std::size_t to, std::size_t line,
                                           YAMLScalarStyle style) {
        if (eventsLeft_-- == 0) return false;
        return scalar(from, to, line, style);
    }

    [[gnu::noinline]] bool takeOpen(bool mapping, bool flow, std::size_t at, std::size_t line) {
        if (eventsLeft_-- == 0) return false;
        if (nodesLeft_-- == 0) return false;
        if (open_.size() + 1 > options_.maxDepth) return false;
        Open frame;
        frame.mapping = mapping;
        frame.flow = flow;
        if (insideSkipped()) {
            frame.skipped = true;
            frame.index = kNoSlot;
        } else {
            frame.skipped = skipsNext();
            if (!addCollection(mapping, flow, at, line)) return false;
            frame.index = used_ - 1;
        }
        open_.push_back(frame);
        return true;
    }

    [[gnu::noinline]] bool takeClose(std::size_t at, std::size_t line) {
        if (eventsLeft_-- == 0) return false;
        return close(at, line);
    }

private:
    static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

    struct Open {
        std::uint32_t index = 0;  // kNoSlot inside a value left out
        std::uint32_t children = 0;
        std::uint32_t lastChild = 0;  // the last child's slot, when kept
        // Where the last value ends, counted in values left out only (kept ones are in their
        // slots).
        std::uint32_t lastEndOffset = 0;
        std::uint32_t lastEndLine = 0;
        // Two bits of 64 for each plain key, from its size and end bytes: a key whose bits are
        // both taken may repeat one before it (a repeat has the same bits, so none is missed),
        // and only then are the keys compared; a key of another style always is.
        std::uint64_t keyBits = 0;
        bool maybeDuplicate = false;
        bool mapping = false;
        bool flow = false;
        bool skipped = false;  // children counted, not kept
    };

    [[gnu::always_inline]] bool scalar(std::size_t from, std::size_t to, std::size_t line,
                                       YAMLScalarStyle style) {
        if (nodesLeft_-- == 0) return false;
        // The scanner opens a collection before any scalar; a root scalar is rare.
        if (open_.empty()) [[unlikely]]
            return addScalar(from, to, line, style);
        Open& parent = open_.back();
        ++parent.children;
        if (parent.skipped) [[unlikely]] {
            countEnd(parent, to, line);
            return true;
        }
        parent.lastChild = used_;
        if (refuseDuplicates_ && parent.mapping && (parent.children & 1) != 0)
            noteKey(parent, from, to, style);
        return addScalar(from, to, line, style);
    }

    [[gnu::always_inline]] void noteKey(Open& parent, std::size_t from, std::size_t to,
                                        YAMLScalarStyle style) const {
        if (style != YAMLScalarStyle::plain || to == from) {
            parent.maybeDuplicate = true;
            return;
        }
        const auto* text = reinterpret_cast<const unsigned char*>(data_.text.data());
        const std::uint64_t hash =
            (std::uint64_t{text[from]} | std::uint64_t{text[to - 1]} << 8 | (to - from) << 16) *
            0x9E3779B97F4A7C15u;
        const std::uint64_t bits = std::uint64_t{1} << (hash >> 58) | std::uint64_t{1}
                                                                          << ((hash >> 52) & 63);
        parent.maybeDuplicate |= (parent.keyBits & bits) == bits;
        parent.keyBits |= bits;
    }

    static std::uint32_t narrow(std::size_t value) { return static_cast<std::uint32_t>(value); }

    std::string_view textOf(const TapeSlot& slot) const {
        return detail::slotText(data_.text, slot);
    }

    bool insideSkipped() const { return !open_.empty() && open_.back().skipped; }

    // The value of a top-level key that was not asked for, as in the tree.
    bool skipsNext() const {
        if (wanted_.empty() || open_.size() != 1) return false;
        const Open& root = open_.front();
        if (!root.mapping || root.children % 2 == 0) return false;
        return !wanted_.count(textOf(data_.slots[root.lastChild]));
    }

    // The next slot, its place and subtree filled; none when no more can be made.
    [[gnu::always_inline]] TapeSlot* addSlot(std::size_t from, std::size_t to, std::size_t line) {
        if (used_ == made_ && !grow()) return nullptr;
        TapeSlot& slot = data_.slots[used_++];
        slot.next = used_;
        slot.size = 0;
        slot.startOffset = narrow(from);
        slot.startLine = narrow(line);
        slot.endOffset = narrow(to);
        return &slot;
    }

    // A scalar's text is the range of its marks (inside the quotes when quoted): the
    // scanner's scalars are one-line, and quoted ones hold no escapes.
    [[gnu::always_inline]] bool addScalar(std::size_t from, std::size_t to, std::size_t line,
                                          YAMLScalarStyle style) {
        TapeSlot* slot = addSlot(from, to, line);
        if (slot == nullptr) return false;
        slot->kind = static_cast<std::uint8_t>(YAMLNodeKind::scalar);
        slot->style = static_cast<std::uint8_t>(style);
        slot->collection = static_cast<std::uint8_t>(YAMLCollectionStyle::block);
        return true;
    }

    bool addCollection(bool mapping, bool flow, std::size_t at, std::size_t line) {
        TapeSlot* slot = addSlot(at, at, line);
        if (slot == nullptr) return false;
        slot->endLine = narrow(line);
        slot->kind =
            static_cast<std::uint8_t>(mapping ? YAMLNodeKind::mapping : YAMLNodeKind::sequence);
        slot->style = static_cast<std::uint8_t>(YAMLScalarStyle::plain);
        slot->collection = static_cast<std::uint8_t>(flow ? YAMLCollectionStyle::flow
                                                          : YAMLCollectionStyle::block);
        return true;
    }

    // Slots are made ahead (see read) and filled in place; an index must stay below kNoSlot.
    [[gnu::noinline]] bool grow() {
        if (made_ >= kNoSlot - 1) return false;
        const std::size_t more = std::min<std::size_t>(std::size_t{made_} * 2 + 16, kNoSlot - 1);
        data_.slots.resize(more);
        made_ = narrow(more);
        return true;
    }

    // A value left out: where it ends is counted, as the tree keeps it.
    static void countEnd(Open& parent, std::size_t endOffset, std::size_t endLine) {
        if (!parent.mapping || parent.children % 2 == 0) {
            parent.lastEndOffset = narrow(endOffset);
            parent.lastEndLine = narrow(endLine);
        }
    }

    // A block collection ends where its last value does, as in the tree.
    void attach(std::uint32_t child) {
        if (open_.empty()) return;
        Open& parent = open_.back();
        ++parent.children;
        if (parent.skipped) {
            const TapeSlot& slot = data_.slots[child];
            countEnd(parent, slot.endOffset, slot.endLine);
        } else {
            parent.lastChild = child;
        }
    }

    void attachLeftOut(std::uint32_t endOffset, std::uint32_t endLine) {
        Open& parent = open_.back();
        ++parent.children;
        countEnd(parent, endOffset, endLine);
    }

    bool close(std::size_t at, std::size_t line) {
        if (open_.empty()) return false;
        const Open frame = open_.back();
        open_.pop_back();
        std::uint32_t endOffset = narrow(at);
        std::uint32_t endLine = narrow(line);
        if (!frame.flow && frame.children != 0) {
            if (frame.skipped) {
                endOffset = frame.lastEndOffset;
                endLine = frame.lastEndLine;
            } else {
                const TapeSlot& last = data_.slots[frame.lastChild];
                endOffset = last.endOffset;
                endLine = last.kind == static_cast<std::uint8_t>(YAMLNodeKind::scalar)
                              ? last.startLine
                              : last.endLine;
            }
        }
        // Inside a value left out: the parent is left out too.
        if (frame.index == kNoSlot) {
            attachLeftOut(endOffset, endLine);
            return true;
        }
        TapeSlot& slot = data_.slots[frame.index];
        slot.next = used_;
        slot.size = frame.skipped ? 0 : frame.mapping ? frame.children / 2 : frame.children;
        slot.endOffset = endOffset;
        slot.endLine = endLine;
        if (frame.mapping && !frame.skipped && refuseDuplicates_ && frame.maybeDuplicate &&
            hasDuplicateKey(frame.index))
            return false;
        attach(frame.index);
        return true;
    }

    // Keys from this scanner are scalars; they compare by text, as in the tree.
    bool hasDuplicateKey(std::uint32_t mapping) {
        const auto& slots = data_.slots;
        const std::uint32_t end = slots[mapping].next;
        if (slots[mapping].size <= 24) {
            for (std::uint32_t i = mapping + 1; i < end; i = slots[i + 1].next) {
                const std::string_view key = textOf(slots[i]);
                for (std::uint32_t j = mapping + 1; j < i; j = slots[j + 1].next) {
                    if (textOf(slots[j]) == key) return true;
                }
            }
            return false;
        }
        keys_.clear();
        for (std::uint32_t i = mapping + 1; i < end; i = slots[i + 1].next)
            keys_.push_back(textOf(slots[i]));
        std::sort(keys_.begin(), keys_.end());
        return std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end();
    }

    const YAMLParseOptions& options_;
    bool refuseDuplicates_;
    detail::TapeData& data_;
    std::uint32_t used_ = 0;  // slots filled
    std::uint32_t made_;      // slots made
    // The bounds, counted down.
    std::size_t eventsLeft_;
    std::size_t nodesLeft_;
    std::unordered_set<std::string_view> wanted_;
    std::vector<Open> open_;
    std::vector<std::string_view> keys_;
};

YAMLMark markAt(std::string_view text, std::uint32_t offset, std::uint32_t line) {
    const std::size_t newline = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
    const std::size_t lineStart = newline == std::string_view::npos ? 0 : newline + 1;
    std::size_t column = 0;
    for (std::size_t i = lineStart; i < offset; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    }
    return {offset, line, column};
}

}  // namespace

YAMLTapeNode::ItemRange YAMLTapeNode::items() const {
    if (!isSequence()) return {data_, index_, index_};
    return {data_, index_ + 1, next()};
}

YAMLTapeNode::EntryRange YAMLTapeNode::entries() const {
    if (!isMapping()) return {data_, index_, index_};
    return {data_, index_ + 1, next()};
}

std::optional<YAMLTapeNode> YAMLTapeNode::at(std::size_t index) const {
    if (!isSequence() || index >= size()) return std::nullopt;
    auto item = items().begin();
    for (std::size_t i = 0; i < index; ++i) ++item;
    return *item;
}

std::optional<YAMLTapeNode> YAMLTapeNode::find(std::string_view key) const {
    for (const auto entry : entries()) {
        if (entry.key.isScalar() && entry.key.text() == key) return entry.value;
    }
    return std::nullopt;
}

YAMLScalarType YAMLTapeNode::scalarType(YAMLSchema schema) const {
    if (style() != YAMLScalarStyle::plain) return YAMLScalarType::string;
    return resolvePlainScalar(text(), schema);
}

bool YAMLTapeNode::isNull(YAMLSchema) const {
    // Both schemas' null words; asked of every value, so without resolving the rest.
    if (!isScalar() || style() != YAMLScalarStyle::plain) return false;
    const std::string_view t = text();
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<std::string_view> YAMLTapeNode::asString() const {
    if (!isScalar()) return std::nullopt;
    return text();
}

std::optional<bool> YAMLTapeNode::asBool(YAMLSchema schema) const {
    if (!isScalar() || style() != YAMLScalarStyle::plain) return std::nullopt;
    return plainScalarBool(text(), schema);
}

std::optional<std::int64_t> YAMLTapeNode::asInt64(YAMLSchema schema) const {
    if (!isScalar() || style() != YAMLScalarStyle::plain) return std::nullopt;
    return plainScalarInt64(text(), schema);
}

YAMLMark YAMLTapeNode::start() const {
    return markAt(data_->text, slot().startOffset, slot().startLine);
}

YAMLMark YAMLTapeNode::end() const {
    return markAt(data_->text, slot().endOffset, isScalar() ? slot().startLine : slot().endLine);
}

std::optional<YAMLTape> YAMLTape::read(std::string_view text, const YAMLParseOptions& options) {
    return read(text, options, YAMLTape());
}

std::optional<YAMLTape> YAMLTape::read(std::string_view text, const YAMLParseOptions& options,
                                       YAMLTape&& previous) {
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    std::unique_ptr<detail::TapeData> data = std::move(previous.data_);
    if (!data) data = std::make_unique<detail::TapeData>();
    data->text = text;
    // About one node in twelve bytes of a configuration; a previous tape's slots are only
    // overwritten, never cleared.
    data->slots.resize(std::max(data->slots.capacity(), text.size() / 12 + 16));
    TapeBuilder builder(options, *data);
    if (!detail::scanPlainBlock(text, builder) || builder.used() == 0) return std::nullopt;
    data->slots.resize(builder.used());
    return YAMLTape(std::move(data));
}

YAMLTape::YAMLTape(std::unique_ptr<detail::TapeData> data) : data_(std::move(data)) {}
YAMLTape::YAMLTape() noexcept = default;
YAMLTape::YAMLTape(YAMLTape&&) noexcept = default;
YAMLTape& YAMLTape::operator=(YAMLTape&&) noexcept = default;
YAMLTape::~YAMLTape() = default;

YAMLTapeNode YAMLTape::root() const {
    return {data_.get(), 0};
}

std::size_t YAMLTape::nodeCount() const {
    return data_->slots.size();
}

}  // namespace tavrin::yaml
