/*
 * Rewrites a configuration so that its controller port and secret differ from the ones sent, and
 * returns both pairs with the new text. The values sent become the public pair; the upstream pair
 * comes from the caller or is generated here. Of the rules in TunConfiguration, it repeats only
 * those for the two values it replaces.
 */
#include "TAVRINPrivilegedHelper/TunControllerIsolation.hpp"

#include "TAVRINMacRoutingCore/yaml/YAMLEmitter.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"
#include "TAVRINPrivilegedHelper/ControllerGate.hpp"
#include "TAVRINPrivilegedHelper/TunConfiguration.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"

#include <openssl/rand.h>

#include <array>

namespace tavrin::helper {

Result<std::string> TunControllerIsolation::randomSecret() {
    std::array<unsigned char, 32> bytes{};
    // RAND_bytes returns 1 only on success. Anything else ends in an error, so the zero-filled
    // buffer is never turned into a secret.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return makeError(TunHelperError::insecureStorage);
    static constexpr char digits[] = "0123456789abcdef";
    std::string secret;
    for (unsigned char b : bytes) {
        // High half first: 0xa7 becomes "a7", and 32 bytes give 64 characters.
        secret += digits[b >> 4];
        secret += digits[b & 0xF];
    }
    return secret;
}

Result<TunControllerIsolation> TunControllerIsolation::isolate(
    std::string_view configuration, std::optional<std::uint16_t> upstreamPort,
    std::optional<std::string> upstreamSecret) {
    const Error invalid = makeError(TunHelperError::invalidConfiguration);
    yaml::YAMLParseOptions options;
    options.aliases = yaml::YAMLAliasPolicy::refuse;
    auto document = yaml::parseYAML(configuration, options);
    if (!document || !document->hasDocument || !document->root.isMapping()) return invalid;
    yaml::YAMLNode& root = document->root;
    // Both pointers lead into the tree, so their text is read before root.set changes it below.
    const yaml::YAMLNode* controller = root.find("external-controller");
    const yaml::YAMLNode* secret = root.find("secret");
    if (!controller || !controller->isScalar() || !secret || !secret->isScalar() ||
        secret->text().empty()) {
        return invalid;
    }
    const auto publicPort = TunConfiguration::loopbackControllerPort(controller->text());
    if (!publicPort) return invalid;

    TunControllerIsolation isolation;
    isolation.publicPort = *publicPort;
    isolation.publicSecret = secret->text();
    // A port or secret passed in is taken as it is; only a missing one is generated.
    if (upstreamPort) {
        isolation.upstreamPort = *upstreamPort;
    } else {
        auto reserved = ControllerGate::reserveLoopbackPort();
        if (!reserved) return reserved.takeError();
        isolation.upstreamPort = *reserved;
    }
    if (upstreamSecret) {
        isolation.upstreamSecret = std::move(*upstreamSecret);
    } else {
        auto fresh = randomSecret();
        if (!fresh) return fresh.takeError();
        isolation.upstreamSecret = std::move(*fresh);
    }
    // Applies to given and generated values alike: with a public port of 9090, an upstream port of
    // 9090 is refused. Equal ports would put both sides on one address, and an equal secret would
    // let the public one open the upstream controller.
    if (isolation.upstreamPort == isolation.publicPort ||
        isolation.upstreamSecret == isolation.publicSecret) {
        return invalid;
    }
    // Only the two values change; every other scalar keeps its style and tag.
    root.set("external-controller",
             yaml::YAMLNode::scalar("127.0.0.1:" + std::to_string(isolation.upstreamPort),
                                    yaml::YAMLScalarStyle::doubleQuoted));
    root.set("secret",
             yaml::YAMLNode::scalar(isolation.upstreamSecret, yaml::YAMLScalarStyle::doubleQuoted));
    yaml::YAMLEmitOptions emit;
    emit.keepFlowCollections = true;
    auto text = yaml::emitYAML(root, emit);
    // The text is stored last, so a returned object always holds the configuration that matches
    // its upstream pair.
    if (!text) return invalid;
    isolation.configuration = std::move(*text);
    return isolation;
}

}  // namespace tavrin::helper
