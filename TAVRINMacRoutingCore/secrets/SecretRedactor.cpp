#include "TAVRINMacRoutingCore/secrets/SecretRedactor.hpp"

#include "TAVRINMacRoutingCore/json/JSONEscape.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>

namespace tavrin {
namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t';
}

// Characters that end a bare value: white space, control bytes and the delimiters of the
// formats a value sits in (quotes, separators, brackets, escapes).
bool endsValue(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    switch (c) {
        case '"':
        case '\'':
        case ',':
        case ';':
        case '&':
        case '<':
        case '>':
        case '\\':
        case ')':
        case ']':
        case '}':
            return true;
        default:
            return false;
    }
}

bool isNameChar(unsigned char c) {
    return isAlnum(c) || c == '_' || c == '-' || c == '.';
}

bool isTokenChar(unsigned char c) {
    return isAlnum(c) || c == '_' || c == '-' || c == '.' || c == '=' || c == '+' || c == '/';
}

std::string percentEncoded(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool isSeparator(char c) {
    return c == '_' || c == '-' || c == '.';
}

// Whether the name ends with the word as a word of its own: the whole name, after "_", "-" or
// ".", or as the last camel-case word ("access_token", "accessToken", "Access-Token"; not
// "monkey"). Separators inside the word are optional ("private-key", "privateKey").
bool endsWithWord(std::string_view name, std::string_view word) {
    std::size_t n = name.size();
    std::size_t w = word.size();
    while (w > 0) {
        if (isSeparator(word[w - 1])) {
            --w;
            if (n > 0 && isSeparator(name[n - 1])) --n;
            continue;
        }
        if (n == 0 || fold(static_cast<unsigned char>(name[n - 1])) != word[w - 1]) return false;
        --n;
        --w;
    }
    if (n == 0 || isSeparator(name[n - 1])) return true;
    const auto first = static_cast<unsigned char>(name[n]);
    const auto before = static_cast<unsigned char>(name[n - 1]);
    return first >= 'A' && first <= 'Z' && !(before >= 'A' && before <= 'Z');
}

bool endsWithAny(std::string_view name, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [name](std::string_view word) { return endsWithWord(name, word); });
}

bool isSecretParameter(std::string_view name) {
    return endsWithAny(name, {"token", "ticket", "secret", "password", "key", "sig"});
}

bool isSecretMember(std::string_view name) {
    return endsWithAny(name, {"password", "secret", "token", "uuid", "private-key"});
}

bool startsWithFolded(std::string_view text, std::size_t at, std::string_view lowerWord) {
    if (text.size() - at < lowerWord.size()) return false;
    for (std::size_t i = 0; i < lowerWord.size(); ++i) {
        if (fold(static_cast<unsigned char>(text[at + i])) != lowerWord[i]) return false;
    }
    return true;
}

// Collects ranges to cover; a range is kept by its end as the smallest start ending there.
class Cover {
public:
    Cover(std::vector<std::size_t>& startOfEnd, std::string_view text)
        : startOfEnd_(startOfEnd), text_(text) {}
    void add(std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        std::size_t& slot = startOfEnd_[end - 1];
        slot = std::min(slot, begin);
    }
    // A shape's value that is already the marker (or the marker cut at its bracket) stays, so
    // redacting a redacted text changes nothing.
    void addValue(std::size_t begin, std::size_t end) {
        const std::string_view value = text_.substr(begin, end - begin);
        if (text_.substr(begin).starts_with(SecretRedactor::marker) &&
            SecretRedactor::marker.starts_with(value)) {
            return;
        }
        add(begin, end);
    }

private:
    std::vector<std::size_t>& startOfEnd_;
    std::string_view text_;
};

std::size_t valueEnd(std::string_view text, std::size_t at) {
    while (at < text.size() && !endsValue(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

std::size_t lineEnd(std::string_view text, std::size_t at) {
    while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
    return at;
}

// "Bearer" and blanks, then the token.
void markBearer(std::string_view text, Cover& cover) {
    std::size_t scanned = 0;
    for (std::size_t at = 0; at + 6 < text.size(); ++at) {
        if (!startsWithFolded(text, at, "bearer")) continue;
        std::size_t begin = at + 6;
        if (begin >= text.size() || !isBlank(static_cast<unsigned char>(text[begin]))) continue;
        while (begin < text.size() && isBlank(static_cast<unsigned char>(text[begin]))) ++begin;
        if (begin < scanned) continue;
        scanned = valueEnd(text, begin);
        cover.addValue(begin, scanned);
    }
}

// "Authorization:" and the rest of its line, up to a quote that closes the text it sits in.
void markAuthorization(std::string_view text, Cover& cover) {
    constexpr std::string_view word = "authorization:";
    std::size_t scanned = 0;
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (!startsWithFolded(text, at, word)) continue;
        std::size_t begin = at + word.size();
        while (begin < text.size() && isBlank(static_cast<unsigned char>(text[begin]))) ++begin;
        if (begin < scanned) continue;
        std::size_t end = begin;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '"' &&
               text[end] != '\'' && text[end] != '\\') {
            ++end;
        }
        scanned = end;
        cover.addValue(begin, end);
    }
}

// "scheme://user:password@host": the password.
void markURLPasswords(std::string_view text, Cover& cover) {
    std::size_t at = 0;
    while ((at = text.find("://", at)) != std::string_view::npos) {
        const std::size_t begin = at + 3;
        std::size_t end = begin;
        std::size_t colon = std::string_view::npos;
        std::size_t lastAt = std::string_view::npos;
        while (end < text.size()) {
            const auto c = static_cast<unsigned char>(text[end]);
            if (c == '/' || c == '?' || c == '#' || (endsValue(c) && c != ';' && c != '&')) break;
            if (c == ':' && colon == std::string_view::npos) colon = end;
            if (c == '@') lastAt = end;
            ++end;
        }
        if (lastAt != std::string_view::npos && colon != std::string_view::npos && colon < lastAt) {
            cover.addValue(colon + 1, lastAt);
        }
        at = std::max(end, at + 3);
    }
}

// "name=value" after "?", "&", ";", white space or the start, for token-like names.
void markParameters(std::string_view text, Cover& cover) {
    std::size_t scanned = 0;
    for (std::size_t eq = 0; eq < text.size(); ++eq) {
        if (text[eq] != '=') continue;
        std::size_t nameBegin = eq;
        while (nameBegin > 0 && isNameChar(static_cast<unsigned char>(text[nameBegin - 1]))) {
            --nameBegin;
        }
        if (nameBegin == eq || nameBegin < scanned) continue;
        if (nameBegin > 0) {
            const auto before = static_cast<unsigned char>(text[nameBegin - 1]);
            if (before != '?' && before != '&' && before != ';' && before > 0x20) continue;
        }
        if (!isSecretParameter(text.substr(nameBegin, eq - nameBegin))) continue;
        std::size_t end = eq + 1;
        while (end < text.size()) {
            const auto c = static_cast<unsigned char>(text[end]);
            if (c == '&' || c == '#' || c == ';' || c <= 0x20 || c == '"' || c == '\'' ||
                c == '\\' || c == '<' || c == '>') {
                break;
            }
            ++end;
        }
        scanned = end;
        cover.addValue(eq + 1, end);
    }
}

// '"name": value' (also escaped, as in JSON inside a JSON string) and YAML's 'name: value'.
void markMembers(std::string_view text, Cover& cover) {
    std::size_t scanned = 0;
    std::size_t knownLineEnd = 0;
    for (std::size_t colon = 0; colon < text.size(); ++colon) {
        if (text[colon] != ':') continue;
        std::size_t keyEnd = colon;
        bool quoted = false;
        if (keyEnd > 0 && text[keyEnd - 1] == '"') {
            quoted = true;
            --keyEnd;
            if (keyEnd > 0 && text[keyEnd - 1] == '\\') --keyEnd;
        } else {
            while (keyEnd > 0 && isBlank(static_cast<unsigned char>(text[keyEnd - 1]))) --keyEnd;
            if (keyEnd > 0 && text[keyEnd - 1] == '"') {
                quoted = true;
                --keyEnd;
                if (keyEnd > 0 && text[keyEnd - 1] == '\\') --keyEnd;
            }
        }
        std::size_t keyBegin = keyEnd;
        while (keyBegin > 0 && isNameChar(static_cast<unsigned char>(text[keyBegin - 1]))) {
            --keyBegin;
        }
        if (keyBegin == keyEnd || keyBegin < scanned) continue;
        if (quoted && (keyBegin == 0 || text[keyBegin - 1] != '"')) continue;
        if (!isSecretMember(text.substr(keyBegin, keyEnd - keyBegin))) continue;

        std::size_t begin = colon + 1;
        while (begin < text.size() && isBlank(static_cast<unsigned char>(text[begin]))) ++begin;
        // A YAML key needs a blank after its colon; "https://..." is no member.
        if (!quoted && begin == colon + 1 && begin < text.size()) continue;
        std::size_t end = begin;
        if (begin + 1 < text.size() && text[begin] == '\\' && text[begin + 1] == '"') {
            begin += 2;
            // One line end per line, however many members it holds.
            if (begin >= knownLineEnd) knownLineEnd = lineEnd(text, begin);
            const std::size_t stop = knownLineEnd;
            end = text.substr(0, stop).find("\\\"", begin);
            if (end == std::string_view::npos) end = stop;
        } else if (begin < text.size() && (text[begin] == '"' || text[begin] == '\'')) {
            const char quote = text[begin];
            ++begin;
            end = begin;
            while (end < text.size() && text[end] != quote && text[end] != '\n') {
                if (text[end] == '\\' && quote == '"' && end + 1 < text.size()) ++end;
                ++end;
            }
            end = std::min(end, text.size());
        } else if (quoted) {
            end = valueEnd(text, begin);
        } else {
            end = lineEnd(text, begin);
        }
        scanned = end;
        cover.addValue(begin, end);
    }
}

// A JWT-like token: "eyJ" (base64 of '{"') at a word start, then token characters.
void markJWTs(std::string_view text, Cover& cover) {
    std::size_t at = 0;
    while ((at = text.find("eyJ", at)) != std::string_view::npos) {
        const bool wordStart = at == 0 || !(isAlnum(static_cast<unsigned char>(text[at - 1])) ||
                                            text[at - 1] == '_' || text[at - 1] == '-');
        std::size_t end = at;
        while (end < text.size() && isTokenChar(static_cast<unsigned char>(text[end]))) ++end;
        if (wordStart && end - at >= 16) cover.addValue(at, end);
        at = std::max(end, at + 3);
    }
}

}  // namespace

SecretRedactor::SecretRedactor() : nodes_(1) {}

SecretRedactor::SecretRedactor(const std::set<std::string>& secrets) : nodes_(1) {
    for (const auto& secret : secrets) {
        if (secret.size() < minimumSecretLength) continue;
        addPattern(secret);
        addPattern(percentEncoded(secret));
        addPattern(jsonEscaped(secret, JSONSlash::kept));
        addPattern(jsonEscaped(secret, JSONSlash::escaped));
    }
    link();
}

void SecretRedactor::addPattern(std::string_view pattern) {
    int state = 0;
    for (const char ch : pattern) {
        const unsigned char c = fold(static_cast<unsigned char>(ch));
        auto& next = nodes_[static_cast<std::size_t>(state)].next;
        const auto found = std::find_if(next.begin(), next.end(),
                                        [c](const auto& edge) { return edge.first == c; });
        if (found != next.end()) {
            state = found->second;
        } else {
            const int created = static_cast<int>(nodes_.size());
            next.emplace_back(c, created);
            nodes_.emplace_back();
            state = created;
        }
    }
    nodes_[static_cast<std::size_t>(state)].longest = pattern.size();
}

int SecretRedactor::step(int state, unsigned char c) const {
    while (true) {
        const auto& next = nodes_[static_cast<std::size_t>(state)].next;
        const auto found = std::find_if(next.begin(), next.end(),
                                        [c](const auto& edge) { return edge.first == c; });
        if (found != next.end()) return found->second;
        if (state == 0) return 0;
        state = nodes_[static_cast<std::size_t>(state)].fail;
    }
}

void SecretRedactor::link() {
    std::deque<int> queue;
    for (const auto& [c, child] : nodes_[0].next) queue.push_back(child);
    while (!queue.empty()) {
        const int state = queue.front();
        queue.pop_front();
        for (const auto& [c, child] : nodes_[static_cast<std::size_t>(state)].next) {
            const int fail = step(nodes_[static_cast<std::size_t>(state)].fail, c);
            Node& node = nodes_[static_cast<std::size_t>(child)];
            node.fail = fail;
            if (node.longest == 0) node.longest = nodes_[static_cast<std::size_t>(fail)].longest;
            queue.push_back(child);
        }
    }
}

void SecretRedactor::markSecrets(std::string_view text,
                                 std::vector<std::size_t>& startOfEnd) const {
    if (nodes_.size() == 1) return;
    Cover cover(startOfEnd, text);
    int state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        state = step(state, fold(static_cast<unsigned char>(text[i])));
        const std::size_t length = nodes_[static_cast<std::size_t>(state)].longest;
        if (length > 0) cover.add(i + 1 - length, i + 1);
    }
}

std::string SecretRedactor::redact(std::string_view text) const {
    std::vector<std::size_t> startOfEnd(text.size(), none);
    markSecrets(text, startOfEnd);
    Cover cover(startOfEnd, text);
    markBearer(text, cover);
    markAuthorization(text, cover);
    markURLPasswords(text, cover);
    markParameters(text, cover);
    markMembers(text, cover);
    markJWTs(text, cover);

    // From the right: a byte is covered when a range ending at or after it starts at or before
    // it.
    std::vector<bool> covered(text.size(), false);
    std::size_t reach = none;
    for (std::size_t i = text.size(); i-- > 0;) {
        reach = std::min(reach, startOfEnd[i]);
        covered[i] = reach <= i;
        if (reach == i) reach = none;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!covered[i]) {
            out.push_back(text[i++]);
            continue;
        }
        while (i < text.size() && covered[i]) ++i;
        out += marker;
    }
    return out;
}

}  // namespace tavrin
