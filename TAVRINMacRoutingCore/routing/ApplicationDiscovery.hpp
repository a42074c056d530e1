#pragma once
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// Where the programs offered for a per-application rule come from: the installed and running
// applications, a file the user picked, and their icons.
class ApplicationDiscovery {
public:
    virtual ~ApplicationDiscovery() = default;

    // The catalogue, one entry per program, running ones first; blocking.
    virtual std::vector<MacApplicationInfo> list() = 0;
    // A picked file as an entry (running false), or none when it cannot be a rule's program.
    virtual std::optional<MacApplicationInfo> applicationAtPath(const std::string& path) = 0;
    // The icon each known bundle identifier names (a desktop's icon value, drawn by the
    // desktop); unknown ones are left out. Blocking, like list().
    virtual std::map<std::string, std::string> iconNames(
        const std::vector<std::string>& bundleIdentifiers) = 0;
};

}  // namespace tavrin
