#include "TAVRINMacRoutingCore/account/RegistrationEmailAvailability.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <array>

namespace tavrin {

RegistrationEmailAvailability::RegistrationEmailAvailability(std::string_view address,
                                                             Status checkStatus)
    : email(normalize(address)), status(checkStatus) {}

std::string RegistrationEmailAvailability::normalize(std::string_view address) {
    return text::lowercased(text::trimWhitespaceAndNewlines(address));
}

RegistrationEmailAvailability RegistrationEmailAvailability::checking(std::string_view address) {
    return {address, Status::checking};
}

RegistrationEmailAvailability RegistrationEmailAvailability::result(std::string_view address,
                                                                    bool valid, bool available) {
    // An invalid address wins over the available flag, which is then ignored.
    if (!valid) return {address, Status::invalid};
    return {address, available ? Status::available : Status::registered};
}

RegistrationEmailAvailability RegistrationEmailAvailability::failed(std::string_view address) {
    return {address, Status::failed};
}

bool RegistrationEmailAvailability::allowsVerificationCode(std::string_view address) const {
    // Editing the address after the check makes the comparison fail, so an earlier available
    // result does not carry over to a different address.
    return status == Status::available && !email.empty() && email == normalize(address);
}

std::string_view rawValue(RegistrationEmailAvailability::Status status) {
    using S = RegistrationEmailAvailability::Status;
    switch (status) {
        case S::idle:
            return "idle";
        case S::checking:
            return "checking";
        case S::invalid:
            return "invalid";
        case S::registered:
            return "registered";
        case S::available:
            return "available";
        case S::failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators.
    return "idle";
}

std::optional<RegistrationEmailAvailability::Status> registrationEmailStatus(std::string_view raw) {
    using S = RegistrationEmailAvailability::Status;
    // A new status must be added to this list as well as to the switch, or its word will not be
    // read back. The match is exact, so "Idle" gives nothing.
    for (const S status :
         {S::idle, S::checking, S::invalid, S::registered, S::available, S::failed}) {
        if (rawValue(status) == raw) return status;
    }
    return std::nullopt;
}

bool RegistrationPasswordPolicy::isStrong(std::string_view password) {
    // Counts scalars, not bytes: ten "é", each a single scalar, have length 10 although they take
    // 20 bytes in UTF-8.
    const std::size_t length = text::scalarCount(password);
    if (length < minimumLength || length > maximumLength) return false;

    static constexpr std::array<std::string_view, 6> commonPasswords = {
        "1234567890", "password123", "qwerty12345", "admin123456", "tavrin123", "letmein123"};
    // Trimming and folding serve this comparison only; " Password123 " is refused as
    // "password123". The length and the character kinds are judged on the text as typed.
    const auto folded = text::lowercased(text::trimWhitespaceAndNewlines(password));
    for (const auto weak : commonPasswords) {
        if (folded == weak) return false;
    }

    bool lower = false, upper = false, digit = false, other = false;
    for (std::size_t pos = 0; pos < password.size();) {
        // decodeNext moves pos forward, which is why the loop header has no step.
        const char32_t c = text::decodeNext(password, pos);
        if (text::isLowercaseLetter(c)) {
            lower = true;
        } else if (text::isUppercaseLetter(c)) {
            upper = true;
        } else if (text::isDecimalDigit(c)) {
            digit = true;
        } else {
            other = true;
        }
    }
    // "abcdefghi1" has two kinds and passes; "abcdefghij" has one and fails.
    return int{lower} + int{upper} + int{digit} + int{other} >= 2;
}

}  // namespace tavrin
