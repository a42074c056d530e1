#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "standins/common/TestCertificateAuthority.hpp"
#include "standins/service/accountdata/AccountDataStore.hpp"
#include "standins/service/accounts/AccountStore.hpp"
#include "standins/service/endpoints/EndpointListPublisher.hpp"
#include "standins/service/endpoints/EndpointListSigner.hpp"
#include "standins/service/guest/GuestAccessStore.hpp"
#include "standins/service/releases/ReleaseFeed.hpp"
#include "standins/service/routing/RoutingRulesStore.hpp"
#include "standins/service/shop/ShopBook.hpp"
#include "standins/service/usage/UsageReportBook.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::standins::service {

// The stand-in of the service's HTTPS API on loopback: one HTTPS server on a free port of
// 127.0.0.1 for every name it answers as (each API host, each mirror host), all with one
// certificate from its own test authority and one set of routes and accounts. A client reaches
// it through a host map (name:443 to 127.0.0.1:port) and trusts rootCertificatePEM(). A test
// switches faults per host (refuse, hang, 5xx, garbage) and counts requests per host.
class ServiceAPIStandin {
public:
    struct Options {
        // Empty: the deployment's built-in API hosts.
        std::vector<std::string> apiHosts;
        // Empty: the deployment's mirror URLs (their hosts and paths).
        std::vector<std::string> mirrorURLs;
        bool serveMirrors = true;
        // Default: the development key.
        std::optional<EndpointListSigner> signer;
        // Default: sequence 1, valid for a week from now, the API hosts and the families'
        // "www." hosts.
        std::optional<EndpointListContent> endpointList;
        // The "X-TVR-Country" the API hosts send; none: no header.
        std::optional<std::string> country;
        // The scripted release (releases/ReleaseFeed.hpp), served by a release host; none: no
        // release host, and the check finds no update.
        std::optional<std::filesystem::path> releaseFolder;
        // Empty: the deployment's release host.
        std::string releaseHost;
    };

    static Result<std::unique_ptr<ServiceAPIStandin>> start(Options options);
    ~ServiceAPIStandin();
    ServiceAPIStandin(const ServiceAPIStandin&) = delete;
    ServiceAPIStandin& operator=(const ServiceAPIStandin&) = delete;

    const std::vector<std::string>& apiHosts() const { return apiHosts_; }
    const std::vector<std::string>& mirrorHosts() const { return mirrorHosts_; }
    // The mirror URLs served, as a client is configured with them.
    const std::vector<std::string>& mirrorURLs() const { return mirrorURLs_; }

    // The server standing for `host`; nullptr for a name it does not serve.
    LoopbackHTTPServer* server(std::string_view host) const;
    std::uint16_t port(std::string_view host) const;
    void setFault(std::string_view host, ServerFault fault);
    void setFaultEverywhere(ServerFault fault);
    // Requests `host` has read, of one path or (empty) all.
    std::size_t requestCount(std::string_view host, std::string_view path = {}) const;
    std::vector<StandinRequest> requests(std::string_view host) const;

    // Every (name, port) pair, and as TAVRIN_DEV_HOST_MAP text ("name=127.0.0.1:port,...").
    std::vector<std::pair<std::string, std::uint16_t>> hostPorts() const;
    std::string hostMapSpec() const;

    const TestCertificateAuthority& authority() const { return authority_; }
    const std::string& rootCertificatePEM() const { return authority_.certificatePEM(); }
    // Writes ca.pem (and the server's certificate) into `directory`.
    Status writeTrustFiles(const std::filesystem::path& directory) const;

    AccountStore& accounts() { return accounts_; }
    EndpointListPublisher& endpoints() { return *endpoints_; }
    AccountDataStore& accountData() { return accountData_; }
    RoutingRulesStore& routingRules() { return routingRules_; }
    ShopBook& shop() { return shop_; }
    GuestAccessStore& guest() { return guest_; }
    const std::string& releaseHost() const { return releaseHost_; }
    UsageReportBook& usage() { return usage_; }

    // The list the stand-in starts with for these hosts, signed and valid from now on.
    static EndpointListContent defaultEndpointList(const std::vector<std::string>& apiHosts);

private:
    struct HostServer {
        std::string host;
        std::unique_ptr<LoopbackHTTPServer> server;
    };

    ServiceAPIStandin(TestCertificateAuthority authority, IssuedCertificate leaf,
                      std::unique_ptr<EndpointListPublisher> endpoints);

    TestCertificateAuthority authority_;
    IssuedCertificate leaf_;
    AccountStore accounts_;
    AccountDataStore accountData_;
    RoutingRulesStore routingRules_;
    ShopBook shop_;
    GuestAccessStore guest_;
    std::unique_ptr<ReleaseFeed> releases_;
    std::string releaseHost_;
    UsageReportBook usage_;
    std::unique_ptr<EndpointListPublisher> endpoints_;
    std::vector<std::string> apiHosts_;
    std::vector<std::string> mirrorHosts_;
    std::vector<std::string> mirrorURLs_;
    // Last, so the servers stop before the state their routes use goes.
    std::vector<HostServer> servers_;
};

}  // namespace tavrin::standins::service
