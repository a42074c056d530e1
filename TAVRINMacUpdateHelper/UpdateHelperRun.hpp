#pragma once
#include "TAVRINMacRoutingCore/updates/AppUpdateRelaunchCoordinator.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::updatehelper {

enum UpdateHelperExit : int { finished = 0, rejected = 2, failed = 3 };

struct UpdateHelperEnvironment {
    AppUpdateProcessControl* processes = nullptr;
    AppUpdateTreeVerifier verifier;
    std::function<void(std::string_view)> log;
    // What came on standard input; nothing when it was empty or unreadable.
    std::optional<std::string> token;
    // The coordinator's limits (the helper's own: 20 s, 20 s, 0.1 s).
    AppUpdateRelaunchCoordinator::Options limits;
};

// One run of the helper over its command line (program path first); the exit code.
int runUpdateHelper(const std::vector<std::string>& arguments,
                    UpdateHelperEnvironment& environment);

// The token as the application writes it: one line, at most 64 bytes before its line feed.
std::optional<std::string> tokenFromStandardInputBytes(std::string_view bytes);

}  // namespace tavrin::updatehelper
