#pragma once
#include "standins/service/endpoints/EndpointListSigner.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::standins::service {

// The endpoint list the stand-in serves from its API hosts and mirrors, and the country its API
// hosts report in "X-TVR-Country". Tests change it while the servers run.
class EndpointListPublisher {
public:
    EndpointListPublisher(EndpointListSigner signer, EndpointListContent content);

    // Signs and serves `content` from now on (clearing any document served instead).
    void publish(EndpointListContent content);
    EndpointListContent content() const;
    const EndpointListSigner& signer() const { return signer_; }

    // Serves these exact bytes instead of the signed content: a forged, truncated or otherwise
    // broken list. Nothing goes back to the signed content. With a host, only that host.
    void serveDocument(std::optional<std::string> document);
    void serveDocument(std::string host, std::optional<std::string> document);
    // What `host` answers now.
    std::string documentFor(std::string_view host) const;

    // The country the API hosts name; nothing sends no header.
    void setCountry(std::optional<std::string> country);
    std::optional<std::string> country() const;

private:
    const EndpointListSigner signer_;
    mutable std::mutex mutex_;
    EndpointListContent content_;
    std::string signedDocument_;
    std::optional<std::string> override_;
    std::map<std::string, std::string, std::less<>> hostOverrides_;
    std::optional<std::string> country_;
};

}  // namespace tavrin::standins::service
