#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::helper {

// The helper's failures. Their English texts are all the app ever learns of them.
enum class TunHelperError : std::int64_t {
    busy = 1,
    disconnected = 2,
    invalidConfiguration = 3,
    insecureStorage = 4,
    invalidBundle = 5,
    stopFailed = 6,
};

inline constexpr std::string_view kTunHelperErrorDomain = "TunHelperError";

std::string_view description(TunHelperError error);
Error makeError(TunHelperError error);
bool isHelperError(const Error& error, TunHelperError code);

// A running TUN runtime as the session coordinator drives it.
class TunRuntime {
public:
    virtual ~TunRuntime() = default;
    virtual std::int32_t pid() const = 0;
    virtual bool isRunning() const = 0;
    virtual std::string log() const = 0;
    virtual Status stop() = 0;
};

}  // namespace tavrin::helper
