#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/system/error_code.hpp>

#include <string>

namespace tavrin::standins::core {

// A failed listen in the real core's words: "listen tcp 127.0.0.1:7890: bind: address already
// in use".
inline Error listenError(const std::string& address, const boost::system::error_code& ec) {
    return Error("Listen", ec.value(),
                 "listen tcp " + address + ": bind: " + text::lowercased(ec.message()));
}

}  // namespace tavrin::standins::core
