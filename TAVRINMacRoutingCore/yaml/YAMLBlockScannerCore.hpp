#pragma once
// The block scanner itself (internal to the YAML layer), a template over its sink so that a sink
// of a known type (the tape's) takes its events without a virtual call. Two roads read a line:
// the vector road classifies the text once, in 64-byte SSE2 blocks, and answers a line's
// searches from bit masks (lines of up to 63 bytes); the scalar road searches byte by byte and
// reads every other line, and every line of a build without SSE2. Both give the same events.
#include "TAVRINMacRoutingCore/yaml/YAMLBlockScanner.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLEvent.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__) && defined(__GNUC__)
// AVX2 for the blocks where the CPU has it, chosen when the scan starts.
#define TAVRIN_BLOCKSCAN_AVX2 1
#include <immintrin.h>
#endif
#endif

namespace tavrin::yaml::detail {

namespace blockscan {

constexpr std::uint64_t kHighBits = 0x8080808080808080u;
constexpr std::uint64_t kOnes = 0x0101010101010101u;

inline std::uint64_t load(const unsigned char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Eight bytes at a time: whether none has its high bit set.
inline bool asciiOnly(const char* text, std::size_t size) {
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

// One character of two to four bytes at p (p < end, *p >= 0x80): its length, or 0 when it is
// not well-formed UTF-8 of a printable character that is neither a line break nor a byte order
// mark.
[[gnu::always_inline]] inline int plainCharacterLength(const unsigned char* p,
                                                       const unsigned char* end) {
    const unsigned char lead = *p;
    const std::ptrdiff_t left = end - p;
    const auto tail = [p](int i) { return (p[i] & 0xC0) == 0x80; };
    if (lead < 0xE0) {
        // Two bytes: printable from 0xA0 (C2 A0), so C0, C1 (not the shortest form) and a
        // lone tail byte (80 to BF) are refused.
        if (lead < 0xC2 || left < 2 || !tail(1)) return 0;
        return lead != 0xC2 || p[1] >= 0xA0 ? 2 : 0;
    }
    if ((lead & 0xF0) == 0xE0) {
        if (left < 3 || !tail(1) || !tail(2)) return 0;
        const std::uint32_t code = (lead & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        const bool printable =
            (code >= 0x800 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD);
        return printable && code != 0xFEFF && code != 0x2028 && code != 0x2029 ? 3 : 0;
    }
    if ((lead & 0xF8) == 0xF0) {
        if (left < 4 || !tail(1) || !tail(2) || !tail(3)) return 0;
        const std::uint32_t code =
            (lead & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
        return code >= 0x10000 && code <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

// Characters that libyaml reads without complaint and that mean nothing special to it here:
// printable ASCII, line feeds, and UTF-8 of printable characters that are neither line breaks
// nor byte order marks. Tabs and carriage returns are left to libyaml.
inline bool onlyPlainCharactersScalar(const unsigned char* p, const unsigned char* end) {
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
        const int length = plainCharacterLength(p, end);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

inline bool onlyPlainCharacters(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return onlyPlainCharactersScalar(p, p + text.size());
}

// The first of [from, to) that is `a` or `b`, or `to`; eight bytes at a time.
inline std::size_t findEither(std::string_view text, std::size_t from, std::size_t to, char a,
                              char b) {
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

inline constexpr std::array<std::uint8_t, 256> kClasses = makeClasses();

inline bool is(char c, std::uint8_t kind) {
    return (kClasses[static_cast<unsigned char>(c)] & kind) != 0;
}

inline bool isIndicator(char c) {
    return is(c, kIndicator);
}

// libyaml refuses a simple key longer than 1024 characters.
constexpr std::size_t kLongestKey = 1000;

// A line's bytes by class, bit i for the line's byte i; only for lines of up to 63 bytes, so
// that the bit past the line's last byte (its end) exists too.
struct LineBits {
    std::uint64_t space = 0;
    std::uint64_t colonEnd = 0;  // ':' before a blank or the line's end
    // '#', quotes, '\\', ',', brackets and braces (and a few bytes that come along): what a key,
    // a plain value or a quoted one may have to stop at.
    std::uint64_t special = 0;
    std::uint64_t high = 0;  // bytes of non-ASCII characters
    std::size_t length = 0;
};

// Bits at and above `q` (q < 64).
inline std::uint64_t bitsFrom(std::size_t q) {
    return ~std::uint64_t{0} << q;
}

// Bits below `q` (q < 64).
inline std::uint64_t bitsBelow(std::size_t q) {
    return (std::uint64_t{1} << q) - 1;
}

#if defined(__SSE2__)
// The text in blocks of 64 bytes, each classified once as the lines reach it (a few blocks are
// kept), its characters checked on the way as onlyPlainCharacters does.
class BlockBits {
public:
    BlockBits(std::string_view text, [[maybe_unused]] bool wide)
        : text_(reinterpret_cast<const unsigned char*>(text.data())),
          size_(text.size()),
          checked_(text_)
#if defined(TAVRIN_BLOCKSCAN_AVX2)
          ,
          wide_(wide)
#endif
    {
    }

    // The 64 bytes from `offset` on, bit i for byte offset + i; bytes past the text's end count
    // as line feeds. False when a character so far is outside the plain set.
    [[gnu::always_inline]] bool line(std::size_t offset, bool columns, LineBits& out) {
        const std::size_t block = offset / 64;
        if (next_ <= block + 1) classifyUpTo(block + kRing - 1);
        if (!plain_) return false;
        const auto shift = static_cast<unsigned>(offset % 64);
        const Masks& low = ring_[block % kRing];
        // A line that ends in its first block needs nothing of the next one.
        if (const std::uint64_t newline = low.newline >> shift; newline != 0) {
            take(newline, low.space >> shift, low.colon >> shift, low.special >> shift,
                 columns ? low.high >> shift : 0, out);
            return true;
        }
        const Masks& high = ring_[(block + 1) % kRing];
        // Two shifts for the high block's part, so that a shift of 0 takes none of it.
        const auto join = [shift](std::uint64_t a, std::uint64_t b) {
            return (a >> shift) | ((b << 1) << (63 - shift));
        };
        const std::uint64_t newline = join(low.newline, high.newline);
        if (newline == 0) {
            out.length = 64;  // longer than the bits: read on the scalar road
            return true;
        }
        take(newline, join(low.space, high.space), join(low.colon, high.colon),
             join(low.special, high.special), columns ? join(low.high, high.high) : 0, out);
        return true;
    }

    // A line's bits from the masks at its start (bit 0 its first byte).
    static void take(std::uint64_t newline, std::uint64_t space, std::uint64_t colon,
                     std::uint64_t special, std::uint64_t high, LineBits& out) {
        const auto length = static_cast<std::size_t>(std::countr_zero(newline));
        const std::uint64_t inLine = bitsBelow(length);
        out.length = length;
        out.space = space & inLine;
        out.colonEnd = colon & inLine & ((out.space | (std::uint64_t{1} << length)) >> 1);
        out.special = special & inLine;
        out.high = high & inLine;
    }

    // Checks the characters of the blocks no line reached.
    bool finish() {
        if (next_ * 64 < size_) classifyUpTo((size_ - 1) / 64);
        return plain_;
    }

private:
    struct Masks {
        std::uint64_t newline = 0;
        std::uint64_t space = 0;
        std::uint64_t colon = 0;
        std::uint64_t special = 0;
        std::uint64_t high = 0;
    };
    // Blocks are classified up to six past the one after a line's first (see line): a ring of
    // eight keeps both of a line's blocks.
    static constexpr std::size_t kRing = 8;

    // Blocks from next_ to `last`: the whole ones in one run, the text's last (partial) block
    // and those past its end one by one.
    [[gnu::noinline]] void classifyUpTo(std::size_t last) {
        const std::size_t whole = std::min(last + 1, size_ / 64);
        if (next_ < whole) {
#if defined(TAVRIN_BLOCKSCAN_AVX2)
            const bool refused = wide_ ? classifyRunAVX2(text_, next_, whole, ring_.data())
                                       : classifyRunSSE2(text_, next_, whole, ring_.data());
#else
            const bool refused = classifyRunSSE2(text_, next_, whole, ring_.data());
#endif
            if (refused) plain_ = false;
            for (; next_ < whole; ++next_) checkCharacters(next_);
        }
        for (; next_ <= last; ++next_) classify(next_);
    }

    void classify(std::size_t block) {
        Masks& masks = ring_[block % kRing];
        const std::size_t start = block * 64;
        if (start >= size_) {
            masks = {};
            masks.newline = ~std::uint64_t{0};
            return;
        }
        const unsigned char* p = text_ + start;
        // The last block is read from a copy; the padding ends the last line there.
        alignas(32) unsigned char tail[64];
        if (size_ - start < 64) {
            std::memcpy(tail, p, size_ - start);
            std::memset(tail + (size_ - start), '\n', 64 - (size_ - start));
            p = tail;
        }
#if defined(TAVRIN_BLOCKSCAN_AVX2)
        const bool refused = wide_ ? classifyOneAVX2(p, masks) : classifySSE2(p, masks);
#else
        const bool refused = classifySSE2(p, masks);
#endif
        if (refused) plain_ = false;
        checkCharacters(block);
    }

    // Each byte of 0x80 and up starts a character or is inside one checked whole; a
    // character's bytes leave the mask once it is checked (one that began in the block before
    // is left out from the start). Blocks are checked in order.
    [[gnu::always_inline]] void checkCharacters(std::size_t block) {
        const std::size_t start = block * 64;
        std::uint64_t high = ring_[block % kRing].high;
        if (high == 0) return;
        if (checked_ > text_ + start)
            high &= bitsFrom(static_cast<std::size_t>(checked_ - (text_ + start)));
        while (high != 0) {
            const auto at = static_cast<std::size_t>(std::countr_zero(high));
            const int length = plainCharacterLength(text_ + start + at, text_ + size_);
            if (length == 0) {
                plain_ = false;
                return;
            }
            const std::size_t after = at + static_cast<std::size_t>(length);
            if (after >= 64) {
                checked_ = text_ + start + after;
                break;
            }
            high &= bitsFrom(after);
        }
    }

    // Whole blocks [first, end) into the ring; true when a byte of one is refused.
    static bool classifyRunSSE2(const unsigned char* text, std::size_t first, std::size_t end,
                                Masks* ring) {
        bool refused = false;
        for (std::size_t block = first; block < end; ++block)
            refused |= classifySSE2(text + block * 64, ring[block % kRing]);
        return refused;
    }

    // The masks of 64 bytes; true when one of them is refused: bytes up to 0x1F other than
    // line feeds, and 0x7F.
    [[gnu::always_inline]] static inline bool classifySSE2(const unsigned char* p, Masks& masks) {
        const __m128i newlines = _mm_set1_epi8('\n');
        const __m128i spaces = _mm_set1_epi8(' ');
        const __m128i colons = _mm_set1_epi8(':');
        const __m128i quoteToComma = _mm_set1_epi8('"');
        const __m128i ten = _mm_set1_epi8(10);
        const __m128i bit5 = _mm_set1_epi8(0x20);
        const __m128i braces = _mm_set1_epi8('{');
        const __m128i two = _mm_set1_epi8(2);
        const __m128i one = _mm_set1_epi8(1);
        const __m128i lowest = _mm_set1_epi8(0x21);
        std::uint64_t newline = 0;
        std::uint64_t space = 0;
        std::uint64_t colon = 0;
        std::uint64_t special = 0;
        std::uint64_t high = 0;
        std::uint64_t low = 0;
#pragma GCC unroll 4
        for (int part = 0; part < 4; ++part) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
            // '"' to ',' (with '$' to '+' along: readers look at the byte itself), and '[', '\\',
            // ']' with '{', '|', '}', which differ from them in 0x20 only.
            const __m128i quoted = _mm_sub_epi8(v, quoteToComma);
            const __m128i quotes = _mm_cmpeq_epi8(_mm_min_epu8(quoted, ten), quoted);
            const __m128i folded = _mm_sub_epi8(_mm_or_si128(v, bit5), braces);
            const __m128i brackets = _mm_cmpeq_epi8(_mm_min_epu8(folded, two), folded);
            // Below 0x21 as signed after adding one: bytes up to 0x1F, 0x7F, and those of 0x80
            // and up, which the high mask tells apart.
            const __m128i below = _mm_cmpgt_epi8(lowest, _mm_add_epi8(v, one));
            const int shift = 16 * part;
            newline |= std::uint64_t{bitsOf(_mm_cmpeq_epi8(v, newlines))} << shift;
            space |= std::uint64_t{bitsOf(_mm_cmpeq_epi8(v, spaces))} << shift;
            colon |= std::uint64_t{bitsOf(_mm_cmpeq_epi8(v, colons))} << shift;
            special |= std::uint64_t{bitsOf(_mm_or_si128(quotes, brackets))} << shift;
            high |= std::uint64_t{bitsOf(v)} << shift;
            low |= std::uint64_t{bitsOf(below)} << shift;
        }
        masks.newline = newline;
        masks.space = space;
        masks.colon = colon;
        masks.special = special;
        masks.high = high;
        return (low & ~high & ~newline) != 0;
    }

#if defined(TAVRIN_BLOCKSCAN_AVX2)
    // The same masks from two 32-byte loads, with three-operand forms. (Helpers rather than
    // lambdas: a lambda does not take its function's target.)
    [[gnu::target("avx2"), gnu::always_inline]] inline static std::uint64_t bitsOf(__m256i low,
                                                                                   __m256i high) {
        return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low))} |
               std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
    }

    // As on the SSE2 road: '"' to ',', and '[' to ']' folded onto '{' to '}'.
    [[gnu::target("avx2"), gnu::always_inline]] inline static __m256i specialOf(__m256i v) {
        const __m256i quoted = _mm256_sub_epi8(v, _mm256_set1_epi8('"'));
        const __m256i quotes =
            _mm256_cmpeq_epi8(_mm256_min_epu8(quoted, _mm256_set1_epi8(10)), quoted);
        const __m256i folded =
            _mm256_sub_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('{'));
        const __m256i brackets =
            _mm256_cmpeq_epi8(_mm256_min_epu8(folded, _mm256_set1_epi8(2)), folded);
        return _mm256_or_si256(quotes, brackets);
    }

    // Up to 0x1F (unsigned) but not a line feed, or 0x7F.
    [[gnu::target("avx2"), gnu::always_inline]] inline static __m256i refusedOf(__m256i v,
                                                                                __m256i newline) {
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
        return _mm256_or_si256(_mm256_andnot_si256(newline, control),
                               _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7F)));
    }

    [[gnu::target("avx2")]] static bool classifyRunAVX2(const unsigned char* text,
                                                        std::size_t first, std::size_t end,
                                                        Masks* ring) {
        bool refused = false;
        for (std::size_t block = first; block < end; ++block)
            refused |= classifyAVX2(text + block * 64, ring[block % kRing]);
        return refused;
    }

    [[gnu::target("avx2")]] static bool classifyOneAVX2(const unsigned char* p, Masks& masks) {
        return classifyAVX2(p, masks);
    }

    [[gnu::target("avx2"), gnu::always_inline]] static inline bool classifyAVX2(
        const unsigned char* p, Masks& masks) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i newlines = _mm256_set1_epi8('\n');
        const __m256i spaces = _mm256_set1_epi8(' ');
        const __m256i colons = _mm256_set1_epi8(':');
        const __m256i n0 = _mm256_cmpeq_epi8(v0, newlines);
        const __m256i n1 = _mm256_cmpeq_epi8(v1, newlines);
        const __m256i bad = _mm256_or_si256(refusedOf(v0, n0), refusedOf(v1, n1));
        masks.newline = bitsOf(n0, n1);
        masks.space = bitsOf(_mm256_cmpeq_epi8(v0, spaces), _mm256_cmpeq_epi8(v1, spaces));
        masks.colon = bitsOf(_mm256_cmpeq_epi8(v0, colons), _mm256_cmpeq_epi8(v1, colons));
        masks.special = bitsOf(specialOf(v0), specialOf(v1));
        masks.high = bitsOf(v0, v1);
        return _mm256_testz_si256(bad, bad) == 0;
    }
#endif

    static unsigned bitsOf(__m128i m) {
        return static_cast<unsigned>(_mm_movemask_epi8(m));
    }

    const unsigned char* text_;
    std::size_t size_;
    const unsigned char* checked_;  // bytes before it are inside characters checked
    std::array<Masks, kRing> ring_{};
    std::size_t next_ = 0;  // the first block not classified
    bool plain_ = true;
#if defined(TAVRIN_BLOCKSCAN_AVX2)
    bool wide_ = false;  // AVX2 rather than SSE2
#endif
};
constexpr bool kVectorRoad = true;
#else
// Without SSE2 every line is read on the scalar road.
constexpr bool kVectorRoad = false;
class BlockBits {
public:
    BlockBits(std::string_view, bool) {}
    bool line(std::size_t, bool, LineBits& out) {
        out.length = 64;
        return true;
    }
    bool finish() { return true; }
};
#endif

// Whether the CPU (and the build) has the AVX2 road.
inline bool hasAVX2() {
#if defined(TAVRIN_BLOCKSCAN_AVX2)
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

template <class Sink>
class BlockScanner {
public:
    BlockScanner(std::string_view text, Sink& sink, ScanRoad road)
        : text_(text),
          sink_(sink),
          blocks_(text, (road == ScanRoad::avx2 || road == ScanRoad::vector) && hasAVX2()),
          columns_(wantsColumns(sink)),
          vector_(kVectorRoad && road != ScanRoad::scalar) {}

    bool run() {
        // The vector road checks the characters as it classifies them.
        if (!vector_ && !onlyPlainCharacters(text_)) return false;
        if (!emit(YAMLEventType::streamStart, 0, 0)) return false;
        std::size_t pos = 0;
        while (pos < text_.size()) {
            lineStart_ = pos;
            bool lastLine = false;
            if (vector_) {
                if (!blocks_.line(lineStart_, columns(), bits_)) return false;
                lineBits_ = bits_.length < 64;
            }
            if (lineBits_) {
                lineEnd_ = lineStart_ + bits_.length;
                lastLine = lineEnd_ == text_.size();
                lineASCII_ = !columns() || bits_.high == 0;
            } else {
                const std::size_t newline = text_.find('\n', pos);
                lastLine = newline == std::string_view::npos;
                lineEnd_ = lastLine ? text_.size() : newline;
                lineASCII_ =
                    !columns() || asciiOnly(text_.data() + lineStart_, lineEnd_ - lineStart_);
            }
            if (lineBits_) {
                const Lane lane = keyLineFromBits();
                if (lane == Lane::stopped) return false;
                if (lane == Lane::other && !line()) return false;
            } else if (!line()) {
                return false;
            }
            if (lastLine) break;
            pos = lineEnd_ + 1;
            ++line_;
            lineStart_ = pos;
            lineEnd_ = pos;
            lineASCII_ = true;
            lineBits_ = false;
        }
        if (vector_ && !blocks_.finish()) return false;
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
    // A sink of a known type says so at compile time (a static constexpr wantsColumns), so that
    // its marks' code is left out.
    static constexpr bool kFixedColumns = !std::is_polymorphic_v<Sink>;
    static bool wantsColumns(Sink& sink) {
        if constexpr (kFixedColumns)
            return Sink::wantsColumns();
        else
            return sink.wantsColumns();
    }
    bool columns() const {
        if constexpr (kFixedColumns)
            return Sink::wantsColumns();
        else
            return columns_;
    }

    struct Open {
        bool mapping = true;
        std::size_t indent = 0;
        bool pendingValue = false;  // a key whose value is not known yet
        YAMLMark afterColon;
    };

    std::size_t rel(std::size_t offset) const { return offset - lineStart_; }

    // Offsets on the current line (or its end).
    YAMLMark mark(std::size_t offset) const {
        std::size_t column = offset - lineStart_;
        if (!columns()) return {offset, line_, 0};
        if (!lineASCII_) {
            column = 0;
            for (std::size_t i = lineStart_; i < offset; ++i) {
                if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
            }
        }
        return {offset, line_, column};
    }

    // A sink that takes the scanner's nodes directly (the tape's) is given offsets and lines
    // instead of events: the stream's and document's events counted only (takeMark), a
    // collection opened and closed (takeOpen, takeClose: the offset where it ends), a scalar
    // by its range (its text is the range, inside the quotes when quoted).
    static constexpr bool kDirect = requires(Sink & s) {
        s.takeScalar(std::size_t{}, std::size_t{}, std::size_t{}, YAMLScalarStyle::plain);
    };

    bool emit(YAMLEventType type, std::size_t from, std::size_t to) {
        if constexpr (kDirect) {
            switch (type) {
                case YAMLEventType::mappingEnd:
                case YAMLEventType::sequenceEnd:
                    return sink_.takeClose(to, line_);
                case YAMLEventType::mappingStart:
                case YAMLEventType::sequenceStart:
                    return sink_.takeOpen(type == YAMLEventType::mappingStart, false, from, line_);
                default:
                    return sink_.takeMark();
            }
        } else {
            YAMLEvent event;
            event.type = type;
            event.start = mark(from);
            event.end = mark(to);
            return sink_.onEvent(event);
        }
    }

    [[gnu::always_inline]] bool emitScalar(std::size_t from, std::size_t to, std::string_view value,
                                           YAMLScalarStyle style) {
        if constexpr (kDirect) {
            [[maybe_unused]] const std::size_t quote = style == YAMLScalarStyle::plain ? 0 : 1;
            assert(value.data() == text_.data() + from + quote &&
                   value.size() == to - from - 2 * quote);
            return sink_.takeScalar(from, to, line_, style);
        } else {
            YAMLEvent event;
            event.type = YAMLEventType::scalar;
            event.start = mark(from);
            event.end = mark(to);
            event.value = value;
            event.style = style;
            return sink_.onEvent(event);
        }
    }

    // libyaml puts an empty value at the end of the colon before it.
    bool emitEmpty(const YAMLMark& at) {
        if constexpr (kDirect) {
            return sink_.takeScalar(at.offset, at.offset, at.line, YAMLScalarStyle::plain);
        } else {
            YAMLEvent event;
            event.type = YAMLEventType::scalar;
            event.start = at;
            event.end = at;
            return sink_.onEvent(event);
        }
    }

    bool emitFlowStart(std::size_t p) {
        if constexpr (kDirect) {
            return sink_.takeOpen(false, true, p, line_);
        } else {
            YAMLEvent start;
            start.type = YAMLEventType::sequenceStart;
            start.start = mark(p);
            start.end = mark(p + 1);
            start.flow = true;
            return sink_.onEvent(start);
        }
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

    // [from, to) of the text; both within it.
    std::string_view slice(std::size_t from, std::size_t to) const {
        return {text_.data() + from, to - from};
    }

    // In block context "-", "?" and ":" start a plain scalar when a non-blank follows.
    bool startsPlain(std::size_t p) const {
        const char c = text_[p];
        if (!isIndicator(c)) return true;
        return (c == '-' || c == '?' || c == ':') && p + 1 < lineEnd_ && text_[p + 1] != ' ';
    }

    bool isDash(std::size_t p) const {
        return text_[p] == '-' && (p + 1 == lineEnd_ || text_[p + 1] == ' ');
    }

    std::size_t skipBlanks(std::size_t p) const {
        if (lineBits_)
            return lineStart_ +
                   static_cast<std::size_t>(std::countr_zero(~bits_.space & bitsFrom(rel(p))));
        while (p < lineEnd_ && text_[p] == ' ') ++p;
        return p;
    }

    // Whether a ':' before a blank or the line's end is in [p, lineEnd_).
    bool hasColonEnd(std::size_t p) const {
        if (lineBits_) return (bits_.colonEnd & bitsFrom(rel(p))) != 0;
        for (std::size_t i = findEither(text_, p, lineEnd_, ':', ':'); i < lineEnd_;
             i = findEither(text_, i + 1, lineEnd_, ':', ':')) {
            if (i + 1 == lineEnd_ || text_[i + 1] == ' ') return true;
        }
        return false;
    }

    // A plain value may hold neither a comment nor a ':' before a blank.
    bool endsPlainValue(std::size_t p) const {
        if (lineBits_) {
            const std::uint64_t after = bitsFrom(rel(p));
            if ((bits_.colonEnd & after) != 0) return false;
            for (std::uint64_t s = bits_.special & after; s != 0; s &= s - 1) {
                if (text_[lineStart_ + static_cast<std::size_t>(std::countr_zero(s))] == '#')
                    return false;
            }
            return true;
        }
        for (std::size_t i = findEither(text_, p, lineEnd_, '#', ':'); i < lineEnd_;
             i = findEither(text_, i + 1, lineEnd_, '#', ':')) {
            if (text_[i] == '#' || i + 1 == lineEnd_ || text_[i + 1] == ' ') return false;
        }
        return true;
    }

    // The key's colon from p on, or npos when there is none or a character a key may not hold
    // comes first.
    std::size_t keyColon(std::size_t p) const {
        constexpr auto none = std::string_view::npos;
        if (lineBits_) {
            const std::size_t q = rel(p);
            const std::uint64_t colons = bits_.colonEnd & bitsFrom(q);
            if (colons == 0) return none;
            const auto colon = static_cast<std::size_t>(std::countr_zero(colons));
            for (std::uint64_t s = bits_.special & bitsFrom(q) & bitsBelow(colon); s != 0;
                 s &= s - 1) {
                if (is(text_[lineStart_ + static_cast<std::size_t>(std::countr_zero(s))], kKeyStop))
                    return none;
            }
            return lineStart_ + colon;
        }
        for (std::size_t i = p; i < lineEnd_; ++i) {
            const char c = text_[i];
            if (c == ':' && (i + 1 == lineEnd_ || text_[i + 1] == ' ')) return i;
            if (is(c, kKeyStop)) return none;
        }
        return none;
    }

    // The quote that closes the one at p on its line, or npos; npos too when a double-quoted
    // scalar holds an escape before it (escapes are left to libyaml).
    [[gnu::always_inline]] std::size_t closingQuote(std::size_t p) const {
        constexpr auto none = std::string_view::npos;
        const char quote = text_[p];
        if (lineBits_) {
            for (std::uint64_t s = bits_.special & bitsFrom(rel(p) + 1); s != 0; s &= s - 1) {
                const std::size_t at = lineStart_ + static_cast<std::size_t>(std::countr_zero(s));
                if (text_[at] == quote) return at;
                if (quote == '"' && text_[at] == '\\') return none;
            }
            return none;
        }
        const std::size_t close = text_.substr(0, lineEnd_).find(quote, p + 1);
        if (close >= lineEnd_) return none;
        if (quote == '"' && text_.substr(p + 1, close - p - 1).find('\\') != std::string_view::npos)
            return none;
        return close;
    }

    enum class Lane { taken, stopped, other };

    // The most common line of a configuration: a key below a key of the same mapping, at the
    // same indentation, on a line of the masks' length. line() would close nothing, open
    // nothing and go straight to keyLine(); this takes that road without its other steps, and
    // keyLine() reads the line by the same rules. Anything else is left to line() (`other`),
    // before anything is emitted.
    [[gnu::always_inline]] Lane keyLineFromBits() {
        const auto indent = static_cast<std::size_t>(std::countr_zero(~bits_.space));
        if (indent == 0 || indent == bits_.length || stack_.empty()) return Lane::other;
        const Open& top = stack_.back();
        if (!top.mapping || top.pendingValue || top.indent != indent) return Lane::other;
        // Not a comment, a dash or any other indicator: the line's first byte starts a key.
        const std::size_t p = lineStart_ + indent;
        if (isIndicator(text_[p])) return Lane::other;
        return keyLine(p) ? Lane::taken : Lane::stopped;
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

    [[gnu::always_inline]] bool entry(std::size_t p) {
        return stack_.back().mapping ? keyLine(p) : dashLine(p);
    }

    // "key: value", "key:" with the value on the lines below.
    [[gnu::always_inline]] bool keyLine(std::size_t p) {
        if (isIndicator(text_[p]) && !(text_[p] == '-' && startsPlain(p))) return false;
        const std::size_t colon = keyColon(p);
        if (colon == std::string_view::npos) return false;
        std::size_t keyEnd = colon;
        while (keyEnd > p && text_[keyEnd - 1] == ' ') --keyEnd;
        if (keyEnd - p > kLongestKey) return false;
        if (!emitScalar(p, keyEnd, slice(p, keyEnd), YAMLScalarStyle::plain)) return false;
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
        if (c != '"' && c != '\'' && c != '[' && hasColonEnd(value))
            return open(true, value) && keyLine(value);
        return inlineValue(value);
    }

    // One node that ends its line.
    [[gnu::always_inline]] bool inlineValue(std::size_t p) {
        std::size_t after = std::string_view::npos;
        const char c = text_[p];
        if (c == '"' || c == '\'') {
            after = quoted(p);
        } else if (c == '[') {
            after = flowSequence(p);
        } else {
            if (!startsPlain(p)) return false;
            if (!endsPlainValue(p)) return false;
            std::size_t end = lineEnd_;
            while (end > p && text_[end - 1] == ' ') --end;
            return emitScalar(p, end, slice(p, end), YAMLScalarStyle::plain);
        }
        return after != std::string_view::npos && skipBlanks(after) == lineEnd_;
    }

    // A quoted scalar closed on its own line and without escapes; the offset past it.
    [[gnu::always_inline]] std::size_t quoted(std::size_t p) {
        const char quote = text_[p];
        const std::size_t close = closingQuote(p);
        if (close == std::string_view::npos) return std::string_view::npos;
        if (quote == '\'' && close + 1 < lineEnd_ && text_[close + 1] == '\'')
            return std::string_view::npos;
        const auto style =
            quote == '"' ? YAMLScalarStyle::doubleQuoted : YAMLScalarStyle::singleQuoted;
        const std::string_view content = slice(p + 1, close);
        if (!emitScalar(p, close + 1, content, style)) return std::string_view::npos;
        return close + 1;
    }

    // "[a, "b", 3]" of scalars on one line; the offset past it.
    std::size_t flowSequence(std::size_t p) {
        constexpr auto declined = std::string_view::npos;
        if (!emitFlowStart(p)) return declined;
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
                if (!emitScalar(i, end, slice(i, end), YAMLScalarStyle::plain)) return declined;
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
    Sink& sink_;
    std::vector<Open> stack_;
    BlockBits blocks_;
    LineBits bits_;
    std::size_t lineStart_ = 0;
    std::size_t lineEnd_ = 0;
    std::size_t line_ = 0;
    bool lineASCII_ = true;
    bool lineBits_ = false;  // bits_ hold the current line
    bool started_ = false;
    bool columns_ = true;
    bool vector_ = true;
};

}  // namespace blockscan

// The vector road where the build has it.
template <class Sink>
bool scanPlainBlock(std::string_view text, Sink& sink, ScanRoad road = ScanRoad::vector) {
    return blockscan::BlockScanner<Sink>(text, sink, road).run();
}

}  // namespace tavrin::yaml::detail
