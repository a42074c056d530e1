#include "TAVRINMac/model/SnapshotMappers.hpp"

#include "TAVRINMacRoutingCore/account/SubscriptionAccessPolicy.hpp"
#include "TAVRINMacRoutingCore/account/TrafficQuotaPolicy.hpp"
#include "TAVRINMacRoutingCore/json/FiniteNumbers.hpp"
#include "TAVRINMacRoutingCore/json/JSONPrefetch.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/model/SubscriptionSummary.hpp"
#include "TAVRINMacRoutingCore/nodes/InitialNodeSelectionPolicy.hpp"

#include <boost/json/serializer.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace tavrin::snapshot {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

std::string textOf(const object& raw, std::initializer_list<std::string_view> keys,
                   std::string_view fallback = {}) {
    return json::text(json::firstPresent(raw, keys), fallback);
}

double numberOf(const object& raw, std::initializer_list<std::string_view> keys) {
    return json::number(json::firstPresent(raw, keys));
}

std::int64_t integerOf(const object& raw, std::initializer_list<std::string_view> keys) {
    return json::toInt64Trunc(numberOf(raw, keys));
}

bool flagOf(const object& raw, std::initializer_list<std::string_view> keys) {
    return json::boolValue(json::firstPresent(raw, keys));
}

value asReceived(const object& raw, std::initializer_list<std::string_view> keys) {
    const auto* found = json::firstPresent(raw, keys);
    return found != nullptr ? *found : value(nullptr);
}

value limitValue(const TrafficQuotaPolicy::Quota& quota) {
    return json::finiteOrNull(quota.limitBytes);
}

// A whole number of a ticker field, when it has one in the 64-bit range.
std::optional<std::int64_t> wholeNumber(const value* field) {
    const auto number = json::numberIfFinite(field);
    if (!number) return std::nullopt;
    const double truncated = std::trunc(*number);
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(truncated);
}

// Writes straight into `out`, a few kilobytes at a time, without a text of its own. A value
// holding a number JSON cannot write is written from a copy where that number is 0.
template <class JSON>
void serialiseInto(std::string& out, const JSON& value) {
    if (!json::allFinite(value)) {
        boost::json::value finite(value);
        json::makeFinite(finite);
        return serialiseInto(out, finite);
    }
    constexpr std::size_t step = 4096;
    boost::json::serializer writer;
    writer.reset(&value);
    while (!writer.done()) {
        const std::size_t used = out.size();
        out.resize(used + step);
        const auto written = writer.read(out.data() + used, step);
        out.resize(used + written.size());
    }
}

}  // namespace

std::vector<std::string> listOfTexts(const value* field) {
    std::vector<std::string> texts;
    if (field == nullptr || !field->is_array()) return texts;
    for (const auto& element : field->as_array()) texts.push_back(json::text(&element));
    return texts;
}

array textArray(const std::vector<std::string>& texts) {
    array out;
    out.reserve(texts.size());
    for (const auto& text : texts) out.emplace_back(text);
    return out;
}

object subscriptionEntry(const object& raw, std::chrono::system_clock::time_point now,
                         std::string_view language) {
    const auto summary = SubscriptionSummary::from(raw, language);
    const auto quota = TrafficQuotaPolicy::quota(raw);
    const auto access = SubscriptionAccessPolicy::resolve(
        summary.hasAuthoritativeSnapshot, summary.status, summary.accessMessage, summary.totalBytes,
        summary.usedBytes, summary.endAt, summary.trafficMode, now);

    array queued;
    for (const auto& plan :
         json::asArray(json::firstPresent(raw, {"queuedPlans", "queued_plans"}))) {
        queued.emplace_back(plan.is_object() ? plan.as_object() : object{});
    }
    double progress = 0;
    std::int64_t percentAvailable = 0;
    if (summary.totalBytes > 0) {
        progress = std::clamp(summary.usedBytes / summary.totalBytes, 0.0, 1.0);
        percentAvailable = json::toInt64Trunc(
            std::clamp(summary.remainingBytes / summary.totalBytes * 100, 0.0, 100.0));
    }
    return object{
        {"status", summary.status},
        {"planId", integerOf(raw, {"planId", "plan_id", "packageId", "package_id"})},
        {"planName", summary.planName},
        {"level", integerOf(raw, {"level"})},
        {"allowImportOwnNodes", flagOf(raw, {"allowImportOwnNodes", "allow_import_own_nodes"})},
        {"allowCreatePrivateNodes",
         flagOf(raw, {"allowCreatePrivateNodes", "allow_create_private_nodes"})},
        {"accessKind", rawValue(access.kind)},
        {"accessMessage", summary.accessMessage},
        {"startAt", textOf(raw, {"startAt", "start_at"})},
        {"endAt", summary.endAt},
        {"usedBytes", summary.usedBytes},
        {"totalBytes", limitValue(quota)},
        {"trafficMode", quota.mode},
        {"trafficLimitBytes", limitValue(quota)},
        {"remainingBytes", summary.remainingBytes},
        {"remainingDays", summary.remainingDays},
        {"deviceLimit", integerOf(raw, {"deviceLimit", "device_limit"})},
        {"queuedPlans", std::move(queued)},
        {"progress", progress},
        {"percentAvailable", percentAvailable},
        {"blocked", blocked(access.kind)},
    };
}

object nodeEntry(const ProxyNode& node, std::string_view selectedNodeId) {
    const auto& raw = node.raw;
    const bool connectable = raw.contains("connectable")
                                 ? json::boolValue(raw.if_contains("connectable"))
                                 : InitialNodeSelectionPolicy::isSelectable(node);
    return object(
        {
            {"id", node.id},
            {"name", node.name},
            {"region", node.region},
            {"tier", node.tier},
            {"tag", node.tag},
            {"routeCategory",
             textOf(raw, {"routeCategory", "route_category", "nodeType", "node_type"})},
            {"routeCategories", asReceived(raw, {"routeCategories", "route_categories"})},
            {"nodeType", textOf(raw, {"nodeType", "node_type"}, "public_node")},
            {"dedicatedIp", textOf(raw, {"dedicatedIp", "dedicated_ip"})},
            {"status", textOf(raw, {"status"}, "available")},
            {"connectable", connectable},
            {"expiresAt", textOf(raw, {"expiresAt", "expires_at"})},
            {"createdAt", textOf(raw, {"createdAt", "created_at", "startsAt", "starts_at"})},
            {"monthlyTrafficUsedBytes",
             numberOf(raw, {"monthlyTrafficUsedBytes", "monthly_traffic_used_bytes"})},
            {"monthlyTrafficLimitBytes",
             asReceived(raw, {"monthlyTrafficLimitBytes", "monthly_traffic_limit_bytes"})},
            {"tags", textArray(listOfTexts(raw.if_contains("tags")))},
            {"label", textOf(raw, {"label", "level", "tier"})},
            {"country", textOf(raw, {"country", "countryName", "country_name"})},
            {"countryCode", textOf(raw, {"countryCode", "country_code", "cc"})},
            {"city", textOf(raw, {"city", "cityName", "city_name"})},
            {"cityName", textOf(raw, {"cityName", "city_name", "city"})},
            {"cityCode", textOf(raw, {"cityCode", "city_code"})},
            {"flag", textOf(raw, {"flag", "countryFlag", "country_flag"})},
            {"protocol", textOf(raw, {"type"})},
            {"isImported", flagOf(raw, {"isImported"})},
            {"latencyMs", node.latencyMs},
            {"load", node.load},
            {"selected", node.id == selectedNodeId},
            {"locked", flagOf(raw, {"locked"})},
        },
        nodeEntryKeyCount);
}

namespace {

// The fields of a node entry read from the node's raw object, and the names each is read under
// in order of precedence: the same names, in the same order, as `nodeEntry` reads them. The
// last three are read only for "connectable", as the selection policy reads them.
enum class RawField : std::uint8_t {
    routeCategory,
    routeCategories,
    nodeType,
    dedicatedIp,
    status,
    connectable,
    expiresAt,
    createdAt,
    monthlyTrafficUsedBytes,
    monthlyTrafficLimitBytes,
    tags,
    label,
    country,
    countryCode,
    city,
    cityName,
    cityCode,
    flag,
    protocol,
    isImported,
    locked,
    available,
    enabled,
    active,
    count
};

struct Alias {
    std::string_view key;
    RawField field;
    std::uint8_t precedence;  // 0 first
};

constexpr std::array<Alias, 49> aliases{{
    {"routeCategory", RawField::routeCategory, 0},
    {"route_category", RawField::routeCategory, 1},
    {"nodeType", RawField::routeCategory, 2},
    {"node_type", RawField::routeCategory, 3},
    {"routeCategories", RawField::routeCategories, 0},
    {"route_categories", RawField::routeCategories, 1},
    {"nodeType", RawField::nodeType, 0},
    {"node_type", RawField::nodeType, 1},
    {"dedicatedIp", RawField::dedicatedIp, 0},
    {"dedicated_ip", RawField::dedicatedIp, 1},
    {"status", RawField::status, 0},
    {"connectable", RawField::connectable, 0},
    {"expiresAt", RawField::expiresAt, 0},
    {"expires_at", RawField::expiresAt, 1},
    {"createdAt", RawField::createdAt, 0},
    {"created_at", RawField::createdAt, 1},
    {"startsAt", RawField::createdAt, 2},
    {"starts_at", RawField::createdAt, 3},
    {"monthlyTrafficUsedBytes", RawField::monthlyTrafficUsedBytes, 0},
    {"monthly_traffic_used_bytes", RawField::monthlyTrafficUsedBytes, 1},
    {"monthlyTrafficLimitBytes", RawField::monthlyTrafficLimitBytes, 0},
    {"monthly_traffic_limit_bytes", RawField::monthlyTrafficLimitBytes, 1},
    {"tags", RawField::tags, 0},
    {"label", RawField::label, 0},
    {"level", RawField::label, 1},
    {"tier", RawField::label, 2},
    {"country", RawField::country, 0},
    {"countryName", RawField::country, 1},
    {"country_name", RawField::country, 2},
    {"countryCode", RawField::countryCode, 0},
    {"country_code", RawField::countryCode, 1},
    {"cc", RawField::countryCode, 2},
    {"city", RawField::city, 0},
    {"cityName", RawField::city, 1},
    {"city_name", RawField::city, 2},
    {"cityName", RawField::cityName, 0},
    {"city_name", RawField::cityName, 1},
    {"city", RawField::cityName, 2},
    {"cityCode", RawField::cityCode, 0},
    {"city_code", RawField::cityCode, 1},
    {"flag", RawField::flag, 0},
    {"countryFlag", RawField::flag, 1},
    {"country_flag", RawField::flag, 2},
    {"type", RawField::protocol, 0},
    {"isImported", RawField::isImported, 0},
    {"locked", RawField::locked, 0},
    {"available", RawField::available, 0},
    {"enabled", RawField::enabled, 0},
    {"active", RawField::active, 0},
}};

constexpr std::size_t shortestAlias = 2;
constexpr std::size_t longestAlias = 27;

// The aliases ordered by length, and where each length starts: a raw key is compared only with
// the aliases of its own length.
constexpr auto aliasesByLength = [] {
    auto sorted = aliases;
    // Insertion sort: std::stable_sort is not constexpr.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        for (std::size_t j = i; j > 0 && sorted[j].key.size() < sorted[j - 1].key.size(); --j) {
            std::swap(sorted[j], sorted[j - 1]);
        }
    }
    return sorted;
}();
constexpr auto aliasLengthStart = [] {
    std::array<std::uint8_t, longestAlias + 2> start{};
    std::size_t at = 0;
    for (std::size_t length = 0; length <= longestAlias + 1; ++length) {
        while (at < aliasesByLength.size() && aliasesByLength[at].key.size() < length) ++at;
        start[length] = static_cast<std::uint8_t>(at);
    }
    return start;
}();
static_assert(aliasesByLength.front().key.size() == shortestAlias);
static_assert(aliasesByLength.back().key.size() == longestAlias);

template <class Word>
Word load(const char* at) {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Whether `size` bytes at `a` and `b` are the same, for 2 <= size <= longestAlias: a few word
// compares, the last overlapping the one before, and no call.
bool sameBytes(const char* a, const char* b, std::size_t size) {
    if (size >= 8) {
        for (std::size_t at = 0; at + 8 < size; at += 8) {
            if (load<std::uint64_t>(a + at) != load<std::uint64_t>(b + at)) return false;
        }
        return load<std::uint64_t>(a + size - 8) == load<std::uint64_t>(b + size - 8);
    }
    if (size >= 4) {
        return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
               load<std::uint32_t>(a + size - 4) == load<std::uint32_t>(b + size - 4);
    }
    return load<std::uint16_t>(a) == load<std::uint16_t>(b) && a[size - 1] == b[size - 1];
}

// What the raw object holds for each field: the value under the first of its names present.
class RawFields {
public:
    explicit RawFields(const object& raw) {
        found_.fill(nullptr);
        precedence_.fill(0xff);
        for (const auto& member : raw) {
            const std::size_t size = member.key().size();
            if (size < shortestAlias || size > longestAlias) continue;
            const char* key = member.key().data();
            for (std::size_t i = aliasLengthStart[size]; i < aliasLengthStart[size + 1]; ++i) {
                const auto& alias = aliasesByLength[i];
                if (sameBytes(alias.key.data(), key, size)) {
                    set(alias.field, alias.precedence, member.value());
                }
            }
        }
    }

    // nullptr when none of the field's names is present.
    const value* operator[](RawField field) const {
        return found_[static_cast<std::size_t>(field)];
    }

private:
    void set(RawField field, std::uint8_t precedence, const value& found) {
        const auto at = static_cast<std::size_t>(field);
        if (precedence >= precedence_[at]) return;
        precedence_[at] = precedence;
        found_[at] = &found;
    }

    std::array<const value*, static_cast<std::size_t>(RawField::count)> found_;
    std::array<std::uint8_t, static_cast<std::size_t>(RawField::count)> precedence_;
};

// Whether the word is written only in lower-case ASCII letters, digits, "_" and "-": trimming
// and lower-casing leave it as it is.
bool isPlainWord(std::string_view word) {
    for (const char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// `InitialNodeSelectionPolicy::isSelectable` from the fields already found, without looking
// the names up again; any status other than a plain word is left to the policy itself.
bool isSelectable(const RawFields& raw, const ProxyNode& node) {
    using F = RawField;
    if (json::boolValue(raw[F::locked])) return false;
    for (const RawField field : {F::available, F::enabled, F::active}) {
        const value* found = raw[field];
        if (found == nullptr) continue;
        if (!found->is_bool() && !found->is_number() && !found->is_string()) return false;
        if (!json::boolValue(found)) return false;
    }
    const value* status = raw[F::status];
    if (status == nullptr) return true;
    if (!status->is_string()) return InitialNodeSelectionPolicy::isSelectable(node);
    const std::string_view word(status->get_string().data(), status->get_string().size());
    if (!isPlainWord(word)) return InitialNodeSelectionPolicy::isSelectable(node);
    return !InitialNodeSelectionPolicy::isOutOfServiceStatus(word);
}

// Nodes are written one after the other, each read through a chain of pointers (the node's
// member table, then the keys and texts its members point to), mostly not in the cache. The
// memory of the next nodes is asked for ahead of their turn, one link of the chain per step: the
// farthest node's first table lines, a nearer one's whole table (its size now at hand), the
// nearest one what its members point to.
constexpr std::size_t firstLines = 256;
constexpr std::size_t firstLinesAhead = 12;
constexpr std::size_t tableAhead = 8;
constexpr std::size_t pointeesAhead = 4;

void prefetchValue(const value& item) {
    switch (item.kind()) {
        case boost::json::kind::string:
            // Short texts are held inside the value itself.
            __builtin_prefetch(item.get_string().data());
            return;
        case boost::json::kind::array:
            __builtin_prefetch(reinterpret_cast<const void*>(json::tableAddress(item.get_array())));
            return;
        default:
            return;
    }
}

void prefetchAhead(const std::vector<ProxyNode>& nodes, std::size_t position) {
    if (position + firstLinesAhead < nodes.size()) {
        json::prefetchSpan(json::tableAddress(nodes[position + firstLinesAhead].raw), firstLines);
    }
    if (position + tableAhead < nodes.size()) {
        const object& raw = nodes[position + tableAhead].raw;
        const std::size_t size =
            json::kTableHeader + raw.size() * sizeof(boost::json::key_value_pair);
        if (size > firstLines) {
            json::prefetchSpan(json::tableAddress(raw) + firstLines, size - firstLines);
        }
    }
    if (position + pointeesAhead < nodes.size()) {
        for (const auto& member : nodes[position + pointeesAhead].raw) {
            __builtin_prefetch(member.key().data());
            prefetchValue(member.value());
        }
    }
}

// Writes at the end of a string through a pointer: room is made ahead of each piece (the string
// grown past what is written) and the string is cut to what was written when done.
class BlockWriter {
public:
    // Writes over `out` from `from` on; what it held past that is dropped.
    BlockWriter(std::string& out, std::size_t from)
        : out_(out), at_(out.data() + from), end_(out.data() + out.size()) {}
    ~BlockWriter() { out_.resize(size()); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    std::size_t size() const { return static_cast<std::size_t>(at_ - out_.data()); }

    // At least `size` bytes to write at, to be taken with `advance`.
    char* room(std::size_t size) {
        if (static_cast<std::size_t>(end_ - at_) < size) grow(size);
        return at_;
    }
    void advance(std::size_t size) { at_ += size; }

    void put(char c) {
        room(1)[0] = c;
        ++at_;
    }
    void put(const char* bytes, std::size_t size) {
        std::memcpy(room(size), bytes, size);
        at_ += size;
    }
    void put(std::string_view bytes) { put(bytes.data(), bytes.size()); }

private:
    // Grown by a little while the string has the capacity (the new bytes are zeroed), to twice
    // that once it must move.
    void grow(std::size_t size) {
        constexpr std::size_t slack = 1024;
        const std::size_t used = this->size();
        const std::size_t wanted = used + size + slack;
        out_.resize(wanted <= out_.capacity() ? wanted : std::max(wanted, 2 * out_.capacity()));
        at_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* at_;
    char* end_;
};

// What Boost.JSON writes after a backslash for each byte: '"' and '\\' as themselves, the
// two-letter escapes for \b \t \n \f \r, 'u' (\u00xx, lower-case) for the other control
// characters; 0 for every byte written as it is (no "/", DEL or U+2028 escapes, no UTF-8 check).
constexpr auto escapeOf = [] {
    std::array<char, 256> escape{};
    for (std::size_t c = 0; c < 0x20; ++c) escape[c] = 'u';
    escape['\b'] = 'b';
    escape['\t'] = 't';
    escape['\n'] = 'n';
    escape['\f'] = 'f';
    escape['\r'] = 'r';
    escape['"'] = '"';
    escape['\\'] = '\\';
    return escape;
}();

// Whether any of the eight bytes of `word` is escaped: below 0x20, '"' or '\\'. Each test is
// exact for "any byte" (it may mark a byte above the first one found, never miss one).
bool anyEscaped(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t quote = ((word ^ (ones * '"')) - ones) & ~(word ^ (ones * '"')) & highs;
    const std::uint64_t backslash =
        ((word ^ (ones * '\\')) - ones) & ~(word ^ (ones * '\\')) & highs;
    return (control | quote | backslash) != 0;
}

// A JSON string as Boost.JSON writes it: eight bytes at a time where none is escaped.
void putQuoted(BlockWriter& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Every byte may take six.
    char* at = out.room(2 + 6 * text.size());
    char* const start = at;
    *at++ = '"';
    const char* from = text.data();
    const char* const end = from + text.size();
    while (from < end) {
        if (end - from >= 8) {
            const auto word = load<std::uint64_t>(from);
            if (!anyEscaped(word)) {
                std::memcpy(at, &word, 8);
                at += 8;
                from += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(*from++);
        const char escape = escapeOf[c];
        if (escape == 0) {
            *at++ = static_cast<char>(c);
        } else if (escape == 'u') {
            const char sequence[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            std::memcpy(at, sequence, sizeof sequence);
            at += sizeof sequence;
        } else {
            at[0] = '\\';
            at[1] = escape;
            at += 2;
        }
    }
    *at++ = '"';
    out.advance(static_cast<std::size_t>(at - start));
}

void putQuoted(BlockWriter& out, const boost::json::string& text) {
    putQuoted(out, std::string_view(text.data(), text.size()));
}

template <class Integer>
void putInteger(BlockWriter& out, Integer number) {
    constexpr std::size_t longest = 24;
    char* at = out.room(longest);
    const auto written = std::to_chars(at, at + longest, number);
    out.advance(static_cast<std::size_t>(written.ptr - at));
}

// Values as deep as this are written here; deeper ones by Boost.JSON's serialiser, which keeps
// its own stack.
constexpr std::size_t deepestWritten = 16;

// `,"name":`, what goes before a key's value, put together at compile time.
template <std::size_t N>
struct KeyText {
    constexpr KeyText(const char (&name)[N]) {
        text[0] = ',';
        text[1] = '"';
        for (std::size_t i = 0; i + 1 < N; ++i) text[2 + i] = name[i];
        text[N + 1] = '"';
        text[N + 2] = ':';
    }
    char text[N + 3]{};
};

// One node entry's text. Doubles are written by Boost.JSON's serialiser (its number format is
// its own), everything else here as the serialiser writes it.
class EntryWriter {
public:
    EntryWriter(BlockWriter& out, boost::json::serializer& serialiser)
        : out_(out), serialiser_(serialiser) {
        out_.put('{');
    }

    // The first key goes without the comma.
    template <KeyText name, bool first = false>
    EntryWriter& key() {
        constexpr std::size_t skip = first ? 1 : 0;
        out_.put(name.text + skip, sizeof name.text - skip);
        return *this;
    }

    void text(std::string_view text) { putQuoted(out_, text); }
    // `json::text` of the field, quoted.
    void textOf(const value* field, std::string_view fallback = {}) {
        if (field == nullptr) {
            putQuoted(out_, fallback);
        } else if (field->is_string()) {
            putQuoted(out_, field->get_string());
        } else {
            putQuoted(out_, json::text(field));
        }
    }
    void flag(bool on) {
        if (on) {
            out_.put("true", 4);
        } else {
            out_.put("false", 5);
        }
    }
    void integer(std::int64_t number) { putInteger(out_, number); }
    void number(double number) {
        number = json::finiteOrZero(number);
        // The value of most nodes, written as the serialiser writes a positive zero.
        if (std::bit_cast<std::uint64_t>(number) == 0) {
            out_.put("0E0", 3);
            return;
        }
        const value boxed(number);
        serialised(boxed);
    }
    // The field as received; null when absent.
    void asReceived(const value* field) {
        if (field == nullptr) {
            out_.put("null", 4);
            return;
        }
        write(*field, 0);
    }
    // `listOfTexts` of the field as a list of strings.
    void texts(const value* field) {
        out_.put('[');
        if (field != nullptr && field->is_array()) {
            bool first = true;
            for (const auto& element : field->get_array()) {
                if (!first) out_.put(',');
                first = false;
                textOf(&element);
            }
        }
        out_.put(']');
    }

    void close() { out_.put('}'); }
    std::size_t size() const { return out_.size(); }

private:
    void write(const value& field, std::size_t depth) {
        switch (field.kind()) {
            case boost::json::kind::string:
                putQuoted(out_, field.get_string());
                return;
            case boost::json::kind::null:
                out_.put("null", 4);
                return;
            case boost::json::kind::bool_:
                flag(field.get_bool());
                return;
            case boost::json::kind::int64:
                putInteger(out_, field.get_int64());
                return;
            case boost::json::kind::uint64:
                putInteger(out_, field.get_uint64());
                return;
            case boost::json::kind::double_:
                number(field.get_double());
                return;
            case boost::json::kind::array: {
                if (depth == deepestWritten) return serialised(field);
                out_.put('[');
                bool first = true;
                for (const auto& element : field.get_array()) {
                    if (!first) out_.put(',');
                    first = false;
                    write(element, depth + 1);
                }
                out_.put(']');
                return;
            }
            case boost::json::kind::object: {
                if (depth == deepestWritten) return serialised(field);
                out_.put('{');
                bool first = true;
                for (const auto& member : field.get_object()) {
                    if (!first) out_.put(',');
                    first = false;
                    putQuoted(out_, std::string_view(member.key().data(), member.key().size()));
                    out_.put(':');
                    write(member.value(), depth + 1);
                }
                out_.put('}');
                return;
            }
        }
    }

    void serialised(const value& field) {
        if (!json::allFinite(field)) {
            value finite(field);
            json::makeFinite(finite);
            return serialised(finite);
        }
        constexpr std::size_t step = 256;
        serialiser_.reset(&field);
        while (!serialiser_.done()) {
            const auto written = serialiser_.read(out_.room(step), step);
            out_.advance(written.size());
        }
    }

    BlockWriter& out_;
    boost::json::serializer& serialiser_;
};

// Writes the node's entry; returns where the value of "selected" starts.
std::size_t writeNodeEntry(BlockWriter& out, boost::json::serializer& serialiser,
                           const ProxyNode& node, bool selected) {
    const RawFields raw(node.raw);
    using F = RawField;
    EntryWriter entry(out, serialiser);
    entry.key<"id", true>().text(node.id);
    entry.key<"name">().text(node.name);
    entry.key<"region">().text(node.region);
    entry.key<"tier">().text(node.tier);
    entry.key<"tag">().text(node.tag);
    entry.key<"routeCategory">().textOf(raw[F::routeCategory]);
    entry.key<"routeCategories">().asReceived(raw[F::routeCategories]);
    entry.key<"nodeType">().textOf(raw[F::nodeType], "public_node");
    entry.key<"dedicatedIp">().textOf(raw[F::dedicatedIp]);
    entry.key<"status">().textOf(raw[F::status], "available");
    entry.key<"connectable">().flag(raw[F::connectable] != nullptr
                                        ? json::boolValue(raw[F::connectable])
                                        : isSelectable(raw, node));
    entry.key<"expiresAt">().textOf(raw[F::expiresAt]);
    entry.key<"createdAt">().textOf(raw[F::createdAt]);
    entry.key<"monthlyTrafficUsedBytes">().number(json::number(raw[F::monthlyTrafficUsedBytes]));
    entry.key<"monthlyTrafficLimitBytes">().asReceived(raw[F::monthlyTrafficLimitBytes]);
    entry.key<"tags">().texts(raw[F::tags]);
    entry.key<"label">().textOf(raw[F::label]);
    entry.key<"country">().textOf(raw[F::country]);
    entry.key<"countryCode">().textOf(raw[F::countryCode]);
    entry.key<"city">().textOf(raw[F::city]);
    entry.key<"cityName">().textOf(raw[F::cityName]);
    entry.key<"cityCode">().textOf(raw[F::cityCode]);
    entry.key<"flag">().textOf(raw[F::flag]);
    entry.key<"protocol">().textOf(raw[F::protocol]);
    entry.key<"isImported">().flag(json::boolValue(raw[F::isImported]));
    entry.key<"latencyMs">().integer(node.latencyMs);
    entry.key<"load">().integer(node.load);
    entry.key<"selected">();
    const std::size_t selectedAt = entry.size();
    entry.flag(selected);
    entry.key<"locked">().flag(json::boolValue(raw[F::locked]));
    entry.close();
    return selectedAt;
}

}  // namespace

std::size_t appendNodeEntry(std::string& out, const ProxyNode& node, bool selected) {
    BlockWriter writer(out, out.size());
    boost::json::serializer serialiser;
    return writeNodeEntry(writer, serialiser, node, selected);
}

void NodeListText::listChanged() {
    current_ = false;
    changed_.clear();
}

void NodeListText::nodeChanged(std::size_t index) {
    if (!current_) return;  // written in full anyway
    // Past as many changes as entries, writing everything again is no dearer.
    if (index >= entries_.size() || changed_.size() >= entries_.size()) {
        listChanged();
        return;
    }
    changed_.push_back(index);
}

void NodeListText::append(std::string& out, const std::vector<ProxyNode>& nodes,
                          std::string_view selectedNodeId) {
    if (!current_ || nodes.size() != entries_.size()) {
        rebuild(nodes);
    } else if (!changed_.empty()) {
        rewriteChanged(nodes);
    }
    // Only the selected entries differ from the text as written.
    constexpr std::size_t falseLength = std::string_view("false").size();
    std::size_t from = 0;
    for (const auto& entry : entries_) {
        if (entry.id != selectedNodeId) continue;
        const std::size_t flag = entry.begin + entry.selectedFlag;
        out.append(text_, from, flag - from);
        out.append("true");
        from = flag + falseLength;
    }
    out.append(text_, from);
}

void NodeListText::rebuild(const std::vector<ProxyNode>& nodes) {
    // Until the text is whole again: a throw on the way leaves it to be written afresh.
    current_ = false;
    changed_.clear();
    entries_.clear();
    entries_.reserve(nodes.size());
    {
        // Written over the old text, whose room is kept.
        BlockWriter writer(text_, 0);
        boost::json::serializer serialiser;
        writer.put('[');
        for (std::size_t position = 0; position < nodes.size(); ++position) {
            prefetchAhead(nodes, position);
            const ProxyNode& node = nodes[position];
            if (position != 0) writer.put(',');
            const std::size_t begin = writer.size();
            const std::size_t flag = writeNodeEntry(writer, serialiser, node, false);
            entries_.push_back({node.id, begin, writer.size() - begin, flag - begin});
        }
        writer.put(']');
    }
    current_ = true;
}

void NodeListText::rewriteChanged(const std::vector<ProxyNode>& nodes) {
    current_ = false;
    std::sort(changed_.begin(), changed_.end());
    changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());

    // A new text as long as the old one (a latency of as many digits) is written over it.
    std::size_t next = 0;
    std::size_t writtenFlag = 0;
    for (; next < changed_.size(); ++next) {
        Entry& entry = entries_[changed_[next]];
        const ProxyNode& node = nodes[changed_[next]];
        written_.clear();
        writtenFlag = appendNodeEntry(written_, node, false);
        if (written_.size() != entry.length) break;
        text_.replace(entry.begin, entry.length, written_);
        entry.id = node.id;
        entry.selectedFlag = writtenFlag;
    }

    // From the first that changed its length on, the entries move: the text is put together
    // again, runs of unchanged entries copied whole.
    if (next < changed_.size()) {
        std::size_t copiedTo = entries_[changed_[next]].begin;  // of the old text
        spare_.assign(text_, 0, copiedTo);
        std::ptrdiff_t shift = 0;  // from an old place to the new one
        for (std::size_t at = changed_[next]; at < entries_.size(); ++at) {
            Entry& entry = entries_[at];
            if (next == changed_.size() || changed_[next] != at) {
                entry.begin =
                    static_cast<std::size_t>(static_cast<std::ptrdiff_t>(entry.begin) + shift);
                continue;
            }
            spare_.append(text_, copiedTo, entry.begin - copiedTo);
            const std::size_t begin = spare_.size();
            std::size_t flag;
            if (written_.empty()) {
                flag = appendNodeEntry(spare_, nodes[at], false) - begin;
            } else {
                spare_.append(written_);  // the one written above
                flag = writtenFlag;
                written_.clear();
            }
            copiedTo = entry.begin + entry.length;
            entry.id = nodes[at].id;
            entry.begin = begin;
            entry.length = spare_.size() - begin;
            entry.selectedFlag = flag;
            shift =
                static_cast<std::ptrdiff_t>(spare_.size()) - static_cast<std::ptrdiff_t>(copiedTo);
            ++next;
        }
        spare_.append(text_, copiedTo);
        text_.swap(spare_);
    }
    changed_.clear();
    current_ = true;
}

void appendJSON(std::string& out, const object& value) {
    serialiseInto(out, value);
}

void appendJSON(std::string& out, const array& value) {
    serialiseInto(out, value);
}

object planEntry(const PlanItem& plan) {
    const auto& raw = plan.raw;
    const auto quota = TrafficQuotaPolicy::quota(raw);
    return object{
        {"id", plan.id},
        {"name", plan.name},
        {"level", integerOf(raw, {"level"})},
        {"priceCents", plan.priceCents},
        {"currency", plan.currency},
        {"trafficBytes", limitValue(quota)},
        {"trafficMode", quota.mode},
        {"trafficLimitBytes", limitValue(quota)},
        {"unlimitedData", asReceived(raw, {"unlimitedData", "unlimited_data"})},
        {"durationDays", plan.durationDays},
        {"deviceLimit", integerOf(raw, {"deviceLimit", "device_limit"})},
        {"description", textArray(listOfTexts(raw.if_contains("description")))},
    };
}

object pendingPaymentEntry(const PendingPlanPaymentRecord& record) {
    return object{
        {"orderId", record.orderID},
        {"planId", record.planID},
        {"planCode", record.planCode},
        {"planName", record.planName},
        {"months", record.months},
        {"durationDays", record.durationDays},
        {"amountCents", record.amountCents},
        {"createdAt", record.createdAt},
        {"paymentExpiresAt", record.paymentExpiresAt},
        {"currency", record.currency},
        {"walletAppliedCents", record.walletAppliedCents},
        {"externalAmountCents", record.externalAmountCents},
        {"status", "pending"},
    };
}

object applicationRuleEntry(const ApplicationRoutingRule& rule, std::string icon) {
    return object{
        {"displayName", rule.displayName}, {"bundleIdentifier", rule.bundleIdentifier},
        {"icon", std::move(icon)},         {"processName", rule.processName},
        {"action", rawValue(rule.action)},
    };
}

object installedApplicationEntry(const MacApplicationInfo& application, std::string icon) {
    return object{
        {"displayName", application.displayName},
        {"bundleIdentifier", application.bundleIdentifier},
        {"icon", std::move(icon)},
        {"processName", application.processName},
        {"running", application.running},
    };
}

std::optional<std::string> tickerItemKey(const object& item) {
    const auto id = wholeNumber(item.if_contains("id"));
    const auto revision = wholeNumber(item.if_contains("revision"));
    if (!id || !revision) return std::nullopt;
    return std::to_string(*id) + ":" + std::to_string(*revision);
}

}  // namespace tavrin::snapshot
