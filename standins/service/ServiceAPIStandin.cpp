/*
 * Runs a group of loopback TLS servers that play the service's API hosts, mirrors and, when a
 * release folder is given, its release host. start() gathers the host names, issues one
 * certificate covering them, builds the shared state and route table, and then opens one server
 * per host and role. The servers work on the same accounts, shop and endpoint list, so a change
 * made through one host shows on the others. Afterwards tests reach a server by host name to read
 * its port, set faults or inspect its requests.
 */
#include "standins/service/ServiceAPIStandin.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "standins/service/ServiceRoutes.hpp"
#include "standins/service/wire/ServiceWire.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>

namespace tavrin::standins::service {

namespace {

constexpr std::int64_t week = 7 * 24 * 3600;

// Keeps the first occurrence and the order of arrival, so a host listed twice does not get two
// servers.
void addOnce(std::vector<std::string>& items, std::string item) {
    if (std::find(items.begin(), items.end(), item) == items.end())
        items.push_back(std::move(item));
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The issue time lies a minute in the past, so a reader whose clock runs up to 60 seconds behind
// does not see a list from the future.
EndpointListContent ServiceAPIStandin::defaultEndpointList(
    const std::vector<std::string>& apiHosts) {
    EndpointListContent content;
    const auto now = unixNow();
    content.sequence = 1;
    content.issuedAt = now - 60;
    content.expiresAt = now + week;
    content.apiHosts = apiHosts;
    content.websiteHosts = wire::websiteHosts();
    return content;
}

ServiceAPIStandin::ServiceAPIStandin(TestCertificateAuthority authority, IssuedCertificate leaf,
                                     std::unique_ptr<EndpointListPublisher> endpoints)
    : authority_(std::move(authority)), leaf_(std::move(leaf)), endpoints_(std::move(endpoints)) {}

ServiceAPIStandin::~ServiceAPIStandin() {
    // The routes were registered with a state built over the other members, so the servers go
    // before any of those members is destroyed.
    servers_.clear();
}

// Returns an error at the first step that fails. Servers already started belong to the object
// under construction and go away with it, so a caller gets either the complete group or nothing.
Result<std::unique_ptr<ServiceAPIStandin>> ServiceAPIStandin::start(Options options) {
    std::vector<std::string> apiHosts;
    for (const auto& host : options.apiHosts.empty() ? wire::apiHosts() : options.apiHosts) {
        // Host names are stored in lower case because server() lowers the name it is asked for and
        // then compares exactly.
        addOnce(apiHosts, text::asciiLowercased(host));
    }
    std::vector<std::string> mirrorURLs;
    std::vector<std::string> mirrorHosts;
    std::vector<std::string> mirrorPaths;
    if (options.serveMirrors) {
        mirrorURLs =
            options.mirrorURLs.empty() ? wire::endpointListMirrorURLs() : options.mirrorURLs;
        for (const auto& url : mirrorURLs) {
            const auto parsed = boost::urls::parse_uri(url);
            // One malformed mirror URL fails the whole start, before any certificate is issued or
            // server opened.
            if (!parsed || !parsed->has_authority())
                return Error("StandinService", 2, "not a mirror URL: " + url);
            // Several URLs on one host share a server. Paths are collected separately from hosts,
            // so the routes learn which mirror paths exist but not which host each came from.
            addOnce(mirrorHosts, text::asciiLowercased(parsed->encoded_host()));
            addOnce(mirrorPaths, std::string(parsed->encoded_path()));
        }
    }

    // One certificate for every name, plus any subdomain of the families for hosts a test's
    // list adds.
    std::vector<std::string> names = apiHosts;
    for (const auto& host : mirrorHosts) addOnce(names, host);
    for (const auto& family : wire::domainFamilies()) {
        addOnce(names, family);
        // A wildcard does not match the bare family name, which is why that name is added on its
        // own as well.
        addOnce(names, "*." + family);
    }
    addOnce(names, text::asciiLowercased(options.releaseHost.empty() ? wire::releaseHost()
                                                                     : options.releaseHost));
    addOnce(names, "localhost");

    auto authority = TestCertificateAuthority::create("TAVRIN Stand-in Service Root");
    if (!authority) return authority.error();
    auto leaf = authority->issue(names, {"127.0.0.1"});
    if (!leaf) return leaf.error();

    // A signer from the caller takes precedence; the development one is created only when none was
    // given, and its failure ends the start.
    std::optional<EndpointListSigner> signer = std::move(options.signer);
    if (!signer) {
        auto development = EndpointListSigner::development();
        if (!development) return development.error();
        signer.emplace(std::move(*development));
    }
    // A list supplied by the caller is used as it stands, even if its hosts differ from those
    // served here.
    auto content =
        options.endpointList ? std::move(*options.endpointList) : defaultEndpointList(apiHosts);
    auto endpoints =
        std::make_unique<EndpointListPublisher>(std::move(*signer), std::move(content));
    endpoints->setCountry(options.country);

    // The object goes on the heap before the state takes references and pointers to its members.
    // Their addresses therefore stay the same when the owning pointer is returned.
    std::unique_ptr<ServiceAPIStandin> standin(
        new ServiceAPIStandin(std::move(*authority), std::move(*leaf), std::move(endpoints)));
    standin->apiHosts_ = apiHosts;
    standin->mirrorHosts_ = mirrorHosts;
    standin->mirrorURLs_ = mirrorURLs;

    ServiceState state{standin->accounts_,     *standin->endpoints_, standin->accountData_,
                       standin->routingRules_, standin->guest_,      mirrorPaths};
    state.shop = &standin->shop_;
    // A paid order's plan becomes the account's, as the service's does.
    auto* accountData = &standin->accountData_;
    // Captures the address of a member, not the local owning pointer, which is moved out when
    // start() returns. The hook lives in shop_, part of the same object as the data it updates.
    standin->shop_.setPaidHook([accountData](const std::string& userID, const std::string& plan) {
        accountData->updateSubscription(userID, {{"planName", plan}, {"status", "active"}});
    });
    // Created even without a folder, so the routes get a feed object either way; it is the release
    // server further down that depends on the folder.
    standin->releases_ = std::make_unique<ReleaseFeed>(options.releaseFolder);
    standin->releaseHost_ = text::asciiLowercased(
        options.releaseHost.empty() ? wire::releaseHost() : options.releaseHost);
    state.releases = standin->releases_.get();
    state.usage = &standin->usage_;
    ServiceRouteTable routes;
    registerServiceAreas(routes, state);

    // Captures locals by reference, so this helper must not outlive start(). The handlers it
    // registers do, and they therefore copy the host, the role and the route's handler.
    const auto startHost = [&](const std::string& host, HostRole role) -> Status {
        LoopbackHTTPServer::Options serverOptions;
        serverOptions.tls =
            LoopbackHTTPServer::TLS{standin->leaf_.certificatePEM, standin->leaf_.privateKeyPEM};
        auto server = LoopbackHTTPServer::start(std::move(serverOptions));
        if (!server) return server.error();
        for (const auto& entry : routes.entries()) {
            // A server gets only the routes of its role, so an API path asked of a mirror host
            // finds no API handler there.
            if (entry.role != role) continue;
            auto handler = [handler = entry.handler, host, role](const StandinRequest& request) {
                return handler(ServiceRequest{request, host, role});
            };
            (*server)->route(entry.method, entry.path, std::move(handler));
        }
        // Stored after its routes are in place; from here on the host can be found by server().
        standin->servers_.push_back({host, std::move(*server)});
        return {};
    };
    // API servers come first in the list, so a name that is also a mirror host resolves to its API
    // server in look-ups.
    for (const auto& host : apiHosts) {
        if (auto status = startHost(host, HostRole::api); !status) return status.error();
    }
    for (const auto& host : mirrorHosts) {
        if (auto status = startHost(host, HostRole::mirror); !status) return status.error();
    }
    // The release host serves a release folder; without one there is nothing to download.
    if (options.releaseFolder) {
        if (auto status = startHost(standin->releaseHost_, HostRole::release); !status)
            return status.error();
    }
    return standin;
}

// Letter case in `host` is ignored. The pointer is borrowed: it stays owned by this object, and it
// is null for a name that is not served.
LoopbackHTTPServer* ServiceAPIStandin::server(std::string_view host) const {
    const auto lowered = text::asciiLowercased(host);
    for (const auto& entry : servers_) {
        if (entry.host == lowered) return entry.server.get();
    }
    return nullptr;
}

// Returns 0 for an unknown host, which no listening server has as its port.
std::uint16_t ServiceAPIStandin::port(std::string_view host) const {
    const auto* found = server(host);
    return found != nullptr ? found->port() : 0;
}

// An unknown host is passed over silently, so a misspelt name leaves every server as it was.
void ServiceAPIStandin::setFault(std::string_view host, ServerFault fault) {
    if (auto* found = server(host)) found->setFault(fault);
}

void ServiceAPIStandin::setFaultEverywhere(ServerFault fault) {
    for (auto& entry : servers_) entry.server->setFault(fault);
}

// An unknown host gives an empty list, just like a host that has received nothing; port() tells
// the two apart.
std::vector<StandinRequest> ServiceAPIStandin::requests(std::string_view host) const {
    const auto* found = server(host);
    return found != nullptr ? found->requests() : std::vector<StandinRequest>{};
}

// An empty path counts every request to the host; otherwise the path has to match exactly,
// including letter case.
std::size_t ServiceAPIStandin::requestCount(std::string_view host, std::string_view path) const {
    const auto all = requests(host);
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [path](const auto& r) { return path.empty() || r.path == path; }));
}

std::vector<std::pair<std::string, std::uint16_t>> ServiceAPIStandin::hostPorts() const {
    std::vector<std::pair<std::string, std::uint16_t>> out;
    for (const auto& entry : servers_) out.emplace_back(entry.host, entry.server->port());
    return out;
}

// Commas go between entries and not at the ends, so no servers gives an empty text. Each entry
// carries the port as well, since every server listens on its own.
std::string ServiceAPIStandin::hostMapSpec() const {
    std::string spec;
    for (const auto& [host, port] : hostPorts()) {
        if (!spec.empty()) spec += ",";
        spec += host + "=127.0.0.1:" + std::to_string(port);
    }
    return spec;
}

// Passes the authority's status through unchanged, so a failed write reaches the caller.
Status ServiceAPIStandin::writeTrustFiles(const std::filesystem::path& directory) const {
    return authority_.writeFiles(directory, leaf_);
}

}  // namespace tavrin::standins::service
