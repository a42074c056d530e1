#pragma once
#include <cstdint>

namespace tavrin {

// Tells a traffic sample that began before the live display was switched off or on again that
// its rates are no longer wanted.
class LiveTrafficSamplingGeneration {
public:
    std::uint64_t capture() const { return value_; }
    // Wraps around at 2^64.
    void invalidate() { ++value_; }
    bool permits(std::uint64_t captured, bool enabled) const {
        return captured == value_ && enabled;
    }

private:
    std::uint64_t value_ = 0;
};

}  // namespace tavrin
