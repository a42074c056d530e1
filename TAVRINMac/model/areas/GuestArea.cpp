#include "TAVRINMac/model/areas/GuestArea.hpp"

#include <utility>

namespace tavrin {

void GuestArea::noteGuestLoginEntry(std::string) {
    notAvailable();
}

void GuestArea::noteGuestRegistrationStarted(std::string) {
    notAvailable();
}

}  // namespace tavrin
