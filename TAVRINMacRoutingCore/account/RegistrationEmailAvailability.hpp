#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Where the service-side check of an address typed for registration stands. The address is
// always held normalised, so comparisons with what the user types next are stable.
struct RegistrationEmailAvailability {
    enum class Status { idle, checking, invalid, registered, available, failed };

    std::string email;
    Status status = Status::idle;

    RegistrationEmailAvailability() = default;
    RegistrationEmailAvailability(std::string_view address, Status checkStatus);

    // Trimmed of white space and line breaks, then lower-cased.
    static std::string normalize(std::string_view address);

    static RegistrationEmailAvailability idle() { return {}; }
    static RegistrationEmailAvailability checking(std::string_view address);
    // invalid when the service did not take it as an address, else available or registered.
    static RegistrationEmailAvailability result(std::string_view address, bool valid,
                                                bool available);
    static RegistrationEmailAvailability failed(std::string_view address);

    // A sign-up code may be asked for only for the very address that was found available.
    bool allowsVerificationCode(std::string_view address) const;

    friend bool operator==(const RegistrationEmailAvailability&,
                           const RegistrationEmailAvailability&) = default;
};

// "idle", "checking", "invalid", "registered", "available", "failed".
std::string_view rawValue(RegistrationEmailAvailability::Status status);
// Exactly one of those words; nothing otherwise.
std::optional<RegistrationEmailAvailability::Status> registrationEmailStatus(std::string_view raw);

// The password rule of registration, code requests, reset and change.
class RegistrationPasswordPolicy {
public:
    RegistrationPasswordPolicy() = delete;

    static constexpr std::size_t minimumLength = 10;
    static constexpr std::size_t maximumLength = 256;

    // 10 to 256 Unicode scalars, not a well-known weak password (compared trimmed and
    // lower-cased), and at least two of: lower-case letter, upper-case letter, decimal digit,
    // anything else (spaces and uncased letters such as ideographs included).
    static bool isStrong(std::string_view password);
};

}  // namespace tavrin
