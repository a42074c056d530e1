#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tavrin {

// Keys written since the last flush: a value sets the key, nothing removes it.
using SettingsChanges = std::map<std::string, std::optional<boost::json::value>, std::less<>>;

// Where a settings store keeps its values between launches. Other processes may share the
// same place, so apply changes only the keys it is given and keeps every other stored key.
class SettingsBackend {
public:
    virtual ~SettingsBackend() = default;
    // Every stored key. A backend that finds its storage unusable sets it aside and gives an
    // empty object rather than an error; an error means nothing could be read at all.
    virtual Result<boost::json::object> load() = 0;
    // Called on the store's serial executor only, one batch at a time.
    virtual Status apply(const SettingsChanges& changes) = 0;
};

}  // namespace tavrin
