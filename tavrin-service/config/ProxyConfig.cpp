#include "tavrin-service/config/ProxyConfig.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"
#include "tavrin-service/config/ControllerAddress.hpp"
#include "tavrin-service/support/GoText.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
    if (const auto tape = yaml::YAMLTape::read(source, options)) return readRoot(tape->root());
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

Result<std::string> rewriteExternalController(std::string_view source, std::string_view addr) {
    auto top = readTopLevel(source);
    if (!top) return top.takeError();
    const TopLevel& found = *top;
    std::string out;
    if (found.controller) {
        const TopValue& value = *found.controller;
        const std::size_t end = value.end;
        const std::size_t begin = skipNodeProperties(source, value.begin, end);
        std::string replacement(addr);
        if (value.style == yaml::YAMLScalarStyle::doubleQuoted) {
            replacement = "\"" + replacement + "\"";
        } else if (value.style == yaml::YAMLScalarStyle::singleQuoted) {
            replacement = "'" + replacement + "'";
        }
        out.reserve(source.size() + replacement.size());
        out.append(source.substr(0, begin));
        out += replacement;
        out.append(source.substr(end));
    } else {
        if (found.mapping && found.flow) {
            return serviceError("cannot add external-controller to a flow mapping");
        }
        const std::string indent(found.firstKeyColumn, ' ');
        out.reserve(source.size() + indent.size() + kControllerKey.size() + addr.size() + 4);
        out.assign(source);
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += indent;
        out += kControllerKey;
        out += ": ";
        out += addr;
        out += '\n';
    }
    // The core reads the copy with a YAML parser of its own: make sure it reads what we meant.
    auto check = readTopLevel(out);
    if (!check || !check->controller || check->controller->text != addr ||
        scalarValue(check->secret) != scalarValue(found.secret)) {
        return serviceError("the rewritten configuration does not carry the internal controller");
    }
    return out;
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
    auto rewritten = rewriteExternalController(source, addr);
    if (!rewritten) return rewritten.takeError();
    auto file = createFreshFile(directory, ".tavrin-core-", ".yaml", 0600);
    if (!file) return file.takeError();
    const std::string& bytes = rewritten.value();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(file->fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int failure = errno;
            ::close(file->fd);
            ::unlink(file->path.c_str());
            return pathError("write", file->path.string(), failure);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(file->fd) != 0) {
        const int failure = errno;
        ::unlink(file->path.c_str());
        return pathError("close", file->path.string(), failure);
    }
    return file->path;
}

}  // namespace tavrin::service
