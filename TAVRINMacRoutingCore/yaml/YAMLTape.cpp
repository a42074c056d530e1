#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"

#include "TAVRINMacRoutingCore/yaml/YAMLBlockScanner.hpp"

#include <algorithm>
#include <limits>

namespace tavrin::yaml {

namespace detail {

// 48 bytes a node: marks keep offset and line, the column is counted when asked for.
struct TapeSlot {
    std::string_view text;
    std::uint32_t next = 0;  // the slot past this node's subtree
    std::uint32_t size = 0;  // items, or pairs
    std::uint32_t startOffset = 0;
    std::uint32_t startLine = 0;
    std::uint32_t endOffset = 0;
    std::uint32_t endLine = 0;
    YAMLNodeKind kind = YAMLNodeKind::scalar;
    YAMLScalarStyle style = YAMLScalarStyle::plain;
    YAMLCollectionStyle collection = YAMLCollectionStyle::block;
};

struct TapeData {
    std::string_view text;
    std::vector<TapeSlot> slots;
};

}  // namespace detail

namespace {

using detail::TapeSlot;
using Type = detail::YAMLEventType;

// The tree builder's bounds and its duplicate-key check; anything else it would refuse never
// reaches here, since the block scanner declines it.
class TapeBuilder final : public detail::YAMLEventSink {
public:
    TapeBuilder(const YAMLParseOptions& options, detail::TapeData& data)
        : options_(options), data_(data) {}

    // Columns are counted when a node's marks are asked for.
    bool wantsColumns() const override { return false; }

    bool onEvent(const detail::YAMLEvent& event) override {
        if (++events_ > options_.maxEvents) return false;
        if (!event.tag.empty() || !event.anchor.empty()) return false;
        switch (event.type) {
            case Type::scalar:
                return add(event, YAMLNodeKind::scalar) && attach(data_.slots.size() - 1);
            case Type::sequenceStart:
            case Type::mappingStart:
                if (open_.size() + 1 > options_.maxDepth) return false;
                if (!add(event, event.type == Type::mappingStart ? YAMLNodeKind::mapping
                                                                 : YAMLNodeKind::sequence))
                    return false;
                open_.push_back({static_cast<std::uint32_t>(data_.slots.size() - 1)});
                return true;
            case Type::sequenceEnd:
            case Type::mappingEnd:
                return close(event);
            case Type::alias:
                return false;
            default:
                return true;
        }
    }

private:
    struct Open {
        std::uint32_t index = 0;
        std::uint32_t children = 0;
        std::uint32_t lastEndOffset = 0;
        std::uint32_t lastEndLine = 0;
    };

    static std::uint32_t narrow(std::size_t value) { return static_cast<std::uint32_t>(value); }

    bool add(const detail::YAMLEvent& event, YAMLNodeKind kind) {
        auto& slots = data_.slots;
        if (slots.size() + 1 > options_.maxNodes ||
            slots.size() + 1 >= std::numeric_limits<std::uint32_t>::max())
            return false;
        TapeSlot& slot = slots.emplace_back();
        slot.kind = kind;
        slot.text = event.value;
        slot.style = event.style;
        slot.collection = event.flow ? YAMLCollectionStyle::flow : YAMLCollectionStyle::block;
        slot.next = narrow(slots.size());
        slot.startOffset = narrow(event.start.offset);
        slot.startLine = narrow(event.start.line);
        slot.endOffset = narrow(event.end.offset);
        slot.endLine = narrow(event.end.line);
        return true;
    }

    // A block collection ends where its last value does, as in the tree.
    bool attach(std::size_t child) {
        if (open_.empty()) return true;
        Open& parent = open_.back();
        ++parent.children;
        const bool isValue =
            data_.slots[parent.index].kind == YAMLNodeKind::sequence || parent.children % 2 == 0;
        if (isValue) {
            parent.lastEndOffset = data_.slots[child].endOffset;
            parent.lastEndLine = data_.slots[child].endLine;
        }
        return true;
    }

    bool close(const detail::YAMLEvent& event) {
        if (open_.empty()) return false;
        const Open frame = open_.back();
        open_.pop_back();
        TapeSlot& slot = data_.slots[frame.index];
        const bool mapping = slot.kind == YAMLNodeKind::mapping;
        slot.next = narrow(data_.slots.size());
        slot.size = mapping ? frame.children / 2 : frame.children;
        if (slot.collection == YAMLCollectionStyle::flow || frame.children == 0) {
            slot.endOffset = narrow(event.end.offset);
            slot.endLine = narrow(event.end.line);
        } else {
            slot.endOffset = frame.lastEndOffset;
            slot.endLine = frame.lastEndLine;
        }
        if (mapping && options_.refuseDuplicateKeys && hasDuplicateKey(frame.index)) return false;
        return attach(frame.index);
    }

    // Keys from this scanner are scalars; they compare by text, as in the tree.
    bool hasDuplicateKey(std::uint32_t mapping) {
        const auto& slots = data_.slots;
        keys_.clear();
        for (std::uint32_t i = mapping + 1; i < slots[mapping].next; i = slots[i + 1].next)
            keys_.push_back(slots[i].text);
        if (keys_.size() <= 24) {
            for (std::size_t i = 1; i < keys_.size(); ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (keys_[i] == keys_[j]) return true;
                }
            }
            return false;
        }
        std::sort(keys_.begin(), keys_.end());
        return std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end();
    }

    const YAMLParseOptions& options_;
    detail::TapeData& data_;
    std::vector<Open> open_;
    std::vector<std::string_view> keys_;
    std::size_t events_ = 0;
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

const detail::TapeSlot& YAMLTapeNode::slot() const {
    return data_->slots[index_];
}

std::uint32_t YAMLTapeNode::next() const {
    return slot().next;
}

YAMLNodeKind YAMLTapeNode::kind() const {
    return slot().kind;
}

std::string_view YAMLTapeNode::text() const {
    return slot().text;
}

YAMLScalarStyle YAMLTapeNode::style() const {
    return slot().style;
}

YAMLCollectionStyle YAMLTapeNode::collectionStyle() const {
    return slot().collection;
}

std::size_t YAMLTapeNode::size() const {
    return slot().size;
}

YAMLTapeNode::ItemRange YAMLTapeNode::items() const {
    if (!isSequence()) return {data_, index_, index_};
    return {data_, index_ + 1, next()};
}

YAMLTapeNode::EntryRange YAMLTapeNode::entries() const {
    if (!isMapping()) return {data_, index_, index_};
    return {data_, index_ + 1, next()};
}

YAMLTapeNode::ItemRange::iterator& YAMLTapeNode::ItemRange::iterator::operator++() {
    index_ = data_->slots[index_].next;
    return *this;
}

YAMLTapeEntry YAMLTapeNode::EntryRange::iterator::operator*() const {
    return {YAMLTapeNode(data_, index_), YAMLTapeNode(data_, data_->slots[index_].next)};
}

YAMLTapeNode::EntryRange::iterator& YAMLTapeNode::EntryRange::iterator::operator++() {
    index_ = data_->slots[data_->slots[index_].next].next;
    return *this;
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

bool YAMLTapeNode::isNull(YAMLSchema schema) const {
    return isScalar() && scalarType(schema) == YAMLScalarType::null;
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
    return markAt(data_->text, slot().endOffset, slot().endLine);
}

std::optional<YAMLTape> YAMLTape::read(std::string_view text, const YAMLParseOptions& options) {
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto data = std::make_unique<detail::TapeData>();
    data->text = text;
    // About one node in twelve bytes of a configuration.
    data->slots.reserve(text.size() / 12 + 16);
    TapeBuilder builder(options, *data);
    if (!detail::scanPlainBlockYAML(text, builder) || data->slots.empty()) return std::nullopt;
    return YAMLTape(std::move(data));
}

YAMLTape::YAMLTape(std::unique_ptr<detail::TapeData> data) : data_(std::move(data)) {}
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
