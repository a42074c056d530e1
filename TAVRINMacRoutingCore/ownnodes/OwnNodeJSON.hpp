#pragma once
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportRecord.hpp"

#include <boost/json/object.hpp>

namespace tavrin {

// The service-shaped objects of an own node: the node list, the latency tests and the core
// configuration renderer read them like the service's own nodes.
boost::json::object tavrinJSONObject(const OwnNodeProtocolVariant& variant);
// The node object: the protocol keys at the top level with the node keys ("routeCategory" "own",
// "isImported" true, ...) and the protocol entry once more under "protocols".
boost::json::object tavrinJSONObject(const OwnNode& node);

}  // namespace tavrin
