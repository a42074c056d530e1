#include "TAVRINMacRoutingCore/account/RegistrationEmailAvailability.hpp"

namespace tavrin {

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
    return "idle";
}

}  // namespace tavrin
