/*
 * Turns a text into a checked link, then hands it to the desktop port or answers the refusal
 * itself.
 */
#include "TAVRINMac/desktop/OpenURL.hpp"

#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"

#include <utility>

namespace tavrin {

void openURLString(std::string_view text, desktop::DesktopPort& port,
                   desktop::OpenURLCompletion completion) {
    auto url = validatedOpenURL(text);
    if (!url) {
        if (completion) completion(false);
        return;
    }
    // The port always receives a callable completion, even if the caller gave none.
    if (!completion) completion = [](bool) {};
    port.openURL(std::move(*url), std::move(completion));
}

}  // namespace tavrin
