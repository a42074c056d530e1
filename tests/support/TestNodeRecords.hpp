#pragma once

#include <boost/json.hpp>

#include <string>

namespace tavrin::testing {

// One node as the service lists it, with a VLESS REALITY and a Hysteria2 proxy on loopback:
// enough for the renderer and the core to accept it; no test sends traffic through it.
inline boost::json::object realityAndHysteriaNode(const std::string& name) {
    return {
        {"id", "n-" + name},
        {"name", name},
        {"region", "Japan"},
        {"protocols",
         boost::json::array{
             boost::json::object{
                 {"type", "vless"},
                 {"server", "127.0.0.1"},
                 {"port", 443},
                 {"auth", boost::json::object{{"uuid", "5f0e8c4e-3d7a-4f43-9a38-2c1e6a1b7d10"}}},
                 {"reality", boost::json::object{{"publicKey",
                                                  "6zECpstYZ2XQH60yRSPsC8Z7nv1qLZWJwTWt_t95Isw"}}}},
             boost::json::object{{"type", "hysteria2"},
                                 {"server", "127.0.0.1"},
                                 {"port", 8443},
                                 {"auth", boost::json::object{{"password", "p"}}}}}}};
}

}  // namespace tavrin::testing
