#pragma once
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryStorage.hpp"

namespace tavrin {

class SettingsStore;

// Pending reports kept in the settings store, as earlier versions kept them: the bytes as
// base64 text under the key. It never fails; a value that is not such a text reads as absent.
class UserDefaultsUsageReportRetryStorage final : public UsageReportRetryStorage {
public:
    explicit UserDefaultsUsageReportRetryStorage(SettingsStore& defaults) : defaults_(defaults) {}

    Result<std::optional<std::string>> data(std::string_view key) override;
    Status set(std::string_view bytes, std::string_view key) override;
    Status removeObject(std::string_view key) override;

private:
    SettingsStore& defaults_;
};

}  // namespace tavrin
