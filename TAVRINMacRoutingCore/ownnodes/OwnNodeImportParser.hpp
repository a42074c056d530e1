#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportRecord.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

struct OwnNodeDocumentEntry;

// One loosely typed value of an imported document (JSON, YAML, a link's parameters). JSON
// booleans arrive as the integers 1 and 0; YAML ones as booleans.
struct OwnNodeDocumentValue {
    enum class Kind { null, boolean, integer, floating, text, list, map };
    Kind kind = Kind::null;
    bool flag = false;
    std::int64_t integer = 0;
    double floating = 0;
    std::string text;
    std::vector<OwnNodeDocumentValue> items;
    std::vector<OwnNodeDocumentEntry> entries;
    // False for a map with a key that is not a text (a YAML number or collection as key).
    bool textKeys = true;

    static OwnNodeDocumentValue ofText(std::string value);
    static OwnNodeDocumentValue ofInteger(std::int64_t value);
    static OwnNodeDocumentValue ofMap();

    bool isMap() const { return kind == Kind::map; }
    bool isList() const { return kind == Kind::list; }
    // The first entry with exactly this key; nullptr when none or not a map.
    const OwnNodeDocumentValue* find(std::string_view key) const;
    void set(std::string key, OwnNodeDocumentValue value);
};

struct OwnNodeDocumentEntry {
    std::string key;
    OwnNodeDocumentValue value;
};

// Turns the text of one import into own nodes: WireGuard configurations, JSON outbound lists,
// Clash proxy lists, base64 bodies and share links. Pure functions, no state.
struct OwnNodeImportParser {
    using Value = OwnNodeDocumentValue;
    using Variant = OwnNodeProtocolVariant;

    static constexpr std::size_t maximumConfigurationBytes = 4'194'304;

    static Result<OwnNodeImportRecord> parse(std::string_view text, OwnNodeSourceType sourceType,
                                             std::string_view source, std::string_view name,
                                             OwnNodeImportRecord::Clock::time_point now);
    // The nodes found, possibly none; fails with configurationTooLarge or invalidWireGuard.
    static Result<std::vector<OwnNode>> parseContent(std::string_view text,
                                                     std::string_view sourceName);
    static std::optional<std::string> decodeBase64(std::string_view text);
    static OwnNode makeNode(Variant variant, std::string_view name);
    // makeNode's id and name for the variant `node` holds already.
    static void completeNode(OwnNode& node, std::string_view name);
    static std::string displayName(std::string_view name, std::string_view fallback);
    static std::vector<OwnNode> deduplicated(std::vector<OwnNode> nodes);

    // Value readers: total functions, a value of the wrong kind gives the fallback.
    static std::vector<std::string> splitValues(std::string_view text);
    static std::string string(const Value* value, std::string_view fallback = {});
    static std::vector<std::string> stringValues(const Value* value);
    static std::int64_t integer(const Value* value);
    static std::vector<std::int64_t> intValues(const Value* value);
    static bool boolean(const Value* value, bool fallback);
    static std::string headerValue(const Value* value, std::string_view key);
    // Host and port of "host:port" or "[v6]:port"; the port 1...65535.
    static std::optional<std::pair<std::string, std::int64_t>> parseEndpoint(std::string_view text);
    // The variant when it names a server, a port in range and its protocol's credentials.
    static std::optional<Variant> valid(Variant variant);
    static bool isValid(const Variant& variant);

    // Format readers.
    static Result<std::vector<OwnNode>> parseWireGuard(std::string_view text,
                                                       std::string_view sourceName);
    static std::vector<OwnNode> parseJSON(std::string_view text, std::string_view sourceName);
    static std::vector<OwnNode> parseClashYAML(std::string_view text, std::string_view sourceName);
    static std::optional<Variant> variantFromMap(const Value& map);
    static std::optional<Variant> variantFromV2RayOutbound(const Value& outbound);
    static std::string nameFromMap(const Value& map, std::string_view fallback);
    static std::optional<OwnNode> parseShareURI(std::string_view line, std::string_view sourceName);
    // parseShareURI into `node`, a default one; false when the line gives no node.
    static bool readShareURI(std::string_view line, std::string_view sourceName, OwnNode& node);
    // The nodes of the lines that are share links, in the lines' order. From linesPerThread
    // lines on, runs of lines are read on up to maximumLinkThreads threads (the caller's one
    // of them) with the same result.
    static std::vector<OwnNode> readShareLines(const std::vector<std::string_view>& lines,
                                               std::string_view sourceName);
    static constexpr std::size_t maximumLinkThreads = 4;
    static constexpr std::size_t linesPerThread = 2'000;
    static std::string nameFromURI(std::string_view line, std::string_view fallback);
};

}  // namespace tavrin
