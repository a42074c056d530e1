#pragma once
#include <string>
#include <string_view>

namespace tavrin {

// The answer of the availability check of an e-mail typed for registration.
struct RegistrationEmailAvailability {
    enum class Status { idle, checking, invalid, registered, available, failed };

    std::string email;
    Status status = Status::idle;

    friend bool operator==(const RegistrationEmailAvailability&,
                           const RegistrationEmailAvailability&) = default;
};

std::string_view rawValue(RegistrationEmailAvailability::Status status);

}  // namespace tavrin
