#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

// Outcome codes of secret-store calls, signed 32-bit like the keychain's statuses, so the
// stores built over them can pass a failure's code on unchanged.
namespace secret_status {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t itemNotFound = -25300;
// Codes our backends use for their own failures.
inline constexpr std::int32_t ioError = -36;           // the backing files could not be used
inline constexpr std::int32_t invalidParameter = -50;  // e.g. an unusable folder path
inline constexpr std::int32_t notAvailable = -25291;   // no secret service to talk to
inline constexpr std::int32_t interactionNotAllowed = -25308;  // locked, and no prompt allowed
}  // namespace secret_status

// The outcome of one call: success (0), item not found (-25300) or a failure with its code.
// The description is for logs only and never holds the secret.
struct SecretStatus {
    std::int32_t code = secret_status::success;
    std::string description;

    static SecretStatus success() { return {}; }
    static SecretStatus itemNotFound() { return {secret_status::itemNotFound, "item not found"}; }
    static SecretStatus failure(std::int32_t status, std::string text) {
        return {status, std::move(text)};
    }

    bool isSuccess() const { return code == secret_status::success; }
    bool isItemNotFound() const { return code == secret_status::itemNotFound; }
    bool isFailure() const { return !isSuccess() && !isItemNotFound(); }
};

// A read: the item's bytes when status is success; otherwise not found or a failure.
struct SecretReadResult {
    SecretStatus status;
    std::string bytes;

    bool found() const { return status.isSuccess(); }
    static SecretReadResult foundBytes(std::string value) {
        return {SecretStatus::success(), std::move(value)};
    }
    static SecretReadResult notFound() { return {SecretStatus::itemNotFound(), {}}; }
    static SecretReadResult failed(SecretStatus status) { return {std::move(status), {}}; }
};

// Small secrets named by (service, account), read and written as bytes (text is UTF-8 bytes;
// checking that a text decodes is the caller's business). Every call is synchronous and
// bounded in time, so it may be made on the main actor, and safe to make from any thread.
// An empty value is stored like any other; deleting on empty writes is the caller's rule.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual SecretReadResult read(std::string_view service, std::string_view account) = 0;
    // Adds the item, or replaces its bytes when it exists. Success or a failure.
    virtual SecretStatus write(std::string_view service, std::string_view account,
                               std::string_view bytes) = 0;
    // Success, item not found (nothing was there), or a failure.
    virtual SecretStatus remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace tavrin
