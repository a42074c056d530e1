#include "tavrin-service/config/ProxyConfig.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"
#include "tavrin-service/config/ControllerAddress.hpp"
#include "tavrin-service/support/GoText.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

namespace tavrin::service {

namespace {

constexpr std::string_view kControllerKey = "external-controller";
constexpr std::string_view kSecretKey = "secret";

yaml::YAMLParseOptions configParseOptions() {
    yaml::YAMLParseOptions options;
    options.maxEvents = 4'000'000;
    options.maxDepth = 64;
    options.aliases = yaml::YAMLAliasPolicy::expand;
    options.documents = yaml::YAMLDocumentPolicy::single;
    // Only these two values are read; the node lists are checked but not kept.
    options.topLevelKeys = {std::string(kControllerKey), std::string(kSecretKey)};
    return options;
}

// What the service needs of the top level, whichever reading it came from.
struct TopValue {
    std::string text;  // "" for a null value
    yaml::YAMLScalarStyle style = yaml::YAMLScalarStyle::plain;
    std::size_t begin = 0;  // the value's source range, in bytes
    std::size_t end = 0;
};

struct TopLevel {
    bool mapping = false;  // false for an empty document
    bool flow = false;
    bool byTape = false;  // read from the tape: the text is in the plain block form
    std::size_t firstKeyColumn = 0;
    std::optional<TopValue> controller;
    std::optional<TopValue> secret;
};

template <class Node>
Status requireSingleLineScalar(const Node& value, std::string_view name) {
    const bool blockScalar = value.style() == yaml::YAMLScalarStyle::literal ||
                             value.style() == yaml::YAMLScalarStyle::folded;
    if (!value.isScalar() || blockScalar || !value.hasSourceRange() ||
        value.start().line != value.end().line) {
        return serviceError(std::string(name) + " must be a single-line scalar");
    }
    // The core resolves a tag (a !!binary value is decoded) where this reading takes the text
    // as written, so the two would disagree on the value.
    if (!value.tag().empty()) return serviceError(std::string(name) + " must not carry a tag");
    return {};
}

template <class Node>
TopValue topValue(const Node& value) {
    TopValue out;
    if (!value.isNull()) out.text = std::string(value.text());
    out.style = value.style();
    out.begin = value.start().offset;
    out.end = value.end().offset;
    return out;
}

// The tree (YAMLNode) and the tape (YAMLTapeNode) show a text alike.
template <class Node>
Result<TopLevel> readRoot(const Node& root) {
    TopLevel top;
    if (root.isScalar() && root.isNull()) return top;
    if (!root.isMapping()) return serviceError("the configuration is not a mapping");
    top.mapping = true;
    top.flow = root.collectionStyle() == yaml::YAMLCollectionStyle::flow;
    bool first = true;
    for (const auto& entry : root.entries()) {
        if (first) top.firstKeyColumn = entry.key.start().column;
        first = false;
        if (!entry.key.isScalar()) continue;
        const std::string_view key = entry.key.text();
        if (key == "<<") {
            // The core would merge keys that this reading cannot see.
            return serviceError("merge keys are not supported at the top level");
        }
        if (key == kControllerKey) {
            if (top.controller) return serviceError("external-controller is given more than once");
            if (auto status = requireSingleLineScalar(entry.value, kControllerKey); !status) {
                return status.takeError();
            }
            // An alias carries the range of its anchor, which lies before the key.
            if (entry.key.hasSourceRange() && entry.value.start().offset < entry.key.end().offset) {
                return serviceError("external-controller must not be an alias");
            }
            top.controller = topValue(entry.value);
        } else if (key == kSecretKey) {
            if (top.secret) return serviceError("secret is given more than once");
            if (auto status = requireSingleLineScalar(entry.value, kSecretKey); !status) {
                return status.takeError();
            }
            top.secret = topValue(entry.value);
        }
    }
    return top;
}

// Plain block text, as configurations are written, is read from a flat tape in one pass;
// anything else by the tree, with its bounds and refusals.
Result<TopLevel> readTopLevel(std::string_view source) {
    const auto options = configParseOptions();
    if (const auto tape = yaml::YAMLTape::read(source, options)) {
        auto top = readRoot(tape->root());
        if (top) top->byTape = true;
        return top;
    }
    auto parsed = yaml::parseYAML(source, options);
    if (!parsed) return parsed.takeError();
    if (!parsed->hasDocument) return TopLevel{};
    return readRoot(parsed->root);
}

std::string scalarValue(const std::optional<TopValue>& value) {
    return value ? value->text : std::string();
}

// Past the anchor and tag that may stand in front of a scalar inside its source range.
std::size_t skipNodeProperties(std::string_view source, std::size_t pos, std::size_t end) {
    for (int property = 0; property < 2 && pos < end; ++property) {
        if (source[pos] != '&' && source[pos] != '!') break;
        while (pos < end && source[pos] != ' ' && source[pos] != '\t') ++pos;
        while (pos < end && (source[pos] == ' ' || source[pos] == '\t')) ++pos;
    }
    return pos;
}

}  // namespace

Result<ProxyConfig> parseProxyConfig(std::string_view source) {
    auto top = readTopLevel(source);
    if (!top) return top.takeError();
    ProxyConfig config;
    if (top->controller) {
        auto address =
            normalizeControllerAddr(text::trimWhitespaceAndNewlines(top->controller->text));
        if (!address) return address.takeError();
        config.controllerAddr = std::move(address.value());
    } else {
        config.controllerAddr = std::string(kDefaultControllerAddr);
    }
    config.secret = scalarValue(top->secret);
    return config;
}

namespace {

// The rewrite as the source with [begin, end) replaced by `middle`: the new value, or the line
// added at the end (begin = end = the source's size).
struct Splice {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string middle;
};

std::string joined(std::string_view source, const Splice& splice) {
    std::string out;
    out.reserve(source.size() - (splice.end - splice.begin) + splice.middle.size());
    out.append(source.substr(0, splice.begin));
    out += splice.middle;
    out.append(source.substr(splice.end));
    return out;
}

bool letterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool addressCharacter(char c) {
    return letterOrDigit(c) || c == '.' || c == '-' || c == '_' || c == ':';
}

constexpr std::size_t kLongestProvenAddress = 253;

// Whether reading the rewrite whole must give the first reading's answer with only the value
// changed, so that reading the new value alone is enough. It must when:
// - the tape read the source: the text is in the plain block form (line feeds only, no tabs,
//   anchors, tags or aliases), and its top level is a block mapping whose controller value, with
//   no anchor or tag in front (so nothing elsewhere refers to it), the splice replaces in place;
// - the address is 1 to 253 letters, digits, '.', '-', '_' and ':', begins with a letter or a
//   digit and does not end in ':'. Plain, it has no indicator first and no ": ", " #", ':' at
//   its end or line break, so it ends where its bytes end, before the same byte as the value it
//   replaces (checked: a space, a line feed or the text's end); quoted, it has no quote,
//   backslash or line break, so the closing quote stands after it as after the old value;
// - so the reader is in the same state after the new value as after the old one. The bytes
//   before and after it are unchanged, so every other node (the key, the secret, the lines
//   that follow) reads as before, and the bounds count the same nodes.
bool onlyTheValueChanges(std::string_view source, const TopLevel& found, const TopValue& value,
                         std::string_view addr) {
    if (!found.byTape || found.flow || addr.empty() || addr.size() > kLongestProvenAddress ||
        source.size() > std::numeric_limits<std::uint32_t>::max() / 2) {
        return false;  // the tape's offsets are 32 bits: a longer rewrite might not be read
    }
    for (const char c : addr) {
        if (!addressCharacter(c)) return false;
    }
    if (!letterOrDigit(addr.front()) || addr.back() == ':') return false;
    // Nothing in front of the value (an anchor would let other nodes refer to it).
    if (value.begin >= value.end || value.end > source.size() ||
        skipNodeProperties(source, value.begin, value.end) != value.begin) {
        return false;
    }
    const std::string_view old = source.substr(value.begin, value.end - value.begin);
    if (old.find('\n') != std::string_view::npos) return false;
    switch (value.style) {
        case yaml::YAMLScalarStyle::plain:
            return value.end == source.size() || source[value.end] == ' ' ||
                   source[value.end] == '\n';
        case yaml::YAMLScalarStyle::singleQuoted:
            return old.size() >= 2 && old.front() == '\'' && old.back() == '\'';
        case yaml::YAMLScalarStyle::doubleQuoted:
            return old.size() >= 2 && old.front() == '"' && old.back() == '"';
        default:
            return false;
    }
}

// The new value read as the whole rewrite reads it: the value of a top-level block mapping's
// key, on its own line (the tape reads no scalar at the root); none when the tape does not read
// it as one scalar of that style.
std::optional<std::string> readNewValue(std::string_view middle, yaml::YAMLScalarStyle style) {
    std::string line;
    line.reserve(kControllerKey.size() + middle.size() + 3);
    line += kControllerKey;
    line += ": ";
    const std::size_t at = line.size();
    line += middle;
    line += '\n';
    const auto tape = yaml::YAMLTape::read(line, configParseOptions());
    if (!tape) return std::nullopt;
    auto top = readRoot(tape->root());
    if (!top || !top->controller) return std::nullopt;
    const TopValue& value = *top->controller;
    if (value.style != style || value.begin != at || value.end != at + middle.size()) {
        return std::nullopt;
    }
    return value.text;
}

Result<Splice> checkedSplice(std::string_view source, std::string_view addr, RewriteCheck mode,
                             bool& readWhole) {
    auto top = readTopLevel(source);
    if (!top) return top.takeError();
    const TopLevel& found = *top;
    Splice splice;
    if (found.controller) {
        const TopValue& value = *found.controller;
        splice.end = value.end;
        splice.begin = skipNodeProperties(source, value.begin, value.end);
        if (value.style == yaml::YAMLScalarStyle::doubleQuoted) {
            splice.middle = "\"" + std::string(addr) + "\"";
        } else if (value.style == yaml::YAMLScalarStyle::singleQuoted) {
            splice.middle = "'" + std::string(addr) + "'";
        } else {
            splice.middle = std::string(addr);
        }
    } else {
        if (found.mapping && found.flow) {
            return serviceError("cannot add external-controller to a flow mapping");
        }
        splice.begin = splice.end = source.size();
        if (!source.empty() && source.back() != '\n') splice.middle += '\n';
        splice.middle += std::string(found.firstKeyColumn, ' ');
        splice.middle += kControllerKey;
        splice.middle += ": ";
        splice.middle += addr;
        splice.middle += '\n';
    }
    const auto refused = [] {
        return serviceError("the rewritten configuration does not carry the internal controller");
    };
    // The core reads the copy with a YAML parser of its own: make sure it reads what we meant.
    readWhole = true;
    if (mode == RewriteCheck::shortest && found.controller &&
        onlyTheValueChanges(source, found, *found.controller, addr)) {
        if (auto text = readNewValue(splice.middle, found.controller->style)) {
            readWhole = false;
            if (*text != addr) return refused();
            return splice;
        }
    }
    const std::string out = joined(source, splice);
    auto check = readTopLevel(out);
    if (!check || !check->controller || check->controller->text != addr ||
        scalarValue(check->secret) != scalarValue(found.secret)) {
        return refused();
    }
    return splice;
}

}  // namespace

Result<CheckedRewrite> rewriteExternalControllerChecked(std::string_view source,
                                                        std::string_view addr, RewriteCheck mode) {
    bool readWhole = true;
    auto splice = checkedSplice(source, addr, mode, readWhole);
    if (!splice) return splice.takeError();
    return CheckedRewrite{joined(source, *splice), readWhole};
}

Result<std::string> rewriteExternalController(std::string_view source, std::string_view addr) {
    auto rewrite = rewriteExternalControllerChecked(source, addr, RewriteCheck::shortest);
    if (!rewrite) return rewrite.takeError();
    return std::move(rewrite->text);
}

Result<FreshFile> createFreshFile(const std::filesystem::path& directory, std::string_view prefix,
                                  std::string_view suffix, unsigned mode) {
    std::random_device device;
    std::mt19937 random(device());
    std::uniform_int_distribution<std::uint32_t> number;
    const std::string pattern =
        (directory / (std::string(prefix) + "*" + std::string(suffix))).string();
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const std::string name =
            std::string(prefix) + std::to_string(number(random)) + std::string(suffix);
        const std::filesystem::path path = directory / name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              static_cast<mode_t>(mode));
        if (fd >= 0) {
            // The umask may have narrowed it; the mode is part of the contract.
            if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
                const int failure = errno;
                ::close(fd);
                ::unlink(path.c_str());
                return pathError("createtemp", pattern, failure);
            }
            return FreshFile{fd, path};
        }
        if (errno != EEXIST) return pathError("createtemp", pattern, errno);
    }
    return serviceError("createtemp " + pattern + ": too many attempts");
}

Result<std::filesystem::path> writeCoreConfig(std::string_view source, std::string_view addr,
                                              const std::filesystem::path& directory) {
    bool readWhole = true;
    auto splice = checkedSplice(source, addr, RewriteCheck::shortest, readWhole);
    if (!splice) return splice.takeError();
    auto file = createFreshFile(directory, ".tavrin-core-", ".yaml", 0600);
    if (!file) return file.takeError();
    // Written from its pieces: the joined text is never made.
    std::array<iovec, 3> pieces{{
        {const_cast<char*>(source.data()), splice->begin},
        {splice->middle.data(), splice->middle.size()},
        {const_cast<char*>(source.data()) + splice->end, source.size() - splice->end},
    }};
    std::size_t first = 0;
    while (first < pieces.size()) {
        if (pieces[first].iov_len == 0) {
            ++first;
            continue;
        }
        const ssize_t n =
            ::writev(file->fd, pieces.data() + first, static_cast<int>(pieces.size() - first));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int failure = errno;
            ::close(file->fd);
            ::unlink(file->path.c_str());
            return pathError("write", file->path.string(), failure);
        }
        auto left = static_cast<std::size_t>(n);
        while (left > 0) {
            const std::size_t taken = std::min(left, pieces[first].iov_len);
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + taken;
            pieces[first].iov_len -= taken;
            left -= taken;
            if (pieces[first].iov_len == 0) ++first;
        }
    }
    if (::close(file->fd) != 0) {
        const int failure = errno;
        ::unlink(file->path.c_str());
        return pathError("close", file->path.string(), failure);
    }
    return file->path;
}

}  // namespace tavrin::service
