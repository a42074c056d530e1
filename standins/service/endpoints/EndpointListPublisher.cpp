/*
 * Keeps one signed endpoint list ready and picks, per host, which bytes to answer with. Signing
 * happens when content is set, so lookups only copy a string. One mutex guards everything that
 * changes after construction, and getters return copies, so no reference outlives the lock.
 */
#include "standins/service/endpoints/EndpointListPublisher.hpp"

#include <utility>

namespace tavrin::standins::service {

EndpointListPublisher::EndpointListPublisher(EndpointListSigner signer, EndpointListContent content)
    : signer_(std::move(signer)),
      content_(std::move(content)),
      signedDocument_(signer_.document(content_)) {}

void EndpointListPublisher::publish(EndpointListContent content) {
    // Signed before the lock is taken, so readers don't wait on it, and before `content` is moved
    // from below. The country is left as it was.
    auto document = signer_.document(content);
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
    signedDocument_ = std::move(document);
    override_.reset();
    hostOverrides_.clear();
}

EndpointListContent EndpointListPublisher::content() const {
    std::lock_guard lock(mutex_);
    return content_;
}

void EndpointListPublisher::serveDocument(std::optional<std::string> document) {
    std::lock_guard lock(mutex_);
    override_ = std::move(document);
}

void EndpointListPublisher::serveDocument(std::string host, std::optional<std::string> document) {
    std::lock_guard lock(mutex_);
    // An empty string is still a document and is served as an empty body; only nullopt removes the
    // host's entry.
    if (document)
        hostOverrides_[std::move(host)] = std::move(*document);
    else
        hostOverrides_.erase(host);
}

std::string EndpointListPublisher::documentFor(std::string_view host) const {
    std::lock_guard lock(mutex_);
    // The host's own document wins over the one for all hosts, which wins over the signed list.
    // With "x" set for host "a" and "y" for all, "a" gets "x" and "b" gets "y".
    if (const auto found = hostOverrides_.find(host); found != hostOverrides_.end())
        return found->second;
    return override_ ? *override_ : signedDocument_;
}

void EndpointListPublisher::setCountry(std::optional<std::string> country) {
    std::lock_guard lock(mutex_);
    country_ = std::move(country);
}

std::optional<std::string> EndpointListPublisher::country() const {
    std::lock_guard lock(mutex_);
    return country_;
}

}  // namespace tavrin::standins::service
