#pragma once
// The node of the runtime benches' manifests: one VLESS protocol with REALITY on loopback.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>

namespace tavrin::bench {

inline boost::json::object runtimeBenchNode(int i) {
    return {{"id", "n" + std::to_string(i)},
            {"name", "Node " + std::to_string(i)},
            {"protocols",
             boost::json::array{boost::json::object{
                 {"type", "vless"},
                 {"server", "127.0.0.1"},
                 {"port", 443},
                 {"auth", boost::json::object{{"uuid", "u-1"}}},
                 {"reality", boost::json::object{
                                 {"publicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"}}}}}}};
}

}  // namespace tavrin::bench
