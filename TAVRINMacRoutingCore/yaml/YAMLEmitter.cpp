/*
 * Turns a YAMLNode tree into YAML text by feeding libyaml's emitter one event at a time. Both
 * emitYAML overloads build a local Emitter and call its run method, which sends the stream start,
 * an optional document and the stream end; node walks the tree depth first between the document
 * events. libyaml passes finished bytes to appendOutput, which gathers them in output_. A failed
 * step returns false up the call chain, and run turns that into an Error through failure.
 */
#include "TAVRINMacRoutingCore/yaml/YAMLEmitter.hpp"

#include "TAVRINMacRoutingCore/yaml/YAMLError.hpp"

#include <yaml.h>

#include <limits>
#include <string>
#include <vector>

namespace tavrin::yaml {
namespace {

Error emitterError(std::string message) {
    return Error(std::string(kYAMLErrorDomain), static_cast<std::int64_t>(YAMLErrorCode::emitter),
                 "YAML emitter error: " + message, {{"problem", message}});
}

// libyaml's write callback: data is the output_ string registered in the constructor, and
// returning 1 tells libyaml that the write succeeded.
int appendOutput(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

yaml_scalar_style_t libyamlStyle(YAMLScalarStyle style) {
    switch (style) {
        case YAMLScalarStyle::plain:
            return YAML_PLAIN_SCALAR_STYLE;
        case YAMLScalarStyle::singleQuoted:
            return YAML_SINGLE_QUOTED_SCALAR_STYLE;
        case YAMLScalarStyle::doubleQuoted:
            return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        case YAMLScalarStyle::literal:
            return YAML_LITERAL_SCALAR_STYLE;
        case YAMLScalarStyle::folded:
            return YAML_FOLDED_SCALAR_STYLE;
    }
    // Reached only for a value outside the enum; libyaml then picks a style itself.
    return YAML_ANY_SCALAR_STYLE;
}

// libyaml takes mutable pointers but copies what it is given.
yaml_char_t* bytes(const std::string& text) {
    // The pointer is good only while text lives unchanged, so the string must outlast the libyaml
    // call it is passed to.
    return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.c_str()));
}

// Serves a single run, since the stream is closed and output_ is moved out at its end. Copying is
// deleted because libyaml holds the address of output_.
class Emitter {
public:
    explicit Emitter(const YAMLEmitOptions& options) : options_(options) {
        ready_ = yaml_emitter_initialize(&emitter_) != 0;
        if (!ready_) return;
        yaml_emitter_set_output(&emitter_, appendOutput, &output_);
        yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
        yaml_emitter_set_unicode(&emitter_, options.unicode ? 1 : 0);
        // libyaml accepts an indent from 2 to 9 and uses 2 for any other value.
        yaml_emitter_set_indent(&emitter_, options.indent);
        // libyaml replaces a width from 0 up to twice the indent with 80: with indent 2, a width
        // of 4 becomes 80.
        yaml_emitter_set_width(&emitter_, options.lineWidth);
        yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
    }
    ~Emitter() {
        if (ready_) yaml_emitter_delete(&emitter_);
    }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    Result<std::string> run(const YAMLNode* root, const YAMLDocumentInfo& info) {
        if (!ready_) return emitterError("cannot start the emitter");
        yaml_event_t event;
        // The order around || matters: an event that failed to initialize must not reach emit.
        if (!yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING) || !emit(event)) {
            return failure();
        }
        // Without a root the stream holds no document and the result is an empty string.
        if (root) {
            if (!documentStart(info) || !node(*root)) return failure();
            // libyaml's flag means "implicit", so explicitEnd is inverted: true passes 0.
            if (!yaml_document_end_event_initialize(&event, info.explicitEnd ? 0 : 1) ||
                !emit(event)) {
                return failure();
            }
        }
        if (!yaml_stream_end_event_initialize(&event) || !emit(event) ||
            !yaml_emitter_flush(&emitter_)) {
            return failure();
        }
        return std::move(output_);
    }

private:
    bool emit(yaml_event_t& event) {
        // The emitter owns the event from here on, also when it fails.
        return yaml_emitter_emit(&emitter_, &event) != 0;
    }

    Error failure() {
        // problem_ goes first because it is set when an event could not be built, a case the
        // emitter itself knows nothing about.
        if (!problem_.empty()) return emitterError(problem_);
        return emitterError(emitter_.problem ? emitter_.problem : "cannot write the tree");
    }

    bool documentStart(const YAMLDocumentInfo& info) {
        yaml_version_directive_t version{};
        if (info.version) {
            version.major = info.version->major;
            version.minor = info.version->minor;
        }
        std::vector<yaml_tag_directive_t> tags;
        tags.reserve(info.tagDirectives.size());
        for (const auto& directive : info.tagDirectives) {
            // These pairs only borrow the strings in info; the initialize call below copies them.
            tags.push_back({bytes(directive.handle), bytes(directive.prefix)});
        }
        yaml_event_t event;
        if (!yaml_document_start_event_initialize(
                &event, info.version ? &version : nullptr, tags.empty() ? nullptr : tags.data(),
                tags.empty() ? nullptr : tags.data() + tags.size(), info.explicitStart ? 0 : 1)) {
            problem_ = "invalid document directives";
            return false;
        }
        return emit(event);
    }

    bool node(const YAMLNode& node) {
        yaml_event_t event;
        const bool tagged = !node.tag().empty();
        yaml_char_t* tag = tagged ? bytes(node.tag()) : nullptr;
        switch (node.kind()) {
            case YAMLNodeKind::scalar: {
                // libyaml takes the length as an int, so a larger size would become a wrong or
                // negative number in the cast below.
                if (node.text().size() >
                    static_cast<std::size_t>(std::numeric_limits<int>::max())) {
                    problem_ = "a scalar is too long";
                    return false;
                }
                // The two flags say whether the tag may be left out in plain and in quoted form.
                // An untagged scalar passes 1 and 1, as libyaml refuses a scalar with neither tag
                // nor flag; a tagged one passes 0 and 0 so that its tag is written.
                if (!yaml_scalar_event_initialize(&event, nullptr, tag, bytes(node.text()),
                                                  static_cast<int>(node.text().size()),
                                                  tagged ? 0 : 1, tagged ? 0 : 1,
                                                  libyamlStyle(node.style()))) {
                    problem_ = "a scalar or tag is not valid UTF-8";
                    return false;
                }
                return emit(event);
            }
            case YAMLNodeKind::sequence: {
                const auto style =
                    flowStyle(node) ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE;
                if (!yaml_sequence_start_event_initialize(&event, nullptr, tag, tagged ? 0 : 1,
                                                          style)) {
                    problem_ = "a tag is not valid UTF-8";
                    return false;
                }
                if (!emit(event)) return false;
                for (const auto& item : node.items()) {
                    if (!this->node(item)) return false;
                }
                return yaml_sequence_end_event_initialize(&event) && emit(event);
            }
            case YAMLNodeKind::mapping: {
                const auto style =
                    flowStyle(node) ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE;
                if (!yaml_mapping_start_event_initialize(&event, nullptr, tag, tagged ? 0 : 1,
                                                         style)) {
                    problem_ = "a tag is not valid UTF-8";
                    return false;
                }
                if (!emit(event)) return false;
                for (const auto& entry : node.entries()) {
                    // Key and value must go out in turn, since libyaml tells them apart only by
                    // their alternation.
                    if (!this->node(entry.key) || !this->node(entry.value)) return false;
                }
                return yaml_mapping_end_event_initialize(&event) && emit(event);
            }
        }
        return false;
    }

    bool flowStyle(const YAMLNode& node) const {
        // This is a request: libyaml still writes empty collections as [] or {}, and writes
        // everything inside a flow collection as flow.
        return options_.keepFlowCollections && node.collectionStyle() == YAMLCollectionStyle::flow;
    }

    // Held by reference, so the options must outlive the Emitter.
    const YAMLEmitOptions& options_;
    yaml_emitter_t emitter_{};
    bool ready_ = false;
    std::string output_;
    std::string problem_;
};

}  // namespace

Result<std::string> emitYAML(const YAMLDocument& document, const YAMLEmitOptions& options) {
    Emitter emitter(options);
    return emitter.run(document.hasDocument ? &document.root : nullptr, document.info);
}

Result<std::string> emitYAML(const YAMLNode& root, const YAMLEmitOptions& options) {
    Emitter emitter(options);
    return emitter.run(&root, {});
}

}  // namespace tavrin::yaml
