// The foundation reaching up into the logic library: one break.
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
