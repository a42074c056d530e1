/*
 * Turns YAML text into a YAMLDocument tree by feeding a stream of events to one tree builder. The
 * events come first from the block scanner and, if that attempt yields no document, from libyaml
 * with a fresh builder. The builder keeps a stack of open collections, gathers their children in
 * buffers indexed by depth, and moves them into the node when its end event arrives. It also
 * applies the bounds and the alias and duplicate-key policies, so a false result from it ends the
 * parse. Error positions and source ranges are byte offsets, which means libyaml's character marks
 * are converted on the way in.
 */
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include "TAVRINMacRoutingCore/yaml/YAMLBlockScanner.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLError.hpp"

#include <yaml.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavrin::yaml {
namespace {

// libyaml counts characters in its marks; the tree reports byte offsets. The marks arrive almost
// in order, so a cursor that walks from the last position is cheap.
class OffsetMapper {
public:
    // The text is only viewed, so it must outlive the mapper. One pass decides whether all of it
    // is ASCII, in which case character and byte indexes agree and no walking is needed.
    explicit OffsetMapper(std::string_view text)
        : text_(text), ascii_(std::all_of(text.begin(), text.end(), [](char c) {
              return static_cast<unsigned char>(c) < 0x80;
          })) {}

    // Moves the cursor forwards or backwards by whole UTF-8 characters to the wanted index. In "é:
    // x" index 3 is byte 4, because "é" takes two bytes; going back to index 1 steps over the
    // space and the colon to byte 2. An index past the end gives the text's size.
    std::size_t byteOffset(std::size_t characterIndex) {
        if (ascii_) return std::min(characterIndex, text_.size());
        while (character_ < characterIndex && byte_ < text_.size()) {
            byte_ += sequenceLength(static_cast<unsigned char>(text_[byte_]));
            ++character_;
        }
        while (character_ > characterIndex && byte_ > 0) {
            // Stepping back one character means skipping continuation bytes (10xxxxxx) until a
            // lead byte is reached.
            --byte_;
            while (byte_ > 0 && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) --byte_;
            --character_;
        }
        // A multi-byte sequence cut off at the end of the text would carry the cursor past it, so
        // it is brought back before the next call reads from there.
        byte_ = std::min(byte_, text_.size());
        return byte_;
    }

    YAMLMark mark(const yaml_mark_t& m) { return {byteOffset(m.index), m.line, m.column}; }

    // Line and column of a byte offset, for errors that libyaml reports by offset.
    YAMLMark markAtByte(std::size_t offset) const {
        YAMLMark result;
        result.offset = std::min(offset, text_.size());
        for (std::size_t i = 0; i < result.offset;) {
            const auto lead = static_cast<unsigned char>(text_[i]);
            if (lead == '\n') {
                ++result.line;
                result.column = 0;
            } else {
                ++result.column;
            }
            i += sequenceLength(lead);
        }
        return result;
    }

private:
    // Length of a sequence judged from its first byte alone. A stray continuation byte counts as
    // 1, so the loops that add this length always advance, even over malformed text.
    static std::size_t sequenceLength(unsigned char lead) {
        if (lead < 0x80) return 1;
        if (lead >= 0xF0) return 4;
        if (lead >= 0xE0) return 3;
        if (lead >= 0xC0) return 2;
        return 1;
    }

    std::string_view text_;
    bool ascii_;
    std::size_t character_ = 0;
    std::size_t byte_ = 0;
};

// Lines and columns are zero-based in marks and one-based in the description and the info object;
// the offset stays zero-based. Problem and context are added only when they are not empty.
Error makeError(YAMLErrorCode code, std::string message, const YAMLMark& at,
                std::string_view problem = {}, std::string_view context = {}) {
    boost::json::object info;
    info["line"] = static_cast<std::int64_t>(at.line + 1);
    info["column"] = static_cast<std::int64_t>(at.column + 1);
    info["offset"] = static_cast<std::int64_t>(at.offset);
    if (!problem.empty()) info["problem"] = problem;
    if (!context.empty()) info["context"] = context;
    std::string description = "YAML error at line " + std::to_string(at.line + 1) + ", column " +
                              std::to_string(at.column + 1) + ": " + message;
    return Error(std::string(kYAMLErrorDomain), static_cast<std::int64_t>(code),
                 std::move(description), std::move(info));
}

// Owns a libyaml parser for one scope. It cannot be copied, because two owners would delete the
// same buffers, and the parser is deleted only if its initialization succeeded.
struct ParserHandle {
    yaml_parser_t parser;
    bool ready = false;
    ParserHandle() { ready = yaml_parser_initialize(&parser) != 0; }
    ~ParserHandle() {
        if (ready) yaml_parser_delete(&parser);
    }
    ParserHandle(const ParserHandle&) = delete;
    ParserHandle& operator=(const ParserHandle&) = delete;
};

// Owns the contents of one libyaml event at a time. The flag must be set only after a successful
// parse call; release() clears it, so releasing twice, or before the first event, does nothing.
struct EventHandle {
    yaml_event_t event{};
    bool filled = false;
    ~EventHandle() { release(); }
    void release() {
        if (filled) yaml_event_delete(&event);
        filled = false;
    }
};

// libyaml leaves absent strings null. They become empty here and in cView(), and the builder reads
// an empty anchor as no anchor.
std::string cString(const yaml_char_t* text) {
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

YAMLScalarStyle scalarStyle(yaml_scalar_style_t style) {
    switch (style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            return YAMLScalarStyle::singleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            return YAMLScalarStyle::doubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE:
            return YAMLScalarStyle::literal;
        case YAML_FOLDED_SCALAR_STYLE:
            return YAMLScalarStyle::folded;
        default:
            return YAMLScalarStyle::plain;
    }
}

// A finished subtree with the figures the bounds need.
struct Built {
    // For {a: [1, 2]} the sequence has 3 nodes and height 1, and the mapping has 1 + 1 + 3 = 5
    // nodes and height 2. attach() adds these up as children arrive, so an alias can be weighed
    // without walking its subtree.
    YAMLNode node;
    std::size_t nodes = 1;   // nodes in the subtree
    std::size_t height = 0;  // nesting of collections in it (a scalar is 0)
};

// A finished anchored subtree with its figures, kept apart from the tree so that later aliases can
// copy it after the original has been moved into its parent.
struct Anchored {
    std::shared_ptr<const YAMLNode> node;
    std::size_t nodes = 1;
    std::size_t height = 0;
};

// One open collection. Its children are not in the node yet: they wait in items_ or entries_ until
// collectionEnd().
struct Frame {
    Built built;
    // A kept mapping receives keys and values as alternating nodes; the key waits here until its
    // value completes the entry.
    std::optional<YAMLNode> pendingKey;
    std::string anchor;
    // End of the last sequence item or mapping value, valid only when hasChild is set. A key alone
    // does not change it.
    YAMLMark lastChildEnd;
    bool hasChild = false;
    // Left out (see YAMLParseOptions::topLevelKeys): children are counted, not kept.
    bool skipped = false;
    bool expectingValue = false;  // a skipped mapping between a key and its value
};

// Builds the tree from events, whichever scanner makes them; every bound is checked here, so
// both scanners refuse the same texts the same way.
class TreeBuilder final : public detail::YAMLEventSink {
public:
    // The options are held by reference and must outlive the builder, while the wanted keys are
    // copied into a set for lookup. An empty set means that nothing is left out.
    explicit TreeBuilder(const YAMLParseOptions& options)
        : options_(options), wanted_(options.topLevelKeys.begin(), options.topLevelKeys.end()) {}

    // For a scanner that hands over events already made, counting and taking are one step. The
    // libyaml loop calls the two separately, so that it can count before it parses.
    bool onEvent(const detail::YAMLEvent& event) override {
        return countEvent() && takeEvent(event);
    }

    // The event bound counts an event before it is parsed.
    bool countEvent() {
        // The stream and document events count too: a lone scalar makes stream start, document
        // start, scalar, document end and stream end, so with the single-document policy a bound
        // of 5 accepts it and 4 does not. The event refused has no mark yet, so the error points
        // at the last one taken.
        if (++events_ > options_.maxEvents) {
            return fail(makeError(
                YAMLErrorCode::tooManyEvents,
                "more than " + std::to_string(options_.maxEvents) + " parser events", lastMark_));
        }
        return true;
    }

    bool takeEvent(const detail::YAMLEvent& event) {
        lastMark_ = event.start;
        return dispatch(event);
    }

    bool finished() const { return finished_; }
    // Meaningful only after a call on the builder has returned false. The error is moved out, so
    // it can be taken once.
    Error takeError() { return std::move(error_); }
    const YAMLMark& lastMark() const { return lastMark_; }

    // Moves the tree out, so it is the last call on a builder. A stream without any document
    // yields a default node as its root.
    YAMLDocument takeDocument() {
        if (!document_.hasDocument) document_.root = YAMLNode();
        return std::move(document_);
    }

private:
    using Type = detail::YAMLEventType;

    bool fail(Error error) {
        error_ = std::move(error);
        return false;
    }

    bool dispatch(const detail::YAMLEvent& event) {
        switch (event.type) {
            case Type::streamStart:
                document_.hasDocument = false;
                return true;
            case Type::streamEnd:
                finished_ = true;
                return true;
            case Type::documentStart:
                return documentStart(event);
            case Type::documentEnd:
                document_.info.explicitEnd = event.explicitEnd;
                // Under firstOnly the end of the first document counts as the end of the work, and
                // the libyaml loop stops before it parses anything after it.
                if (options_.documents == YAMLDocumentPolicy::firstOnly) finished_ = true;
                return true;
            case Type::alias:
                return alias(event);
            case Type::scalar:
                return scalar(event);
            case Type::sequenceStart:
            case Type::mappingStart:
                return collectionStart(event);
            case Type::sequenceEnd:
            case Type::mappingEnd:
                return collectionEnd(event.end);
        }
        return true;
    }

    bool documentStart(const detail::YAMLEvent& event) {
        // hasDocument stays set after the first document ends, so the start of a second one is
        // refused before any of its content is built.
        if (document_.hasDocument) {
            return fail(makeError(YAMLErrorCode::multipleDocuments,
                                  "a second document where one was expected", event.start));
        }
        document_.hasDocument = true;
        if (event.info) document_.info = *event.info;
        return true;
    }

    bool refuseAnchor(std::string_view anchor, const YAMLMark& at) {
        if (!anchor.empty() && options_.aliases == YAMLAliasPolicy::refuse) {
            return fail(
                makeError(YAMLErrorCode::anchorsRefused, "anchors are not accepted here", at));
        }
        return true;
    }

    bool countNodes(std::size_t count, const YAMLMark& at) {
        // Compares with what is left of the bound instead of adding first, so a large count cannot
        // overflow. With a bound of 10 and 8 nodes counted, 2 more are accepted and 3 are refused.
        if (count > options_.maxNodes - std::min(nodes_, options_.maxNodes)) {
            return fail(makeError(
                YAMLErrorCode::tooManyNodes,
                "the document has more than " + std::to_string(options_.maxNodes) + " nodes", at));
        }
        nodes_ += count;
        return true;
    }

    bool insideSkipped() const { return !stack_.empty() && stack_.back().skipped; }

    // The policy and the bound are checked before the text is copied. The source range is set even
    // for a left-out scalar, because attach() takes the parent's end from it.
    bool scalar(const detail::YAMLEvent& event) {
        if (!refuseAnchor(event.anchor, event.start)) return false;
        if (!countNodes(1, event.start)) return false;
        Built built;
        // A left-out scalar keeps only its place, unless an alias may copy it.
        if (!insideSkipped() || !event.anchor.empty()) {
            built.node =
                YAMLNode::scalar(std::string(event.value), event.style, std::string(event.tag));
        }
        built.node.setSourceRange(event.start, event.end);
        // The anchor must be recorded before attach(), which moves the subtree away.
        if (!event.anchor.empty()) remember(std::string(event.anchor), built);
        return attach(std::move(built));
    }

    bool alias(const detail::YAMLEvent& event) {
        const YAMLMark& start = event.start;
        if (options_.aliases == YAMLAliasPolicy::refuse) {
            return fail(
                makeError(YAMLErrorCode::anchorsRefused, "aliases are not accepted here", start));
        }
        const std::string name(event.anchor);
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) {
            // Anchors of collections are recorded when they close. A name that is not recorded but
            // belongs to an open frame therefore means an alias inside its own collection, which
            // would expand without end.
            const bool open = std::any_of(stack_.begin(), stack_.end(),
                                          [&](const Frame& f) { return f.anchor == name; });
            return fail(
                makeError(YAMLErrorCode::undefinedAlias,
                          open ? "alias \"" + name + "\" refers to a collection that holds it"
                               : "alias \"" + name + "\" refers to no anchor",
                          start));
        }
        const Anchored& anchored = found->second;
        // The copy hangs below the collections now open, so its height adds to their number. With
        // a bound of 128 a subtree of height 2 fits under 126 open collections but not under 127.
        if (stack_.size() + anchored.height > options_.maxDepth) return tooDeep(start);
        // The bounds are checked before the copy, so an exponential alias chain costs nothing.
        if (anchored.nodes >
            options_.maxAliasNodes - std::min(aliasNodes_, options_.maxAliasNodes)) {
            return fail(makeError(
                YAMLErrorCode::tooManyNodes,
                "aliases expand to more than " + std::to_string(options_.maxAliasNodes) + " nodes",
                start));
        }
        // An expanded alias is charged twice: to the alias bound here and to the bound on all
        // nodes below. With an alias bound of 10, one alias of 7 nodes leaves 3, so a second one
        // like it is refused.
        aliasNodes_ += anchored.nodes;
        if (!countNodes(anchored.nodes, start)) return false;
        Built built{insideSkipped() ? YAMLNode() : *anchored.node, anchored.nodes, anchored.height};
        // Inside a left-out value the content is not copied, but the figures and the range are
        // still passed on, as attach() needs them.
        if (insideSkipped())
            built.node.setSourceRange(anchored.node->start(), anchored.node->end());
        return attach(std::move(built));
    }

    bool tooDeep(const YAMLMark& at) {
        return fail(makeError(YAMLErrorCode::tooDeep,
                              "collections nested deeper than " + std::to_string(options_.maxDepth),
                              at));
    }

    // Whether a collection opening here is left out: the value of a top-level key that was not
    // asked for, or anything inside one (an anchored collection excepted: an alias may copy it).
    bool skipsNext(std::string_view anchor) const {
        // An anchored collection is built in full even within a left-out value. Its frame is then
        // not skipped, so its children are kept as well, and attach() drops the finished node if
        // the parent is skipped.
        if (!anchor.empty()) return false;
        if (insideSkipped()) return true;
        // With exactly one collection open, the one about to start is a direct child of the root.
        // Deeper collections below a wanted key are therefore kept without looking at their keys.
        if (wanted_.empty() || stack_.size() != 1) return false;
        const Frame& root = stack_.front();
        // Without a pending key the new collection is itself a key, and keys are kept.
        if (!root.built.node.isMapping() || !root.pendingKey) return false;
        return !root.pendingKey->isScalar() || !wanted_.count(root.pendingKey->text());
    }

    bool collectionStart(const detail::YAMLEvent& event) {
        const bool isMapping = event.type == Type::mappingStart;
        if (!refuseAnchor(event.anchor, event.start)) return false;
        // The new collection counts itself, so the root is tested as depth 1. Both bounds are
        // checked before the frame is made.
        if (stack_.size() + 1 > options_.maxDepth) return tooDeep(event.start);
        if (!countNodes(1, event.start)) return false;
        const auto style = event.flow ? YAMLCollectionStyle::flow : YAMLCollectionStyle::block;
        Frame frame;
        // This must be decided before the frame is pushed, since skipsNext() looks at the parent
        // on top of the stack.
        frame.skipped = skipsNext(event.anchor);
        frame.built.node = isMapping ? YAMLNode::mapping(style) : YAMLNode::sequence(style);
        frame.built.node.setTag(std::string(event.tag));
        // The end is not known yet, so the range starts out empty; collectionEnd() sets the real
        // end.
        frame.built.node.setSourceRange(event.start, event.start);
        frame.anchor = std::string(event.anchor);
        stack_.push_back(std::move(frame));
        return true;
    }

    // Expects a matching start event before it, since it takes the top of the stack without
    // testing for an empty one.
    bool collectionEnd(const YAMLMark& end) {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        YAMLNode& node = frame.built.node;
        // The children gathered at this depth move in at once, in a vector of their size.
        const std::size_t depth = stack_.size();
        if (node.isSequence() && depth < items_.size() && !items_[depth].empty()) {
            auto& gathered = items_[depth];
            node.items().assign(std::make_move_iterator(gathered.begin()),
                                std::make_move_iterator(gathered.end()));
            // Clearing keeps the buffer's capacity for the next sibling and leaves it empty, as
            // the next collection at this depth expects.
            gathered.clear();
        } else if (node.isMapping() && depth < entries_.size() && !entries_[depth].empty()) {
            auto& gathered = entries_[depth];
            node.entries().assign(std::make_move_iterator(gathered.begin()),
                                  std::make_move_iterator(gathered.end()));
            gathered.clear();
        }
        // A block collection ends where its last entry does; libyaml's end event sits at the
        // next token, past comments and blank lines.
        const bool flow = node.collectionStyle() == YAMLCollectionStyle::flow;
        // In "m:\n  a: 1\n\n# note\nn: 2" the inner mapping ends at offset 9, just after the 1,
        // and not at offset 18, where the next key starts. Flow collections end at their bracket,
        // and an empty collection has no child to take an end from, so both use the event's mark.
        node.setSourceRange(node.start(), flow || !frame.hasChild ? end : frame.lastChildEnd);
        // The keys can be compared only now that the entries have moved into the node. A left-out
        // mapping has none to compare.
        if (options_.refuseDuplicateKeys && !frame.skipped) {
            if (const YAMLNode* duplicate = node.duplicateKey()) {
                const std::string what =
                    duplicate->isScalar() ? " \"" + duplicate->text() + "\"" : "";
                return fail(makeError(YAMLErrorCode::duplicateKey, "duplicate mapping key" + what,
                                      duplicate->start()));
            }
        }
        // The children's greatest height was gathered in attach(); the collection adds its own
        // level once, before the figures are stored with its anchor.
        frame.built.height += 1;
        if (!frame.anchor.empty()) remember(frame.anchor, frame.built);
        return attach(std::move(frame.built));
    }

    // Stores a copy of the finished subtree. A later anchor with the same name replaces it, so an
    // alias gets the one finished last before it.
    void remember(const std::string& name, const Built& built) {
        if (options_.aliases != YAMLAliasPolicy::expand) return;
        anchors_[name] = {std::make_shared<const YAMLNode>(built.node), built.nodes, built.height};
    }

    // Hands a finished subtree to the innermost open collection, or makes it the root when none is
    // open. The figures are added before the skipped case returns, so left-out content still
    // counts towards its parent's size and height.
    bool attach(Built built) {
        if (stack_.empty()) {
            document_.root = std::move(built.node);
            return true;
        }
        Frame& parent = stack_.back();
        parent.built.nodes += built.nodes;
        parent.built.height = std::max(parent.built.height, built.height);
        YAMLNode& container = parent.built.node;
        if (parent.skipped) {
            // Only the figures and the end of the last entry are kept.
            if (container.isSequence() || parent.expectingValue) {
                parent.lastChildEnd = built.node.end();
                parent.hasChild = true;
            }
            // No key is stored in a skipped mapping, so this flag alone tells keys from values; it
            // flips with each child.
            if (container.isMapping()) parent.expectingValue = !parent.expectingValue;
            return true;
        }
        const std::size_t depth = stack_.size() - 1;
        if (container.isSequence()) {
            parent.lastChildEnd = built.node.end();
            parent.hasChild = true;
            if (items_.size() <= depth) items_.resize(depth + 1);
            items_[depth].push_back(std::move(built.node));
        } else if (!parent.pendingKey) {
            // The first node of a pair becomes the key. It leaves the recorded end alone, as that
            // is taken from values.
            parent.pendingKey = std::move(built.node);
        } else {
            parent.lastChildEnd = built.node.end();
            parent.hasChild = true;
            if (entries_.size() <= depth) entries_.resize(depth + 1);
            entries_[depth].push_back({std::move(*parent.pendingKey), std::move(built.node)});
            parent.pendingKey.reset();
        }
        return true;
    }

    const YAMLParseOptions& options_;
    std::unordered_set<std::string> wanted_;
    YAMLDocument document_;
    std::vector<Frame> stack_;
    // Children of the open collections, by depth, reused across siblings.
    std::vector<std::vector<YAMLNode>> items_;
    // Apart from items_, because a sequence and a mapping may follow each other at the same depth
    // and their children differ in type.
    std::vector<std::vector<YAMLEntry>> entries_;
    std::unordered_map<std::string, Anchored> anchors_;
    std::size_t nodes_ = 0;
    std::size_t aliasNodes_ = 0;
    std::size_t events_ = 0;
    YAMLMark lastMark_;
    bool finished_ = false;
    Error error_;
};

// The view points into libyaml's event and is valid only until that event is released.
std::string_view cView(const yaml_char_t* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// libyaml's events, translated for the tree builder.
class LibYAMLReader {
public:
    explicit LibYAMLReader(std::string_view text) : text_(text), offsets_(text) {}

    // Each turn counts an event, parses it, translates it and gives it to the builder, until the
    // builder refuses or says it is finished.
    Result<YAMLDocument> run(TreeBuilder& builder) {
        ParserHandle handle;
        if (!handle.ready) return makeError(YAMLErrorCode::memory, "cannot start the parser", {});
        yaml_parser_t& parser = handle.parser;
        // UTF-16 or UTF-32 text is refused rather than guessed from a byte order mark.
        yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
        // libyaml reads from this memory without copying it up front, so the text must stay alive
        // for the whole loop.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()),
                                     text_.size());
        // The event is released at the start of the next turn, and not sooner, because the
        // translated event holds views into it that the builder reads in takeEvent().
        EventHandle current;
        // Declared outside the switch because the translated event points to it; the builder
        // copies it when it takes the document start.
        YAMLDocumentInfo info;
        for (;;) {
            current.release();
            if (!builder.countEvent()) return builder.takeError();
            if (!yaml_parser_parse(&parser, &current.event)) {
                return parserError(parser, builder.lastMark());
            }
            current.filled = true;
            const yaml_event_t& event = current.event;
            detail::YAMLEvent translated;
            translated.start = offsets_.mark(event.start_mark);
            translated.end = offsets_.mark(event.end_mark);
            switch (event.type) {
                case YAML_STREAM_START_EVENT:
                    translated.type = detail::YAMLEventType::streamStart;
                    break;
                case YAML_STREAM_END_EVENT:
                    translated.type = detail::YAMLEventType::streamEnd;
                    break;
                case YAML_DOCUMENT_START_EVENT: {
                    translated.type = detail::YAMLEventType::documentStart;
                    const auto& data = event.data.document_start;
                    info = {};
                    if (data.version_directive) {
                        info.version = YAMLVersionDirective{data.version_directive->major,
                                                            data.version_directive->minor};
                    }
                    for (auto* tag = data.tag_directives.start; tag != data.tag_directives.end;
                         ++tag) {
                        info.tagDirectives.push_back({cString(tag->handle), cString(tag->prefix)});
                    }
                    // libyaml flags a document start as implicit when no "---" was written, so the
                    // sense is turned round here, and likewise for "..." at the end.
                    info.explicitStart = data.implicit == 0;
                    translated.info = &info;
                    break;
                }
                case YAML_DOCUMENT_END_EVENT:
                    translated.type = detail::YAMLEventType::documentEnd;
                    translated.explicitEnd = event.data.document_end.implicit == 0;
                    break;
                case YAML_ALIAS_EVENT:
                    translated.type = detail::YAMLEventType::alias;
                    translated.anchor = cView(event.data.alias.anchor);
                    break;
                case YAML_SCALAR_EVENT: {
                    const auto& data = event.data.scalar;
                    translated.type = detail::YAMLEventType::scalar;
                    // The length is used instead of the terminator, because a double-quoted scalar
                    // may hold a null character written as an escape.
                    translated.value =
                        std::string_view(reinterpret_cast<const char*>(data.value), data.length);
                    translated.style = scalarStyle(data.style);
                    translated.tag = cView(data.tag);
                    translated.anchor = cView(data.anchor);
                    break;
                }
                case YAML_SEQUENCE_START_EVENT:
                    translated.type = detail::YAMLEventType::sequenceStart;
                    translated.tag = cView(event.data.sequence_start.tag);
                    translated.anchor = cView(event.data.sequence_start.anchor);
                    translated.flow = event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
                    break;
                case YAML_MAPPING_START_EVENT:
                    translated.type = detail::YAMLEventType::mappingStart;
                    translated.tag = cView(event.data.mapping_start.tag);
                    translated.anchor = cView(event.data.mapping_start.anchor);
                    translated.flow = event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
                    break;
                case YAML_SEQUENCE_END_EVENT:
                    translated.type = detail::YAMLEventType::sequenceEnd;
                    break;
                case YAML_MAPPING_END_EVENT:
                    translated.type = detail::YAMLEventType::mappingEnd;
                    break;
                case YAML_NO_EVENT:
                    continue;
            }
            if (!builder.takeEvent(translated)) return builder.takeError();
            if (builder.finished()) break;
        }
        return builder.takeDocument();
    }

private:
    Error parserError(const yaml_parser_t& parser, const YAMLMark& lastMark) {
        // A memory error comes without a mark of its own, so the start of the last event taken
        // stands in for the place.
        if (parser.error == YAML_MEMORY_ERROR) {
            return makeError(YAMLErrorCode::memory, "out of memory", lastMark);
        }
        const std::string problem = parser.problem ? parser.problem : "unknown problem";
        if (parser.error == YAML_READER_ERROR) {
            // The reader reports a byte offset rather than a mark.
            return makeError(YAMLErrorCode::encoding, problem,
                             offsets_.markAtByte(parser.problem_offset), problem);
        }
        const std::string context = parser.context ? parser.context : "";
        std::string message = problem;
        // The context follows in brackets, as in "did not find expected key (while parsing a block
        // mapping)". The info object carries the two parts separately.
        if (!context.empty()) message += " (" + context + ")";
        return makeError(YAMLErrorCode::syntax, message, offsets_.mark(parser.problem_mark),
                         problem, context);
    }

    std::string_view text_;
    OffsetMapper offsets_;
};

}  // namespace

namespace detail {

// Nothing is returned both when the scanner declines the text and when the builder refuses an
// event. The builder's error is dropped with it, so the caller cannot tell the two apart.
std::optional<YAMLDocument> parseWithBlockScanner(std::string_view text,
                                                  const YAMLParseOptions& options) {
    TreeBuilder builder(options);
    if (!scanPlainBlockYAML(text, builder)) return std::nullopt;
    return builder.takeDocument();
}

// Starts again with a new builder, so no counts, anchors or half-built nodes remain from an
// earlier attempt.
Result<YAMLDocument> parseWithLibYAML(std::string_view text, const YAMLParseOptions& options) {
    TreeBuilder builder(options);
    return LibYAMLReader(text).run(builder);
}

}  // namespace detail

// Text refused during the first attempt is read a second time from the start, and the error
// returned is the one from that second reading.
Result<YAMLDocument> parseYAML(std::string_view text, const YAMLParseOptions& options) {
    // Plain block text, as configurations are written, is read without libyaml; anything else,
    // and any refusal, is left to libyaml, which has the last word.
    if (auto document = detail::parseWithBlockScanner(text, options)) return std::move(*document);
    return detail::parseWithLibYAML(text, options);
}

}  // namespace tavrin::yaml
