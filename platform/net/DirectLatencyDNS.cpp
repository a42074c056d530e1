/*
 * Asks DNS-over-HTTPS servers for the A and AAAA addresses of one host, all at once and through
 * one network interface, by driving a libcurl multi handle on the calling thread. resolve starts
 * one Transfer per pair of type and server, and collect appends header and body bytes to one
 * buffer, so that parseResponse gets the whole reply. The first usable list settles its type and
 * drops that type's other queries. The loop ends when both types are settled, at the deadline or
 * on cancellation, and returns what was settled by then, so a slow AAAA does not cost the A list.
 */
#include "platform/net/DirectLatencyDNS.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/net/NodeLatencyICMP.hpp"

#include <curl/curl.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

namespace tavrin::platform {

namespace {

// Keeps the unreserved characters of a URL and writes other bytes as '%' and two hex digits. The
// cast to unsigned char keeps both table indices within 0 to 15: byte 0xC3 gives 12 and 3, thus
// "%C3", where a negative char would index before the table.
std::string percentEncoded(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// One query: the raw response (status line, header and body as received) up to the limit.
struct Transfer {
    std::size_t typeIndex = 0;
    std::string type;
    std::string response;
    bool tooLong = false;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, &curl_easy_cleanup};
    // libcurl stores the pointer to a list option and does not copy the list, so both lists must
    // outlive the transfer and are owned here.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr,
                                                                        &curl_slist_free_all};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve{nullptr,
                                                                        &curl_slist_free_all};
    // True while the easy handle is attached to the multi handle; pending counts a type's open
    // queries by it.
    bool active = false;
};

// Serves as both header and write callback. The size is tested after appending and covers header
// and body together: 65536 bytes in total pass, one more sets tooLong.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    transfer->response.append(data, bytes);
    if (transfer->response.size() > DirectLatencyDNS::responseLimit) {
        transfer->tooLong = true;
        return 0;  // aborts the transfer
    }
    return bytes;
}

std::string bracketed(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

DirectLatencyDNS::Settings DirectLatencyDNS::Settings::production() {
    return {{{"223.5.5.5", "dns.alidns.com", "/resolve", 443},
             {"1.1.1.1", "cloudflare-dns.com", "/dns-query", 443},
             {"2400:3200::1", "dns.alidns.com", "/resolve", 443},
             {"2606:4700:4700::1111", "cloudflare-dns.com", "/dns-query", 443}},
            {}};
}

DirectLatencyDNS::DirectLatencyDNS(Settings settings) : settings_(std::move(settings)) {}

// The path goes in as written. Host and type are escaped, so an '&' in a host becomes "%26" and
// cannot start another parameter.
std::string DirectLatencyDNS::requestTarget(const Server& server, std::string_view host,
                                            std::string_view type) {
    return server.path + "?name=" + percentEncoded(host) + "&type=" + percentEncoded(type);
}

std::vector<std::string> DirectLatencyDNS::parseResponse(std::string_view response,
                                                         std::string_view type) {
    const auto split = response.find("\r\n\r\n");
    if (split == std::string_view::npos) return {};
    const auto header = response.substr(0, split);
    if (!text::isValidUTF8(header)) return {};
    const auto statusLine = header.substr(0, header.find("\r\n"));
    std::vector<std::string_view> pieces;
    for (std::size_t pos = 0; pos <= statusLine.size();) {
        const auto space = statusLine.find(' ', pos);
        const auto end = space == std::string_view::npos ? statusLine.size() : space;
        if (end > pos) pieces.push_back(statusLine.substr(pos, end - pos));
        if (space == std::string_view::npos) break;
        pos = space + 1;
    }
    if (pieces.size() < 2 || pieces[1] != "200") return {};
    // The body is parsed as received, so a chunked one would have size lines mixed into the JSON.
    // The search covers the whole lowercased header block, names and values alike.
    if (text::asciiLowercased(header).find("transfer-encoding:") != std::string::npos) return {};
    auto parsed = json::parseJSON(response.substr(split + 4), 16);
    if (!parsed || !parsed->is_object()) return {};
    const auto& body = parsed->get_object();
    const auto* status = body.if_contains("Status");
    if (status == nullptr || !status->is_int64() || status->get_int64() != 0) {
        if (status == nullptr || !status->is_uint64() || status->get_uint64() != 0) return {};
    }
    const auto* answer = body.if_contains("Answer");
    if (answer == nullptr || !answer->is_array()) return {};
    // DNS record type numbers: 28 is AAAA, 1 is A. A type text other than "AAAA" is taken as A.
    const std::int64_t wanted = type == "AAAA" ? 28 : 1;
    std::vector<std::string> addresses;
    // An element that is no object voids the whole answer, while a record with missing fields or
    // of another type is only passed over. A CNAME (type 5) followed by an A record (type 1) thus
    // gives just the address of the second.
    for (const auto& record : answer->get_array()) {
        if (!record.is_object()) return {};
        const auto& r = record.get_object();
        const auto* t = r.if_contains("type");
        const auto* data = r.if_contains("data");
        if (t == nullptr || !t->is_number() || data == nullptr || !data->is_string()) continue;
        if (!(t->is_int64() && t->get_int64() == wanted) &&
            !(t->is_uint64() && t->get_uint64() == static_cast<std::uint64_t>(wanted)))
            continue;
        const std::string_view text = data->get_string();
        if (wanted == 1 ? isIPv4Literal(text) : isIPv6Literal(text)) addresses.emplace_back(text);
    }
    return addresses;
}

std::vector<std::string> DirectLatencyDNS::resolve(const std::string& host,
                                                   const std::string& interfaceName,
                                                   std::int64_t timeoutMs,
                                                   const CancellationHandle& cancel) const {
    if (isIPv4Literal(host) || isIPv6Literal(host)) return {host};
    if (timeoutMs <= 0 || cancel.isCancelled() || settings_.servers.empty()) return {};
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::min(timeoutMs, requestDeadlineMs));

    // Declared before the transfers and so destroyed after them: the easy handles are cleaned up
    // first, the multi handle last.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                &curl_multi_cleanup);
    if (!multi) return {};
    // The "if!" prefix makes libcurl take the rest strictly as an interface name and not as a host
    // name or address to bind to.
    const std::string device = "if!" + interfaceName;
    const std::array<std::string, 2> types{"A", "AAAA"};
    // libcurl keeps raw pointers to the Transfer objects. Held by unique_ptr, they stay at one
    // address when the vector grows.
    std::vector<std::unique_ptr<Transfer>> transfers;
    curl_blob roots{const_cast<char*>(settings_.trustedRootsPEM.data()),
                    settings_.trustedRootsPEM.size(), CURL_BLOB_NOCOPY};
    for (std::size_t t = 0; t < types.size(); ++t) {
        for (const auto& server : settings_.servers) {
            auto transfer = std::make_unique<Transfer>();
            transfer->typeIndex = t;
            transfer->type = types[t];
            transfer->easy.reset(curl_easy_init());
            if (!transfer->easy) continue;
            CURL* e = transfer->easy.get();
            const std::string url = "https://" + server.serverName + ":" +
                                    std::to_string(server.port) +
                                    requestTarget(server, host, types[t]);
            // Dial the row's address; the name stays the TLS server name and Host.
            transfer->resolve.reset(
                curl_slist_append(nullptr, (server.serverName + ":" + std::to_string(server.port) +
                                            ":" + bracketed(server.address))
                                               .c_str()));
            transfer->headers.reset(curl_slist_append(nullptr, "Accept: application/dns-json"));
            // curl_slist_append returns the head it was given. release() gives up that head first;
            // otherwise reset would free the very list it is about to store.
            transfer->headers.reset(
                curl_slist_append(transfer->headers.release(), "Connection: close"));
            curl_easy_setopt(e, CURLOPT_URL, url.c_str());
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
            // HTTP/1.0 has no chunked coding, and the end of the connection can mark the end of
            // the body. That suits parseResponse, which takes all that follows the blank line as
            // JSON.
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(e, CURLOPT_PROXY, "");
            curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(e, CURLOPT_INTERFACE, device.c_str());
            curl_easy_setopt(e, CURLOPT_RESOLVE, transfer->resolve.get());
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, transfer->headers.get());
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, collect);
            curl_easy_setopt(e, CURLOPT_HEADERDATA, transfer.get());
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(e, CURLOPT_WRITEDATA, transfer.get());
            curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
            // With decoding on, libcurl would remove the chunk sizes but still pass on the header
            // that names the coding, and parseResponse would refuse a body already decoded.
            curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
            if (!settings_.trustedRootsPEM.empty())
                curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(std::min(timeoutMs, requestDeadlineMs)));
            curl_easy_setopt(e, CURLOPT_PRIVATE, transfer.get());
            // A handle that could not be added stays inactive, so pending does not wait for it.
            if (curl_multi_add_handle(multi.get(), e) == CURLM_OK) transfer->active = true;
            transfers.push_back(std::move(transfer));
        }
    }

    std::array<std::vector<std::string>, 2> answers;
    std::array<bool, 2> settled{false, false};
    std::vector<std::size_t> finishOrder;
    const auto settle = [&](std::size_t t, std::vector<std::string> list) {
        if (settled[t]) return;
        settled[t] = true;
        answers[t] = std::move(list);
        finishOrder.push_back(t);
        // The first answer of a type ends its other queries at once.
        for (auto& other : transfers) {
            if (other->typeIndex == t && other->active) {
                curl_multi_remove_handle(multi.get(), other->easy.get());
                other->active = false;
            }
        }
    };
    const auto pending = [&](std::size_t t) {
        for (const auto& transfer : transfers) {
            if (transfer->typeIndex == t && transfer->active) return true;
        }
        return false;
    };
    for (;;) {
        // A type whose transfers have all ended without addresses is settled as empty here. This
        // also ends the loop at once when no transfer could be started, instead of running to the
        // deadline.
        for (std::size_t t = 0; t < 2; ++t) {
            if (!settled[t] && !pending(t)) settle(t, {});
        }
        if (settled[0] && settled[1]) break;
        if (cancel.isCancelled() || std::chrono::steady_clock::now() >= deadline) break;
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            // settle may have detached this transfer earlier in the same drain; the flag keeps a
            // handle from being removed twice.
            if (transfer == nullptr || !transfer->active) continue;
            curl_multi_remove_handle(multi.get(), transfer->easy.get());
            transfer->active = false;
            if (message->data.result != CURLE_OK || transfer->tooLong) continue;
            auto list = parseResponse(transfer->response, transfer->type);
            // An empty list does not settle the type, so a quick server without records cannot
            // beat a slower one that has addresses.
            if (!list.empty()) settle(transfer->typeIndex, std::move(list));
        }
        // Returns early on socket activity; the 20 ms bound how long a cancellation or the
        // deadline can go unnoticed while the sockets are quiet.
        curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
    }
    for (auto& transfer : transfers) {
        if (transfer->active) curl_multi_remove_handle(multi.get(), transfer->easy.get());
    }
    std::vector<std::string> result;
    // If AAAA settled before A, finishOrder is {1, 0} and the IPv6 addresses come first, which is
    // the order the probe pings them in. A type not settled in time is missing from it.
    for (const auto t : finishOrder) {
        result.insert(result.end(), answers[t].begin(), answers[t].end());
    }
    return result;
}

}  // namespace tavrin::platform
