#pragma once
#include <string_view>

namespace tavrin {

// The controller secret of configurations the privileged helper runs. Configurations on disk
// hold this placeholder; the real secret goes only into the copy sent to the helper.
class PrivilegedControllerCredentials {
public:
    PrivilegedControllerCredentials() = delete;

    static constexpr std::string_view persistedPlaceholder = "yixteb-iydgdn-ibqivfn-rp-caolde";
};

}  // namespace tavrin
