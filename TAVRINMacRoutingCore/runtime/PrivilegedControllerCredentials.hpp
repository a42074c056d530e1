#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <string>
#include <string_view>

namespace tavrin {

// The controller secret of configurations the privileged helper runs. Configurations on disk
// hold this placeholder; the real secret goes only into the copy sent to the helper.
class PrivilegedControllerCredentials {
public:
    PrivilegedControllerCredentials() = delete;

    static constexpr std::string_view persistedPlaceholder = "yixteb-iydgdn-ibqivfn-rp-caolde";
    static constexpr std::string_view errorDomain = "TAVRIN.PrivilegedControllerCredentials";

    // The configuration read from the candidate file with its placeholder secret replaced by
    // the real one, for the copy that goes to the helper. Refused (code 1) for an empty secret
    // or the placeholder itself, text that is not UTF-8, or a top level that is not a mapping
    // whose "secret" is exactly the placeholder.
    static Result<std::string> configurationForHelper(std::string_view configuration,
                                                      std::string_view secret);
};

}  // namespace tavrin
