#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include "TAVRINMacRoutingCore/yaml/YAMLError.hpp"

#include <yaml.h>

#include <algorithm>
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
    explicit OffsetMapper(std::string_view text)
        : text_(text), ascii_(std::all_of(text.begin(), text.end(), [](char c) {
              return static_cast<unsigned char>(c) < 0x80;
          })) {}

    std::size_t byteOffset(std::size_t characterIndex) {
        if (ascii_) return std::min(characterIndex, text_.size());
        while (character_ < characterIndex && byte_ < text_.size()) {
            byte_ += sequenceLength(static_cast<unsigned char>(text_[byte_]));
            ++character_;
        }
        while (character_ > characterIndex && byte_ > 0) {
            --byte_;
            while (byte_ > 0 && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) --byte_;
            --character_;
        }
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

struct EventHandle {
    yaml_event_t event{};
    bool filled = false;
    ~EventHandle() { release(); }
    void release() {
        if (filled) yaml_event_delete(&event);
        filled = false;
    }
};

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
    YAMLNode node;
    std::size_t nodes = 1;   // nodes in the subtree
    std::size_t height = 0;  // nesting of collections in it (a scalar is 0)
};

struct Anchored {
    std::shared_ptr<const YAMLNode> node;
    std::size_t nodes = 1;
    std::size_t height = 0;
};

struct Frame {
    Built built;
    std::optional<YAMLNode> pendingKey;
    std::string anchor;
    YAMLMark lastChildEnd;
    bool hasChild = false;
};

class TreeBuilder {
public:
    TreeBuilder(std::string_view text, const YAMLParseOptions& options)
        : options_(options), offsets_(text) {}

    Result<YAMLDocument> run(std::string_view text) {
        ParserHandle handle;
        if (!handle.ready) return makeError(YAMLErrorCode::memory, "cannot start the parser", {});
        yaml_parser_t& parser = handle.parser;
        // UTF-16 or UTF-32 text is refused rather than guessed from a byte order mark.
        yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());

        std::size_t events = 0;
        EventHandle current;
        for (;;) {
            current.release();
            if (++events > options_.maxEvents) {
                return makeError(
                    YAMLErrorCode::tooManyEvents,
                    "more than " + std::to_string(options_.maxEvents) + " parser events",
                    lastMark_);
            }
            if (!yaml_parser_parse(&parser, &current.event)) return parserError(parser);
            current.filled = true;
            const yaml_event_t& event = current.event;
            lastMark_ = offsets_.mark(event.start_mark);
            if (auto status = dispatch(event); !status) return status.takeError();
            if (finished_) break;
        }
        if (!document_.hasDocument) document_.root = YAMLNode();
        return std::move(document_);
    }

private:
    Status dispatch(const yaml_event_t& event) {
        const YAMLMark start = offsets_.mark(event.start_mark);
        const YAMLMark end = offsets_.mark(event.end_mark);
        switch (event.type) {
            case YAML_STREAM_START_EVENT:
                document_.hasDocument = false;
                return {};
            case YAML_STREAM_END_EVENT:
                finished_ = true;
                return {};
            case YAML_DOCUMENT_START_EVENT:
                return documentStart(event, start);
            case YAML_DOCUMENT_END_EVENT:
                document_.info.explicitEnd = event.data.document_end.implicit == 0;
                if (options_.documents == YAMLDocumentPolicy::firstOnly) finished_ = true;
                return {};
            case YAML_ALIAS_EVENT:
                return alias(event, start);
            case YAML_SCALAR_EVENT:
                return scalar(event, start, end);
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
                return collectionStart(event, start);
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                return collectionEnd(end);
            case YAML_NO_EVENT:
                break;
        }
        return {};
    }

    Status documentStart(const yaml_event_t& event, const YAMLMark& start) {
        if (document_.hasDocument) {
            return makeError(YAMLErrorCode::multipleDocuments,
                             "a second document where one was expected", start);
        }
        document_.hasDocument = true;
        const auto& data = event.data.document_start;
        YAMLDocumentInfo& info = document_.info;
        if (data.version_directive) {
            info.version =
                YAMLVersionDirective{data.version_directive->major, data.version_directive->minor};
        }
        for (auto* tag = data.tag_directives.start; tag != data.tag_directives.end; ++tag) {
            info.tagDirectives.push_back({cString(tag->handle), cString(tag->prefix)});
        }
        info.explicitStart = data.implicit == 0;
        return {};
    }

    Status refuseAnchor(const yaml_char_t* anchor, const YAMLMark& at) {
        if (anchor && options_.aliases == YAMLAliasPolicy::refuse) {
            return makeError(YAMLErrorCode::anchorsRefused, "anchors are not accepted here", at);
        }
        return {};
    }

    Status countNodes(std::size_t count, const YAMLMark& at) {
        if (count > options_.maxNodes - std::min(nodes_, options_.maxNodes)) {
            return makeError(
                YAMLErrorCode::tooManyNodes,
                "the document has more than " + std::to_string(options_.maxNodes) + " nodes", at);
        }
        nodes_ += count;
        return {};
    }

    Status scalar(const yaml_event_t& event, const YAMLMark& start, const YAMLMark& end) {
        const auto& data = event.data.scalar;
        if (auto status = refuseAnchor(data.anchor, start); !status) return status;
        if (auto status = countNodes(1, start); !status) return status;
        Built built;
        built.node =
            YAMLNode::scalar(std::string(reinterpret_cast<const char*>(data.value), data.length),
                             scalarStyle(data.style), cString(data.tag));
        built.node.setSourceRange(start, end);
        if (data.anchor) remember(cString(data.anchor), built);
        return attach(std::move(built));
    }

    Status alias(const yaml_event_t& event, const YAMLMark& start) {
        if (options_.aliases == YAMLAliasPolicy::refuse) {
            return makeError(YAMLErrorCode::anchorsRefused, "aliases are not accepted here", start);
        }
        const std::string name = cString(event.data.alias.anchor);
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) {
            const bool open = std::any_of(stack_.begin(), stack_.end(),
                                          [&](const Frame& f) { return f.anchor == name; });
            return makeError(YAMLErrorCode::undefinedAlias,
                             open ? "alias \"" + name + "\" refers to a collection that holds it"
                                  : "alias \"" + name + "\" refers to no anchor",
                             start);
        }
        const Anchored& anchored = found->second;
        if (stack_.size() + anchored.height > options_.maxDepth) return tooDeep(start);
        // The bounds are checked before the copy, so an exponential alias chain costs nothing.
        if (anchored.nodes >
            options_.maxAliasNodes - std::min(aliasNodes_, options_.maxAliasNodes)) {
            return makeError(
                YAMLErrorCode::tooManyNodes,
                "aliases expand to more than " + std::to_string(options_.maxAliasNodes) + " nodes",
                start);
        }
        aliasNodes_ += anchored.nodes;
        if (auto status = countNodes(anchored.nodes, start); !status) return status;
        Built built{*anchored.node, anchored.nodes, anchored.height};
        return attach(std::move(built));
    }

    Status tooDeep(const YAMLMark& at) {
        return makeError(YAMLErrorCode::tooDeep,
                         "collections nested deeper than " + std::to_string(options_.maxDepth), at);
    }

    Status collectionStart(const yaml_event_t& event, const YAMLMark& start) {
        const bool isMapping = event.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* anchor =
            isMapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
        const yaml_char_t* tag =
            isMapping ? event.data.mapping_start.tag : event.data.sequence_start.tag;
        const bool flow = isMapping ? event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                    : event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        if (auto status = refuseAnchor(anchor, start); !status) return status;
        if (stack_.size() + 1 > options_.maxDepth) return tooDeep(start);
        if (auto status = countNodes(1, start); !status) return status;
        const auto style = flow ? YAMLCollectionStyle::flow : YAMLCollectionStyle::block;
        Frame frame;
        frame.built.node = isMapping ? YAMLNode::mapping(style) : YAMLNode::sequence(style);
        frame.built.node.setTag(cString(tag));
        frame.built.node.setSourceRange(start, start);
        frame.anchor = cString(anchor);
        stack_.push_back(std::move(frame));
        return {};
    }

    Status collectionEnd(const YAMLMark& end) {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        YAMLNode& node = frame.built.node;
        // A block collection ends where its last entry does; libyaml's end event sits at the
        // next token, past comments and blank lines.
        const bool flow = node.collectionStyle() == YAMLCollectionStyle::flow;
        node.setSourceRange(node.start(), flow || !frame.hasChild ? end : frame.lastChildEnd);
        if (options_.refuseDuplicateKeys) {
            if (const YAMLNode* duplicate = node.duplicateKey()) {
                const std::string what =
                    duplicate->isScalar() ? " \"" + duplicate->text() + "\"" : "";
                return makeError(YAMLErrorCode::duplicateKey, "duplicate mapping key" + what,
                                 duplicate->start());
            }
        }
        frame.built.height += 1;
        if (!frame.anchor.empty()) remember(frame.anchor, frame.built);
        return attach(std::move(frame.built));
    }

    void remember(const std::string& name, const Built& built) {
        if (options_.aliases != YAMLAliasPolicy::expand) return;
        anchors_[name] = {std::make_shared<const YAMLNode>(built.node), built.nodes, built.height};
    }

    Status attach(Built built) {
        if (stack_.empty()) {
            document_.root = std::move(built.node);
            return {};
        }
        Frame& parent = stack_.back();
        parent.built.nodes += built.nodes;
        parent.built.height = std::max(parent.built.height, built.height);
        YAMLNode& container = parent.built.node;
        if (container.isSequence()) {
            parent.lastChildEnd = built.node.end();
            parent.hasChild = true;
            container.append(std::move(built.node));
        } else if (!parent.pendingKey) {
            parent.pendingKey = std::move(built.node);
        } else {
            parent.lastChildEnd = built.node.end();
            parent.hasChild = true;
            container.entries().push_back({std::move(*parent.pendingKey), std::move(built.node)});
            parent.pendingKey.reset();
        }
        return {};
    }

    Error parserError(const yaml_parser_t& parser) {
        if (parser.error == YAML_MEMORY_ERROR) {
            return makeError(YAMLErrorCode::memory, "out of memory", lastMark_);
        }
        const std::string problem = parser.problem ? parser.problem : "unknown problem";
        if (parser.error == YAML_READER_ERROR) {
            // The reader reports a byte offset rather than a mark.
            return makeError(YAMLErrorCode::encoding, problem,
                             offsets_.markAtByte(parser.problem_offset), problem);
        }
        const std::string context = parser.context ? parser.context : "";
        std::string message = problem;
        if (!context.empty()) message += " (" + context + ")";
        return makeError(YAMLErrorCode::syntax, message, offsets_.mark(parser.problem_mark),
                         problem, context);
    }

    const YAMLParseOptions& options_;
    OffsetMapper offsets_;
    YAMLDocument document_;
    std::vector<Frame> stack_;
    std::unordered_map<std::string, Anchored> anchors_;
    std::size_t nodes_ = 0;
    std::size_t aliasNodes_ = 0;
    YAMLMark lastMark_;
    bool finished_ = false;
};

}  // namespace

Result<YAMLDocument> parseYAML(std::string_view text, const YAMLParseOptions& options) {
    TreeBuilder builder(text, options);
    return builder.run(text);
}

}  // namespace tavrin::yaml
