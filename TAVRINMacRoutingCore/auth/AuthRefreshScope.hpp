#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace tavrin {

// Names one refresh: the session it belongs to and the refresh token it spends.
struct AuthRefreshScope {
    std::uint64_t sessionGeneration = 0;
    std::string refreshToken;

    AuthRefreshScope() = default;
    AuthRefreshScope(std::uint64_t generation, std::string token)
        : sessionGeneration(generation), refreshToken(std::move(token)) {}

    friend bool operator==(const AuthRefreshScope&, const AuthRefreshScope&) = default;
};

// Lets the view model drop the outcome of a background credential restore that a change of
// session overtook: the restore captures the value first and applies its result only while the
// epoch still accepts it.
class AuthCredentialRestoreEpoch {
public:
    AuthCredentialRestoreEpoch() = default;
    explicit AuthCredentialRestoreEpoch(std::uint64_t start) : value_(start) {}

    std::uint64_t value() const { return value_; }
    std::uint64_t capture() const { return value_; }
    // Wraps from the largest value to 0.
    void invalidate() { ++value_; }
    bool accepts(std::uint64_t captured) const { return captured == value_; }

private:
    std::uint64_t value_ = 0;
};

}  // namespace tavrin
