#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "standins/common/TestCertificateAuthority.hpp"
#include "standins/service/shop/ShopBook.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace tavrin::standins::service {

// The payment provider's checkout page on 127.0.0.1 over TLS, with a leaf of its own authority
// for the address, and a canary: a plain HTTP server that every link the client must refuse
// points at, so a refused URL that was fetched anyway shows up in its log.
//
// "/checkout/<id>" has Pay, Fail and Cancel buttons that set the order's status in the book,
// an http link, a data: link, a tavrin-app link, a target=_blank link, a window.open button and
// a link to "/checkout/<id>/framed" (an http iframe); "/checkout/<id>/popup" and
// "/checkout/<id>/opened" are the pages the new-window paths open; "/checkout/<id>/self-opening"
// calls window.open as it loads, "/checkout/<id>/receipt" is a file to download.
class CheckoutHost {
public:
    static Result<std::unique_ptr<CheckoutHost>> start(ShopBook& shop);
    ~CheckoutHost();
    CheckoutHost(const CheckoutHost&) = delete;
    CheckoutHost& operator=(const CheckoutHost&) = delete;

    // "https://127.0.0.1:port": what the shop's pay answers name as the page's base.
    std::string baseURL() const { return server_->baseURL(); }
    std::string canaryURL() const { return canary_->baseURL(); }
    // The leaf the page is served with (PEM), the one certificate a client accepts for it.
    const std::string& certificatePEM() const { return leaf_.certificatePEM; }
    // Writes checkout.pem into `directory` and answers its path.
    Result<std::filesystem::path> writeCertificate(const std::filesystem::path& directory) const;

    LoopbackHTTPServer& server() { return *server_; }
    LoopbackHTTPServer& canary() { return *canary_; }

private:
    CheckoutHost(ShopBook& shop, IssuedCertificate leaf);
    void addRoutes();

    ShopBook& shop_;
    IssuedCertificate leaf_;
    std::unique_ptr<LoopbackHTTPServer> canary_;
    std::unique_ptr<LoopbackHTTPServer> server_;
};

}  // namespace tavrin::standins::service
