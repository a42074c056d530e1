#include "tavrin-service/latency/DirectDNS.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "tavrin-service/latency/LatencyTarget.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <boost/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace tavrin::service {

namespace {

namespace ip = boost::asio::ip;

bool keyMatches(std::string_view key, std::string_view lowerName) {
    return text::lowercased(key) == lowerName ||
           text::uppercased(key) == text::uppercased(lowerName);
}

Error answerError(std::string_view detail) {
    return latencyError("direct DNS answer: " + std::string(detail));
}

// An address literal without a zone; IPv4-mapped forms count as IPv4.
std::optional<ip::address> parseAddress(std::string_view text) {
    if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    const ip::address address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return unmappedAddress(address);
}

std::string queryEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// libcurl is loaded with the first direct DNS query, not with the service: an idle service
// never needs it, and it with the libraries it brings is about a third of the service's
// resident memory.
struct Curl {
    decltype(&::curl_global_init) globalInit = nullptr;
    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&::curl_easy_setopt) easySetopt = nullptr;
    decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&::curl_easy_strerror) easyStrerror = nullptr;
    decltype(&::curl_multi_init) multiInit = nullptr;
    decltype(&::curl_multi_cleanup) multiCleanup = nullptr;
    decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
    decltype(&::curl_multi_perform) multiPerform = nullptr;
    decltype(&::curl_multi_poll) multiPoll = nullptr;
    decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
    decltype(&::curl_slist_append) slistAppend = nullptr;
    decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
};

struct LoadedCurl {
    std::optional<Curl> api;
    std::string error;
};

LoadedCurl loadCurl() {
    LoadedCurl loaded;
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        loaded.error = reason != nullptr ? reason : "libcurl.so.4 cannot be loaded";
        return loaded;
    }
    Curl api;
    bool complete = true;
    const auto bind = [&](auto& function, const char* name) {
        function =
            reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
        if (function == nullptr) {
            complete = false;
            loaded.error = "libcurl lacks ";
            loaded.error.append(name);
        }
    };
    bind(api.globalInit, "curl_global_init");
    bind(api.easyInit, "curl_easy_init");
    bind(api.easyCleanup, "curl_easy_cleanup");
    bind(api.easySetopt, "curl_easy_setopt");
    bind(api.easyGetinfo, "curl_easy_getinfo");
    bind(api.easyStrerror, "curl_easy_strerror");
    bind(api.multiInit, "curl_multi_init");
    bind(api.multiCleanup, "curl_multi_cleanup");
    bind(api.multiAddHandle, "curl_multi_add_handle");
    bind(api.multiRemoveHandle, "curl_multi_remove_handle");
    bind(api.multiPerform, "curl_multi_perform");
    bind(api.multiPoll, "curl_multi_poll");
    bind(api.multiInfoRead, "curl_multi_info_read");
    bind(api.slistAppend, "curl_slist_append");
    bind(api.slistFreeAll, "curl_slist_free_all");
    if (!complete) return loaded;  // the library stays loaded; it is asked for once
    api.globalInit(CURL_GLOBAL_DEFAULT);
    loaded.api = api;
    return loaded;
}

const LoadedCurl& curlLibrary() {
    static const LoadedCurl loaded = loadCurl();
    return loaded;
}

struct Transfer {
    std::string body;
    bool truncated = false;
    std::string deviceName;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    const std::size_t room = directDNSBodyLimit - transfer->body.size();
    if (bytes > room) {
        transfer->body.append(data, room);
        transfer->truncated = true;
        return 0;  // ends the transfer; what was kept is decoded as it stands
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// Keeps the connection on the candidate's interface where the system lets us (kernels before
// 5.7 need CAP_NET_RAW for it); the local address bind that libcurl does next holds either way.
int bindToDevice(void* context, curl_socket_t fd, curlsocktype purpose) {
    const auto* transfer = static_cast<const Transfer*>(context);
    if (purpose == CURLSOCKTYPE_IPCXN && !transfer->deviceName.empty()) {
        [[maybe_unused]] const int ignored =
            ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, transfer->deviceName.c_str(),
                         static_cast<socklen_t>(transfer->deviceName.size()));
    }
    return CURL_SOCKOPT_OK;
}

struct EasyDeleter {
    const Curl* curl;
    void operator()(CURL* e) const { curl->easyCleanup(e); }
};
struct MultiDeleter {
    const Curl* curl;
    void operator()(CURLM* m) const { curl->multiCleanup(m); }
};
struct ListDeleter {
    const Curl* curl;
    void operator()(curl_slist* l) const { curl->slistFreeAll(l); }
};

std::string transportErrorText(const Curl& curl, CURLcode code, const char* buffer) {
    const std::string detail = buffer[0] != '\0' ? buffer : curl.easyStrerror(code);
    return "direct DNS request failed: " + detail;
}

}  // namespace

std::string directDNSQueryURL(const DirectDNSServer& server, std::string_view name, bool ipv6) {
    return "https://" + server.host + server.path + "?name=" + queryEscape(name) +
           "&type=" + (ipv6 ? "AAAA" : "A");
}

Result<std::vector<ip::address>> parseDirectDNS(std::string_view body, bool ipv6) {
    auto parsed = json::parseJSON(body.substr(0, directDNSBodyLimit));
    if (!parsed) return answerError(parsed.error().localizedDescription);
    if (parsed->is_null()) return latencyError("direct DNS returned no compatible address");
    if (!parsed->is_object()) return answerError("not a JSON object");

    std::int64_t status = 0;
    const boost::json::array* answer = nullptr;
    for (const auto& member : parsed->as_object()) {
        const std::string_view key(member.key().data(), member.key().size());
        if (keyMatches(key, "status")) {
            if (member.value().is_int64()) {
                status = member.value().as_int64();
            } else if (!member.value().is_null()) {
                return answerError("Status must be an integer");
            }
        } else if (keyMatches(key, "answer")) {
            if (member.value().is_array()) {
                answer = &member.value().as_array();
            } else if (member.value().is_null()) {
                answer = nullptr;
            } else {
                return answerError("Answer must be a list");
            }
        }
    }
    if (status != 0) return latencyError("direct DNS status " + std::to_string(status));

    const std::int64_t wantedType = ipv6 ? 28 : 1;
    std::vector<ip::address> addresses;
    if (answer != nullptr) {
        for (const auto& record : *answer) {
            if (record.is_null()) continue;
            if (!record.is_object()) return answerError("an answer record is not an object");
            std::int64_t type = 0;
            std::string data;
            for (const auto& member : record.as_object()) {
                const std::string_view key(member.key().data(), member.key().size());
                if (keyMatches(key, "type")) {
                    if (member.value().is_int64()) {
                        type = member.value().as_int64();
                    } else if (!member.value().is_null()) {
                        return answerError("type must be an integer");
                    }
                } else if (keyMatches(key, "data")) {
                    if (member.value().is_string()) {
                        data = std::string(member.value().as_string().data(),
                                           member.value().as_string().size());
                    } else if (!member.value().is_null()) {
                        return answerError("data must be a string");
                    }
                }
            }
            if (addresses.size() >= directDNSMaxAddresses || type != wantedType) continue;
            const auto address = parseAddress(data);
            if (!address || address->is_v6() != ipv6) continue;
            if (address->is_unspecified() || address->is_multicast()) continue;
            addresses.push_back(*address);
        }
    }
    if (addresses.empty()) return latencyError("direct DNS returned no compatible address");
    return addresses;
}

Result<std::vector<ip::address>> queryDirectDNS(const DirectInterface& candidate,
                                                const std::string& host,
                                                const DirectDNSServer& server,
                                                const StopScope& scope,
                                                const DirectDNSTransport& transport) {
    const LoadedCurl& library = curlLibrary();
    if (!library.api) return latencyError("direct DNS request failed: " + library.error);
    const Curl& curl = *library.api;
    const bool ipv6 = !candidate.isIPv4();
    const auto serverAddress = parseAddress(server.ip);
    if (!serverAddress) return latencyError("direct DNS resolver address is invalid");
    const std::string serverText = serverAddress->is_v6() ? "[" + serverAddress->to_string() + "]"
                                                          : serverAddress->to_string();

    Transfer transfer;
    transfer.deviceName = candidate.name;
    const std::unique_ptr<CURL, EasyDeleter> easy(curl.easyInit(), EasyDeleter{&curl});
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl.multiInit(), MultiDeleter{&curl});
    if (!easy || !multi) return latencyError("direct DNS request failed: out of memory");
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Whatever the URL names, the connection goes to the resolver's own address.
    const std::unique_ptr<curl_slist, ListDeleter> connectTo(
        curl.slistAppend(
            nullptr,
            (server.host + ":443:" + serverText + ":" + std::to_string(transport.port)).c_str()),
        ListDeleter{&curl});
    const std::unique_ptr<curl_slist, ListDeleter> headers(
        curl.slistAppend(nullptr, "Accept: application/dns-json"), ListDeleter{&curl});
    if (!connectTo || !headers) return latencyError("direct DNS request failed: out of memory");

    const std::string url = directDNSQueryURL(server, host, ipv6);
    const std::string localAddress = "host!" + unmappedAddress(candidate.ip).to_string();
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(scope.remaining());
    if (scope.cancelled()) return latencyError("direct DNS query cancelled");
    if (timeout.count() <= 0) return latencyError("direct DNS query timed out");

    CURL* e = easy.get();
    curl.easySetopt(e, CURLOPT_URL, url.c_str());
    curl.easySetopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl.easySetopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl.easySetopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easySetopt(e, CURLOPT_PROXY, "");
    curl.easySetopt(e, CURLOPT_NOSIGNAL, 1L);
    curl.easySetopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl.easySetopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl.easySetopt(e, CURLOPT_IPRESOLVE, ipv6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
    curl.easySetopt(e, CURLOPT_INTERFACE, localAddress.c_str());
    curl.easySetopt(e, CURLOPT_SOCKOPTFUNCTION, bindToDevice);
    curl.easySetopt(e, CURLOPT_SOCKOPTDATA, &transfer);
    curl.easySetopt(e, CURLOPT_CONNECT_TO, connectTo.get());
    curl.easySetopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl.easySetopt(e, CURLOPT_WRITEFUNCTION, collectBody);
    curl.easySetopt(e, CURLOPT_WRITEDATA, &transfer);
    curl.easySetopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl.easySetopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl.easySetopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easySetopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string rootsCopy = transport.trustedRootsPEM;
    curl_blob roots{rootsCopy.data(), rootsCopy.size(), CURL_BLOB_NOCOPY};
    if (!transport.trustedRootsPEM.empty()) curl.easySetopt(e, CURLOPT_CAINFO_BLOB, &roots);

    if (curl.multiAddHandle(multi.get(), e) != CURLM_OK) {
        return latencyError("direct DNS request failed: could not start the transfer");
    }
    std::vector<pollfd> stopFds;
    scope.appendPollDescriptors(stopFds);
    std::vector<curl_waitfd> waitFds;
    for (const pollfd& p : stopFds) waitFds.push_back(curl_waitfd{p.fd, CURL_WAIT_POLLIN, 0});

    std::optional<CURLcode> outcome;
    while (!outcome) {
        int running = 0;
        if (curl.multiPerform(multi.get(), &running) != CURLM_OK) {
            curl.multiRemoveHandle(multi.get(), e);
            return latencyError("direct DNS request failed: transfer error");
        }
        int queued = 0;
        while (CURLMsg* message = curl.multiInfoRead(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) outcome = message->data.result;
        }
        if (outcome) break;
        if (scope.cancelled() || scope.stopped()) {
            curl.multiRemoveHandle(multi.get(), e);
            return latencyError(scope.cancelled() ? "direct DNS query cancelled"
                                                  : "direct DNS query timed out");
        }
        curl.multiPoll(multi.get(), waitFds.data(), static_cast<unsigned>(waitFds.size()),
                       scope.pollTimeoutMs(), nullptr);
    }
    curl.multiRemoveHandle(multi.get(), e);

    if (*outcome != CURLE_OK && !(*outcome == CURLE_WRITE_ERROR && transfer.truncated)) {
        if (*outcome == CURLE_OPERATION_TIMEDOUT) return latencyError("direct DNS query timed out");
        return latencyError(transportErrorText(curl, *outcome, errorBuffer));
    }
    long status = 0;
    curl.easyGetinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl.easyGetinfo(e, CURLINFO_REDIRECT_URL, &location);
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && location != nullptr) return latencyError("direct DNS redirect rejected");
    if (status != 200) return latencyError("direct DNS HTTP " + std::to_string(status));
    return parseDirectDNS(transfer.body, ipv6);
}

}  // namespace tavrin::service
