#include "TAVRINMac/model/areas/TelemetryArea.hpp"

#include <utility>

namespace tavrin {

void TelemetryArea::dismissConnectionReview() {
    notAvailable();
}

Task TelemetryArea::submitConnectionReview(std::int64_t, std::vector<std::string>, std::string) {
    notAvailable();
    co_return;
}

}  // namespace tavrin
