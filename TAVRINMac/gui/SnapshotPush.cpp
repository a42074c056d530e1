#include "TAVRINMac/gui/SnapshotPush.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::gui {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, std::uint32_t unit) {
    const char escape[6] = {'\\',
                            'u',
                            kHex[(unit >> 12) & 0xF],
                            kHex[(unit >> 8) & 0xF],
                            kHex[(unit >> 4) & 0xF],
                            kHex[unit & 0xF]};
    out.append(escape, sizeof escape);
}

// The length of the UTF-8 character at `p` (at most `left` bytes) and its code point; 0 when the
// bytes there begin no valid character (a stray continuation byte, an overlong form, a
// surrogate, a value beyond U+10FFFF or a cut-off sequence).
std::size_t decodeUTF8(const unsigned char* p, std::size_t left, std::uint32_t& codePoint) {
    const unsigned char lead = p[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (i > 1 && (p[i] & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (p[i] & 0x3F);
    }
    return length;
}

// Eight bytes that are all ASCII and none of them NUL.
bool isPlainWord(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t hasZero = (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
    return ((word & 0x8080808080808080ULL) | hasZero) == 0;
}

}  // namespace

std::string asciiJSON(std::string_view json) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(json.data());
    const std::size_t size = json.size();
    std::string out;
    out.reserve(size + size / 64);
    std::size_t runStart = 0, i = 0;
    while (i < size) {
        if (i + 8 <= size && isPlainWord(bytes + i)) {
            i += 8;
            continue;
        }
        if (bytes[i] < 0x80 && bytes[i] != 0) {
            ++i;
            continue;
        }
        out.append(json.data() + runStart, i - runStart);
        std::uint32_t codePoint = 0;
        const std::size_t length = bytes[i] ? decodeUTF8(bytes + i, size - i, codePoint) : 0;
        if (bytes[i] == 0) {
            appendEscape(out, 0);
            ++i;
        } else if (length == 0) {
            appendEscape(out, 0xFFFD);
            ++i;
        } else if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            appendEscape(out, 0xD800 + (codePoint >> 10));
            appendEscape(out, 0xDC00 + (codePoint & 0x3FF));
            i += length;
        } else {
            appendEscape(out, codePoint);
            i += length;
        }
        runStart = i;
    }
    out.append(json.data() + runStart, size - runStart);
    return out;
}

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

std::size_t skipSpace(std::string_view t, std::size_t i) {
    while (i < t.size() && isSpace(t[i])) ++i;
    return i;
}

// `i` at an opening quote; the position after the closing one, or npos.
std::size_t skipString(std::string_view t, std::size_t i) {
    const char* p = t.data();
    const std::size_t size = t.size();
    ++i;
    while (true) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        while (i + 16 <= size) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const int found = _mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
            if (found) {
                i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
                break;
            }
            i += 16;
        }
#endif
        while (i < size && p[i] != '"' && p[i] != '\\') ++i;
        if (i >= size) return npos;
        if (p[i] == '"') return i + 1;
        i += 2;  // an escape: the next byte cannot end the string
    }
}

// `i` at a value's first byte; the position after it, or npos. Containers are only matched by
// depth here; the page's JSON.parse checks what is passed on whole.
std::size_t skipValue(std::string_view t, std::size_t i) {
    if (i >= t.size()) return npos;
    const char c = t[i];
    if (c == '"') return skipString(t, i);
    if (c == '{' || c == '[') {
        std::size_t depth = 0;
        while (i < t.size()) {
            const char d = t[i];
            if (d == '"') {
                i = skipString(t, i);
                if (i == npos) return i;
                continue;
            }
            if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return npos;
    }
    const std::size_t start = i;
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isSpace(t[i])) ++i;
    return i == start ? npos : i;
}

void appendWhole(std::string& out, std::string_view value) {
    out += "{\"v\":";
    out += value;
    out += '}';
}

// Walks the two texts side by side, once, writing the patch of each value that differs.
class Differ {
public:
    Differ(std::string_view before, std::string_view after, std::string& out)
        : a_(before), b_(after), out_(out) {}

    // The values at i (before) and j (after): both positions move past them; `changed` says
    // whether a patch was written. False when a text is not well formed there.
    bool value(std::size_t& i, std::size_t& j, bool& changed) {
        i = skipSpace(a_, i);
        j = skipSpace(b_, j);
        if (i >= a_.size() || j >= b_.size()) return false;
        const char ca = a_[i], cb = b_[j];
        if (ca == '{' && cb == '{') return container(i, j, changed, true);
        if (ca == '[' && cb == '[') return container(i, j, changed, false);
        const std::size_t si = i, sj = j;
        i = skipValue(a_, i);
        j = skipValue(b_, j);
        if (i == npos || j == npos) return false;
        changed = a_.substr(si, i - si) != b_.substr(sj, j - sj);
        if (changed) appendWhole(out_, b_.substr(sj, j - sj));
        return true;
    }

private:
    // Both at '{' (object) or '['. Member by member while the keys agree; once they do not (a
    // member added, removed or moved) the new value goes whole.
    bool container(std::size_t& i, std::size_t& j, bool& changed, bool object) {
        const std::size_t si = i, sj = j, start = out_.size();
        const char close = object ? '}' : ']';
        out_ += object ? "{\"o\":{" : "{\"n\":";
        std::size_t lengthAt = out_.size();
        if (!object) out_ += ",\"a\":[";
        bool any = false, whole = false;
        std::size_t count = 0;
        ++i;
        ++j;
        while (true) {
            i = skipSpace(a_, i);
            j = skipSpace(b_, j);
            if (i >= a_.size() || j >= b_.size()) return false;
            const bool endA = a_[i] == close, endB = b_[j] == close;
            if (endA && endB) {
                ++i;
                ++j;
                break;
            }
            if (object && (endA || endB)) {
                whole = true;
                break;
            }
            if (!object && endA) {
                // Elements added at the end.
                while (b_[j] != close) {
                    const std::size_t e = skipValue(b_, j);
                    if (e == npos) return false;
                    out_ += any ? "," : "";
                    out_ += std::to_string(count++);
                    out_ += ',';
                    appendWhole(out_, b_.substr(j, e - j));
                    any = true;
                    j = skipSpace(b_, e);
                    if (j >= b_.size()) return false;
                    if (b_[j] == ',')
                        j = skipSpace(b_, j + 1);
                    else if (b_[j] != close)
                        return false;
                    if (j >= b_.size()) return false;
                }
                ++j;
                ++i;
                break;
            }
            if (!object && endB) {
                // Elements removed from the end: the length says so.
                any = true;
                ++j;
                i = skipValue(a_, si);
                if (i == npos) return false;
                break;
            }
            const std::size_t mark = out_.size();
            out_ += any ? "," : "";
            if (object) {
                if (a_[i] != '"' || b_[j] != '"') return false;
                const std::size_t ka = skipString(a_, i), kb = skipString(b_, j);
                if (ka == npos || kb == npos) return false;
                if (a_.substr(i, ka - i) != b_.substr(j, kb - j)) {
                    whole = true;
                    break;
                }
                out_ += b_.substr(j, kb - j);
                out_ += ':';
                i = skipSpace(a_, ka);
                j = skipSpace(b_, kb);
                if (i >= a_.size() || j >= b_.size() || a_[i] != ':' || b_[j] != ':') return false;
                ++i;
                ++j;
            } else {
                out_ += std::to_string(count);
                out_ += ',';
            }
            bool member = false;
            if (!value(i, j, member)) return false;
            if (member)
                any = true;
            else
                out_.resize(mark);
            ++count;
            i = skipSpace(a_, i);
            j = skipSpace(b_, j);
            if (i >= a_.size() || j >= b_.size()) return false;
            // A separator, or the end the next round finds.
            if (a_[i] == ',')
                ++i;
            else if (a_[i] != close)
                return false;
            if (b_[j] == ',')
                ++j;
            else if (b_[j] != close)
                return false;
        }
        std::size_t endB = j;
        if (whole) {
            i = skipValue(a_, si);
            endB = skipValue(b_, sj);
            if (i == npos || endB == npos) return false;
            j = endB;
        }
        const std::string_view after = b_.substr(sj, endB - sj);
        if (!whole && !any) {
            out_.resize(start);
            changed = false;
            return true;
        }
        changed = true;
        if (!whole) {
            if (object) {
                out_ += "}}";
            } else {
                out_ += "]}";
                out_.insert(lengthAt, std::to_string(count));
            }
        }
        // A patch no shorter than the value itself: the value.
        if (whole || out_.size() - start > after.size() + 6) {
            out_.resize(start);
            appendWhole(out_, after);
        }
        return true;
    }

    std::string_view a_, b_;
    std::string& out_;
};

}  // namespace

std::optional<std::string> snapshotPatch(std::string_view before, std::string_view after) {
    std::size_t i = skipSpace(before, 0), j = skipSpace(after, 0);
    if (i >= before.size() || j >= after.size() || before[i] != '{' || after[j] != '{')
        return std::nullopt;
    std::string patch;
    patch.reserve(after.size() / 8);
    bool changed = false;
    Differ differ(before, after, patch);
    if (!differ.value(i, j, changed)) return std::nullopt;
    if (skipSpace(before, i) != before.size() || skipSpace(after, j) != after.size())
        return std::nullopt;
    if (!changed) return std::string("{\"o\":{}}");
    // Applying a patch costs the page more per byte than parsing: only a clearly shorter one pays.
    if (patch.rfind("{\"o\":", 0) != 0 || patch.size() > after.size() / 2) return std::nullopt;
    return patch;
}

void callPageWithText(WebKitWebView* view, const std::string& function,
                      std::shared_ptr<const std::string> text, GAsyncReadyCallback done,
                      gpointer data,
                      std::initializer_list<std::pair<const char*, double>> numbers) {
    // The string's bytes with their terminating NUL, held by the argument until WebKit is done;
    // the text is ASCII without NUL bytes, a valid GVariant string as it is.
    auto* held = new std::shared_ptr<const std::string>(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        (*held)->c_str(), (*held)->size() + 1,
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, held);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "text",
                          g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE));
    g_bytes_unref(bytes);
    for (const auto& [name, number] : numbers)
        g_variant_builder_add(&arguments, "{sv}", name, g_variant_new_double(number));
    // Held by us across the call: handed over floating, the UI process's heap grew by about one
    // snapshot text a push in a soak of pushes; with this reference it stays flat.
    GVariant* heldArguments = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(
        view, function.c_str(), static_cast<gssize>(function.size()), heldArguments, nullptr,
        nullptr, nullptr, done, data);
    g_variant_unref(heldArguments);
}

namespace {
// Numbers are unique across pushers, so a page never takes a patch meant for what another
// pusher gave it.
std::uint64_t nextSnapshotNumber() {
    static std::uint64_t next = 0;
    return ++next;
}
}  // namespace

struct SnapshotPusher::State {
    std::shared_ptr<const std::string> last;
    std::uint64_t seq = 0;      // the number of `last`
    std::uint64_t pageSeq = 0;  // the snapshot the page holds as far as we know; 0: none
    std::function<void(bool, bool)> onAnswer;

    void sendWhole(WebKitWebView* view, const std::shared_ptr<State>& self) {
        pageSeq = seq;
        send(view, self, "return window.TAVRINNative.apply(JSON.parse(text), seq);", last, false,
             static_cast<double>(seq), 0);
    }

    // `seq` and `base` reach the function as the arguments of those names.
    static void send(WebKitWebView* view, const std::shared_ptr<State>& self,
                     const std::string& function, std::shared_ptr<const std::string> text,
                     bool patch, double seq, double base) {
        struct Pending {
            std::weak_ptr<State> state;
            std::uint64_t seq;
            bool patch;
        };
        auto* pending = new Pending{self, self->seq, patch};
        callPageWithText(
            view, function, std::move(text),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, nullptr);
                const bool answered = value && jsc_value_is_boolean(value);
                const bool took = answered && jsc_value_to_boolean(value);
                if (value) g_object_unref(value);
                auto state = pending->state.lock();
                if (!state) return;
                if (!took) {
                    if (state->pageSeq == pending->seq) state->pageSeq = 0;
                    // A patch the page refused (it holds another base): the newest snapshot goes
                    // whole. A failed call (no page yet, the view closing) or a refused whole
                    // snapshot is not sent again; the next snapshot goes whole.
                    if (answered && pending->patch && pending->seq == state->seq && state->last)
                        state->sendWhole(WEBKIT_WEB_VIEW(source), state);
                }
                if (state->onAnswer) state->onAnswer(took, pending->patch);
            },
            pending, {{"seq", seq}, {"base", base}});
    }
};

SnapshotPusher::SnapshotPusher() : state_(std::make_shared<State>()) {}
SnapshotPusher::~SnapshotPusher() = default;

void SnapshotPusher::push(WebKitWebView* view, std::string_view json) {
    auto text = std::make_shared<const std::string>(asciiJSON(json));
    auto before = std::move(state_->last);
    state_->last = text;
    state_->seq = nextSnapshotNumber();
    // While a document loads there is no page to take it yet; the end of the load sends it.
    if (!view || text->empty() || webkit_web_view_is_loading(view)) {
        state_->pageSeq = 0;
        return;
    }
    if (state_->pageSeq != 0 && before) {
        if (auto patch = snapshotPatch(*before, *text)) {
            const double base = static_cast<double>(state_->pageSeq);
            state_->pageSeq = state_->seq;
            State::send(view, state_,
                        "return window.TAVRINNative.patch(JSON.parse(text), base, seq);",
                        std::make_shared<const std::string>(std::move(*patch)), true,
                        static_cast<double>(state_->seq), base);
            return;
        }
    }
    state_->sendWhole(view, state_);
}

void SnapshotPusher::pushWhole(WebKitWebView* view) {
    if (!view || !state_->last || state_->last->empty()) return;
    state_->sendWhole(view, state_);
}

const std::string& SnapshotPusher::last() const {
    static const std::string none;
    return state_->last ? *state_->last : none;
}

void SnapshotPusher::setOnAnswer(std::function<void(bool took, bool patch)> onAnswer) {
    state_->onAnswer = std::move(onAnswer);
}

}  // namespace tavrin::gui
