// A stand-in that reuses the client's domain code and the platform: two breaks.
#include "TAVRINMacRoutingCore/api/ClientCountry.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "tavrin/DeploymentValues.hpp"
