#pragma once
#include "TAVRINMacRoutingCore/api/APIEndpointFailover.hpp"
#include "TAVRINMacRoutingCore/net/HTTPTransport.hpp"

#include <memory>

namespace tavrin {

// The fail-over's own sender: one HTTP client made once for the process (no cookies, no cache,
// nothing on disk), which keeps the system proxy and sets no time limits of its own; each
// request carries its own. Development builds take the host map and extra trusted roots from
// TAVRIN_DEV_HOST_MAP and TAVRIN_DEV_EXTRA_ROOTS.
HTTPTransport defaultAPIEndpointTransport();

// The process-wide fail-over, built once on first use: the production configuration, the
// endpoint state in the standard settings store, the default transport and the system clock,
// with its runs on the queue "com.tavrin.api-endpoints". It lives until the process ends.
std::shared_ptr<APIEndpointFailover> sharedAPIEndpointFailover();

// Sends through sharedAPIEndpointFailover(): what every API client's session uses.
HTTPTransport failoverAPITransport();

// Starts refreshIfDue() of sharedAPIEndpointFailover() on the fail-over's own queue and
// returns at once; the outcome is the fail-over's to handle.
void refreshSharedEndpointListInBackground();

}  // namespace tavrin
