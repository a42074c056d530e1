#pragma once
// An HTTP client that reaches a stand-in's hosts on loopback and trusts its certificates, for the
// tests and benches that drive the real client against it (they link the platform library and
// the stand-in service).
#include "platform/http/HTTPClient.hpp"
#include "standins/service/ServiceAPIStandin.hpp"

#include <memory>
#include <utility>

namespace tavrin::standins::service {

inline std::unique_ptr<platform::HTTPClient> standinHTTPClient(const ServiceAPIStandin& standin) {
    platform::HTTPClient::Options options;
    for (const auto& [host, port] : standin.hostPorts()) {
        options.hostMap.push_back({host, 443, "127.0.0.1", port});
    }
    options.extraRootsPEM = standin.rootCertificatePEM();
    return std::make_unique<platform::HTTPClient>(std::move(options));
}

}  // namespace tavrin::standins::service
