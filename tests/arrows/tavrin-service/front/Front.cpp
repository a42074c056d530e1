// The service on the foundation and the platform: fine; on the logic library: one break.
#include "Front.hpp"
#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "platform/process/Spawn.hpp"
#include "tavrin-service/front/Front.hpp"
