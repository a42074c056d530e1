#include "TAVRINMacRoutingCore/runtime/PrivilegedControllerCredentials.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLEmitter.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

namespace tavrin {
namespace {

Error refused() {
    return Error(std::string(PrivilegedControllerCredentials::errorDomain), 1,
                 "The privileged configuration must use a private, in-memory controller "
                 "credential.");
}

}  // namespace

Result<std::string> PrivilegedControllerCredentials::configurationForHelper(
    std::string_view configuration, std::string_view secret) {
    if (secret.empty() || secret == persistedPlaceholder) return refused();
    if (!text::isValidUTF8(configuration)) return refused();
    auto document = yaml::parseYAML(configuration);
    if (!document) return document.takeError();
    yaml::YAMLNode& root = document->root;
    if (!root.isMapping()) return refused();
    for (const auto& entry : root.entries()) {
        if (!entry.key.isScalar()) return refused();
    }
    yaml::YAMLNode* current = root.find("secret");
    if (current == nullptr || !current->isScalar() || current->asString() != persistedPlaceholder)
        return refused();
    root.set("secret", yaml::YAMLNode::string(std::string(secret)));
    return yaml::emitYAML(root);
}

}  // namespace tavrin
