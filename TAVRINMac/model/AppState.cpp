/*
 * Takes two starting values from the endpoint policy and the platform; the rest start as declared.
 */
#include "TAVRINMac/model/AppState.hpp"

#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"
#include "platform/system/DeviceDescription.hpp"

namespace tavrin {

AppState::AppState()
    : apiBase(ProductionEndpointPolicy::apiBaseURLString()),
      deviceName(platform::defaultDeviceNameText()) {}

}  // namespace tavrin
