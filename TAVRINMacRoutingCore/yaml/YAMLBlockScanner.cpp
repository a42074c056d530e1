#include "TAVRINMacRoutingCore/yaml/YAMLBlockScanner.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tavrin::yaml::detail {
namespace {

// Characters that libyaml reads without complaint and that mean nothing special to it here:
// printable ASCII, line feeds, and UTF-8 of printable characters that are neither line breaks
// nor byte order marks. Tabs and carriage returns are left to libyaml.
constexpr std::uint64_t kHighBits = 0x8080808080808080u;
constexpr std::uint64_t kOnes = 0x0101010101010101u;

std::uint64_t load(const unsigned char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Eight bytes at a time: whether none has its high bit set.
bool asciiOnly(const char* text, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        if (load(p + i) & kHighBits) return false;
    }
    for (; i < size; ++i) {
        if (p[i] >= 0x80) return false;
    }
    return true;
}

bool onlyPlainCharacters(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // A word of printable ASCII passes at once: no high bit, no byte below 0x20, no 0x7F.
        if (end - p >= 8) {
            const std::uint64_t word = load(p);
            const std::uint64_t below = (word - 0x20 * kOnes) & ~word & kHighBits;
            const std::uint64_t del =
                ((word ^ (0x7F * kOnes)) - kOnes) & ~(word ^ (0x7F * kOnes)) & kHighBits;
            if ((word & kHighBits) == 0 && below == 0 && del == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char lead = *p;
        if (lead < 0x80) {
            if ((lead < 0x20 && lead != '\n') || lead == 0x7F) return false;
            ++p;
            continue;
        }
        int length = 0;
        std::uint32_t code = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return false;
        }
        if (end - p < length) return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3Fu);
        }
        const bool shortest = (length == 2 && code >= 0x80) || (length == 3 && code >= 0x800) ||
                              (length == 4 && code >= 0x10000);
        const bool printable = (code >= 0xA0 && code <= 0xD7FF) ||
                               (code >= 0xE000 && code <= 0xFFFD) ||
                               (code >= 0x10000 && code <= 0x10FFFF);
        if (!shortest || !printable || code == 0xFEFF || code == 0x2028 || code == 0x2029)
            return false;
        p += length;
    }
    return true;
}

// The first of [from, to) that is `a` or `b`, or `to`; eight bytes at a time, since values
// (names, ids, servers) are most of a configuration's bytes.
std::size_t findEither(std::string_view text, std::size_t from, std::size_t to, char a, char b) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::uint64_t manyA = kOnes * static_cast<unsigned char>(a);
    const std::uint64_t manyB = kOnes * static_cast<unsigned char>(b);
    std::size_t i = from;
    for (; i + 8 <= to; i += 8) {
        const std::uint64_t word = load(p + i);
        const std::uint64_t xa = word ^ manyA;
        const std::uint64_t xb = word ^ manyB;
        // A byte equal to a or b is zero in xa or xb; the lowest flag is exact.
        const std::uint64_t found = (((xa - kOnes) & ~xa) | ((xb - kOnes) & ~xb)) & kHighBits;
        if (found != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<std::size_t>(std::countr_zero(found)) / 8;
            break;
        }
    }
    for (; i < to; ++i) {
        if (p[i] == static_cast<unsigned char>(a) || p[i] == static_cast<unsigned char>(b))
            return i;
    }
    return to;
}

// Character classes, looked up per byte.
enum : std::uint8_t {
    kIndicator = 1,  // gives a scalar's first character another meaning
    kKeyStop = 2,    // not in a key read here
    kFlowStop = 4,   // not in a flow scalar read here
};

constexpr std::array<std::uint8_t, 256> makeClasses() {
    std::array<std::uint8_t, 256> classes{};
    for (const char c : std::string_view("-?:,[]{}#&*!|>'\"%@`"))
        classes[static_cast<unsigned char>(c)] |= kIndicator;
    for (const char c : std::string_view("#'\",[]{}"))
        classes[static_cast<unsigned char>(c)] |= kKeyStop;
    for (const char c : std::string_view("[{}#:"))
        classes[static_cast<unsigned char>(c)] |= kFlowStop;
    return classes;
}

constexpr std::array<std::uint8_t, 256> kClasses = makeClasses();

bool is(char c, std::uint8_t kind) {
    return (kClasses[static_cast<unsigned char>(c)] & kind) != 0;
}

bool isIndicator(char c) {
    return is(c, kIndicator);
}

// In block context "-", "?" and ":" start a plain scalar when a non-blank follows.
bool startsPlainInBlock(std::string_view line, std::size_t p) {
    const char c = line[p];
    if (!isIndicator(c)) return true;
    return (c == '-' || c == '?' || c == ':') && p + 1 < line.size() && line[p + 1] != ' ';
}

// libyaml refuses a simple key longer than 1024 characters.
constexpr std::size_t kLongestKey = 1000;

class BlockScanner {
public:
    BlockScanner(std::string_view text, YAMLEventSink& sink)
        : text_(text), sink_(sink), columns_(sink.wantsColumns()) {}

    bool run() {
        if (!onlyPlainCharacters(text_)) return false;
        if (!emit(YAMLEventType::streamStart, 0, 0)) return false;
        std::size_t pos = 0;
        while (pos < text_.size()) {
            lineStart_ = pos;
            const std::size_t newline = text_.find('\n', pos);
            lineEnd_ = newline == std::string_view::npos ? text_.size() : newline;
            lineASCII_ = !columns_ || asciiOnly(text_.data() + lineStart_, lineEnd_ - lineStart_);
            if (!line()) return false;
            if (newline == std::string_view::npos) break;
            pos = newline + 1;
            ++line_;
            lineStart_ = pos;
            lineEnd_ = pos;
            lineASCII_ = true;
        }
        // An empty stream or a lone comment: libyaml's own reading is cheap enough.
        if (!started_) return false;
        const std::size_t end = text_.size();
        while (!stack_.empty()) {
            if (!closeTop(end)) return false;
        }
        return emit(YAMLEventType::documentEnd, end, end) &&
               emit(YAMLEventType::streamEnd, end, end);
    }

private:
    struct Open {
        bool mapping = true;
        std::size_t indent = 0;
        bool pendingValue = false;  // a key whose value is not known yet
        YAMLMark afterColon;
    };

    // Offsets on the current line (or its end).
    YAMLMark mark(std::size_t offset) const {
        std::size_t column = offset - lineStart_;
        if (!columns_) return {offset, line_, 0};
        if (!lineASCII_) {
            column = 0;
            for (std::size_t i = lineStart_; i < offset; ++i) {
                if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
            }
        }
        return {offset, line_, column};
    }

    bool emit(YAMLEventType type, std::size_t from, std::size_t to) {
        YAMLEvent event;
        event.type = type;
        event.start = mark(from);
        event.end = mark(to);
        return sink_.onEvent(event);
    }

    bool emitScalar(std::size_t from, std::size_t to, std::string_view value,
                    YAMLScalarStyle style) {
        YAMLEvent event;
        event.type = YAMLEventType::scalar;
        event.start = mark(from);
        event.end = mark(to);
        event.value = value;
        event.style = style;
        return sink_.onEvent(event);
    }

    // libyaml puts an empty value at the end of the colon before it.
    bool emitEmpty(const YAMLMark& at) {
        YAMLEvent event;
        event.type = YAMLEventType::scalar;
        event.start = at;
        event.end = at;
        return sink_.onEvent(event);
    }

    bool closeTop(std::size_t at) {
        const Open top = stack_.back();
        if (top.mapping && top.pendingValue && !emitEmpty(top.afterColon)) return false;
        stack_.pop_back();
        return emit(top.mapping ? YAMLEventType::mappingEnd : YAMLEventType::sequenceEnd, at, at);
    }

    bool open(bool mapping, std::size_t at) {
        stack_.push_back({mapping, at - lineStart_, false, {}});
        return emit(mapping ? YAMLEventType::mappingStart : YAMLEventType::sequenceStart, at, at);
    }

    std::string_view currentLine() const { return text_.substr(lineStart_, lineEnd_ - lineStart_); }

    bool isDash(std::size_t p) const {
        return text_[p] == '-' && (p + 1 == lineEnd_ || text_[p + 1] == ' ');
    }

    std::size_t skipBlanks(std::size_t p) const {
        while (p < lineEnd_ && text_[p] == ' ') ++p;
        return p;
    }

    bool line() {
        const std::size_t p = skipBlanks(lineStart_);
        if (p == lineEnd_ || text_[p] == '#') return true;
        const std::size_t indent = p - lineStart_;
        if (indent == 0) {
            const std::string_view head = text_.substr(p, 3);
            if (head == "---" || head == "..." || text_[p] == '%') return false;
        }
        const bool dash = isDash(p);
        if (!started_) {
            if (indent != 0) return false;
            started_ = true;
            return emit(YAMLEventType::documentStart, p, p) && open(!dash, p) && entry(p);
        }
        while (!stack_.empty() && stack_.back().indent > indent) {
            if (!closeTop(p)) return false;
        }
        if (stack_.empty()) return false;
        Open& top = stack_.back();
        if (top.mapping && top.pendingValue) {
            if (indent > top.indent) {
                top.pendingValue = false;
                return open(!dash, p) && entry(p);
            }
            // A sequence at its key's own indentation is left to libyaml.
            if (dash) return false;
            top.pendingValue = false;
            if (!emitEmpty(top.afterColon)) return false;
        }
        if (indent != top.indent || top.mapping == dash) return false;
        return entry(p);
    }

    bool entry(std::size_t p) { return stack_.back().mapping ? keyLine(p) : dashLine(p); }

    // "key: value", "key:" with the value on the lines below.
    bool keyLine(std::size_t p) {
        if (isIndicator(text_[p]) &&
            !(text_[p] == '-' && startsPlainInBlock(currentLine(), p - lineStart_)))
            return false;
        std::size_t colon = std::string_view::npos;
        for (std::size_t i = p; i < lineEnd_; ++i) {
            const char c = text_[i];
            if (c == ':' && (i + 1 == lineEnd_ || text_[i + 1] == ' ')) {
                colon = i;
                break;
            }
            if (is(c, kKeyStop)) return false;
        }
        if (colon == std::string_view::npos) return false;
        std::size_t keyEnd = colon;
        while (keyEnd > p && text_[keyEnd - 1] == ' ') --keyEnd;
        if (keyEnd - p > kLongestKey) return false;
        if (!emitScalar(p, keyEnd, text_.substr(p, keyEnd - p), YAMLScalarStyle::plain))
            return false;
        const std::size_t value = skipBlanks(colon + 1);
        if (value == lineEnd_) {
            Open& top = stack_.back();
            top.pendingValue = true;
            top.afterColon = mark(colon + 1);
            return true;
        }
        return inlineValue(value);
    }

    // "- value", "- key: value" (a mapping that starts on the entry's line).
    bool dashLine(std::size_t p) {
        const std::size_t value = skipBlanks(p + 1);
        if (value == lineEnd_ || isDash(value)) return false;
        const char c = text_[value];
        if (c != '"' && c != '\'' && c != '[') {
            for (std::size_t i = findEither(text_, value, lineEnd_, ':', ':'); i < lineEnd_;
                 i = findEither(text_, i + 1, lineEnd_, ':', ':')) {
                if (i + 1 == lineEnd_ || text_[i + 1] == ' ')
                    return open(true, value) && keyLine(value);
            }
        }
        return inlineValue(value);
    }

    // One node that ends its line.
    bool inlineValue(std::size_t p) {
        std::size_t after = std::string_view::npos;
        const char c = text_[p];
        if (c == '"' || c == '\'') {
            after = quoted(p);
        } else if (c == '[') {
            after = flowSequence(p);
        } else {
            if (!startsPlainInBlock(currentLine(), p - lineStart_)) return false;
            for (std::size_t i = findEither(text_, p, lineEnd_, '#', ':'); i < lineEnd_;
                 i = findEither(text_, i + 1, lineEnd_, '#', ':')) {
                if (text_[i] == '#' || i + 1 == lineEnd_ || text_[i + 1] == ' ') return false;
            }
            std::size_t end = lineEnd_;
            while (end > p && text_[end - 1] == ' ') --end;
            return emitScalar(p, end, text_.substr(p, end - p), YAMLScalarStyle::plain);
        }
        return after != std::string_view::npos && skipBlanks(after) == lineEnd_;
    }

    // A quoted scalar closed on its own line and without escapes; the offset past it.
    std::size_t quoted(std::size_t p) {
        const char quote = text_[p];
        const std::size_t close = text_.substr(0, lineEnd_).find(quote, p + 1);
        if (close == std::string_view::npos || close >= lineEnd_) return std::string_view::npos;
        const std::string_view content = text_.substr(p + 1, close - p - 1);
        if (quote == '"' && content.find('\\') != std::string_view::npos)
            return std::string_view::npos;
        if (quote == '\'' && close + 1 < lineEnd_ && text_[close + 1] == '\'')
            return std::string_view::npos;
        const auto style =
            quote == '"' ? YAMLScalarStyle::doubleQuoted : YAMLScalarStyle::singleQuoted;
        if (!emitScalar(p, close + 1, content, style)) return std::string_view::npos;
        return close + 1;
    }

    // "[a, "b", 3]" of scalars on one line; the offset past it.
    std::size_t flowSequence(std::size_t p) {
        constexpr auto declined = std::string_view::npos;
        YAMLEvent start;
        start.type = YAMLEventType::sequenceStart;
        start.start = mark(p);
        start.end = mark(p + 1);
        start.flow = true;
        if (!sink_.onEvent(start)) return declined;
        std::size_t i = skipBlanks(p + 1);
        if (i < lineEnd_ && text_[i] == ']')
            return emit(YAMLEventType::sequenceEnd, i, i + 1) ? i + 1 : declined;
        for (;;) {
            if (i >= lineEnd_) return declined;
            const char c = text_[i];
            if (c == '"' || c == '\'') {
                i = quoted(i);
                if (i == declined) return declined;
            } else {
                if (isIndicator(c) &&
                    !(c == '-' && i + 1 < lineEnd_ &&
                      std::string_view(" ,]").find(text_[i + 1]) == std::string_view::npos))
                    return declined;
                std::size_t j = i;
                while (j < lineEnd_ && text_[j] != ',' && text_[j] != ']') {
                    if (is(text_[j], kFlowStop)) return declined;
                    ++j;
                }
                if (j == lineEnd_) return declined;
                std::size_t end = j;
                while (end > i && text_[end - 1] == ' ') --end;
                if (end == i) return declined;
                if (!emitScalar(i, end, text_.substr(i, end - i), YAMLScalarStyle::plain))
                    return declined;
                i = j;
            }
            i = skipBlanks(i);
            if (i >= lineEnd_) return declined;
            if (text_[i] == ']')
                return emit(YAMLEventType::sequenceEnd, i, i + 1) ? i + 1 : declined;
            if (text_[i] != ',') return declined;
            i = skipBlanks(i + 1);
            if (i >= lineEnd_ || text_[i] == ']') return declined;
        }
    }

    std::string_view text_;
    YAMLEventSink& sink_;
    std::vector<Open> stack_;
    std::size_t lineStart_ = 0;
    std::size_t lineEnd_ = 0;
    std::size_t line_ = 0;
    bool lineASCII_ = true;
    bool started_ = false;
    bool columns_ = true;
};

}  // namespace

bool scanPlainBlockYAML(std::string_view text, YAMLEventSink& sink) {
    return BlockScanner(text, sink).run();
}

}  // namespace tavrin::yaml::detail
