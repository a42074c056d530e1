// The service on the foundation and the platform only: no break; then the logic library: one.
#include "Front.hpp"
#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "platform/process/Spawn.hpp"
#include "tavrin-service/front/Front.hpp"
