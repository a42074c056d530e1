/*
 * Registers the handlers that mark inbox messages read, hand a browser sign-in ticket to the
 * website, and serve the test ads with their image. The first two go through serveAccountRoute,
 * which supplies the caller whose documents they use; the ad handlers take no caller. What a
 * request changes is kept in the AccountDataStore, where a handler reads a whole document, edits
 * its copy and puts it back. The handlers hold pointers into the service state, so that state must
 * outlive the route table.
 */
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "standins/service/ServiceEnvelope.hpp"
#include "standins/service/accountdata/AccountDataRoutes.hpp"
#include "standins/service/accountdata/AccountDataStore.hpp"

#include <boost/json/parse.hpp>

#include <zlib.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin::standins::service {
namespace {

// Writes the highest byte first, as PNG wants its numbers: 240 becomes 00 00 00 F0.
void appendBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// The length counts the data alone, while the CRC covers the type and the data, which is why the
// two are joined first. With empty data, as for IEND, the length is 0 and the CRC is that of the
// type.
void appendChunk(std::string& png, std::string_view type, std::string_view data) {
    appendBigEndian(png, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + std::string(data);
    png += body;
    appendBigEndian(png,
                    static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                     static_cast<uInt>(body.size()))));
}

// The demo's ad image: a 240 by 80 RGB banner, two shades of blue with a light band across.
std::string demoAdImage() {
    constexpr std::uint32_t width = 240;
    constexpr std::uint32_t height = 80;
    std::string rows;
    // A row is one filter byte and 240 pixels of three bytes, 721 bytes in all, so 80 rows take
    // 57680.
    rows.reserve(height * (1 + width * 3));
    for (std::uint32_t y = 0; y < height; ++y) {
        rows += '\0';  // no filter
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool band = y >= 34 && y < 46;
            // Outside the band red grows from 30 at the left to 59 at the right (239 / 8 is 29)
            // and blue from 176 at the top to 215 at the bottom, so no channel passes 255.
            rows += static_cast<char>(band ? 0xe8 : 0x1e + x / 8);
            rows += static_cast<char>(band ? 0xf0 : 0x60 + x / 6);
            rows += static_cast<char>(band ? 0xff : 0xb0 + y / 2);
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress2 failed");
    // compress2 has put the real length into packedSize; without the cut the unused rest of the
    // worst-case buffer would go into the IDAT chunk.
    packed.resize(packedSize);

    std::string header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    std::string png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", {});
    return png;
}

}  // namespace

// The inbox's mark-read and the website sign-in hand-off.
void registerMessagesRoutes(ServiceRouteTable& routes, ServiceState& state) {
    const AccountRouteContext shared{&state.accounts, &state.accountData};

    // {"ids": [n, ...]} marks those messages read, an empty list every message; the unread
    // count follows.
    auto markRead = [shared](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            boost::system::error_code ec;
            const auto body = boost::json::parse(request.http.body, ec);
            if (ec || !body.is_object()) return envelopeFailure(400, "BAD_REQUEST", "Bad body");
            const auto* ids = body.as_object().if_contains("ids");
            if (ids == nullptr || !ids->is_array()) {
                return envelopeFailure(422, "IDS_REQUIRED", "ids must be an array");
            }
            std::set<std::int64_t> wanted;
            // All ids are checked before the inbox is touched, so one bad id leaves every message
            // as it was. A number such as 1.0 parses as a double and is refused; a repeated id
            // counts once.
            for (const auto& id : ids->as_array()) {
                if (!id.is_int64()) return envelopeFailure(422, "IDS_INVALID", "ids are integers");
                wanted.insert(id.as_int64());
            }
            auto inbox = shared.data->document(caller.userID, caller.email, "/me/messages");
            std::int64_t unread = 0;
            // The unread count is taken afresh over the whole list, not lowered by the number of
            // ids. With messages 1 and 2 unread, 3 read and ids [2], it comes to 1. Unknown ids
            // change nothing, and an inbox without an item array gets 0.
            if (auto* items = inbox.if_contains("items"); items != nullptr && items->is_array()) {
                for (auto& item : items->as_array()) {
                    if (!item.is_object()) continue;
                    auto& message = item.as_object();
                    const auto* id = message.if_contains("id");
                    const bool chosen = wanted.empty() || (id != nullptr && id->is_int64() &&
                                                           wanted.contains(id->as_int64()));
                    if (chosen) message["read"] = true;
                    if (!json::boolValue(message.if_contains("read"))) ++unread;
                }
            }
            inbox["unread"] = unread;
            shared.data->setDocument(caller.userID, "/me/messages", inbox);
            return envelopeSuccess(boost::json::object{{"updated", true}});
        });
    };
    routes.api("POST", "/me/messages/read", markRead);

    // A one-time ticket of 43 base64url characters for the website to sign the browser in.
    auto handoff = [shared](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller&) {
            boost::system::error_code ec;
            const auto body = boost::json::parse(request.http.body, ec);
            // A body that is not a JSON object yields an empty redirect, so it gets the same 422
            // as a path without its leading slash.
            const auto redirect = ec || !body.is_object()
                                      ? std::string()
                                      : json::text(body.as_object().if_contains("redirect_to"));
            if (!redirect.starts_with("/")) {
                return envelopeFailure(422, "REDIRECT_INVALID", "redirect_to must be a path");
            }
            // 33 bytes divide evenly into groups of three, so the encoded text needs no padding.
            const auto bytes = crypto::randomBytes(33);
            if (!bytes) return envelopeFailure(500, "TICKET_FAILED", "No ticket");
            // 44 characters; the valid ticket is the first 43 (32 bytes' worth).
            std::string ticket = base64::encodeURL(*bytes);
            using Shape = AccountDataStore::HandoffTicket;
            boost::json::object answer{{"redirect_to", redirect}};
            // The shape is read at each request, so a test can change it between two hand-offs.
            // Both replacements put in as many bytes as they take out, which leaves 44 for the
            // resize to cut.
            switch (shared.data->handoffTicket()) {
                case Shape::valid:
                    ticket.resize(43);
                    break;
                case Shape::short42:
                    ticket.resize(42);
                    break;
                case Shape::long44:
                    break;
                case Shape::padded:
                    // Standard base64 with its padding, and a dot: none of it is base64url.
                    ticket.replace(0, 4, "+/=.");
                    ticket.resize(43);
                    break;
                case Shape::nonASCII:
                    // "é" is two bytes: 43 bytes, 42 characters.
                    ticket.replace(0, 2, "\xC3\xA9");
                    ticket.resize(43);
                    break;
                // Still a success envelope, with the redirect but no ticket field.
                case Shape::missing:
                    return envelopeSuccess(std::move(answer));
            }
            answer["ticket"] = std::move(ticket);
            return envelopeSuccess(std::move(answer));
        });
    };
    routes.api("POST", "/client/browser-handoff", handoff);

    // The test page's ads: public, the running list as set (none by default), every event
    // kept, and the click sent on to the ad's landing page.
    AccountDataStore* data = &state.accountData;
    auto activeAds = [data](const ServiceRequest& request) {
        // Passing false marks the path as no account feed, so the delay set for every account feed
        // is not added here.
        return withSwitch(
            data->feedSwitch(apiPath(request.http), false),
            envelopeSuccess(data->explicitDocument("", "/test-ads/active")
                                .value_or(boost::json::object{{"items", boost::json::array{}}})));
    };
    routes.api("GET", "/test-ads/active", activeAds);
    auto adEvent = [data](const ServiceRequest& request) {
        boost::system::error_code ec;
        const auto body = boost::json::parse(request.http.body, ec);
        if (ec || !body.is_object()) return envelopeFailure(400, "BAD_REQUEST", "Bad body");
        // The empty list stands in until the first event is stored; after that each event joins
        // the ones before it. A document set beforehand must hold an array under "events", as the
        // append relies on it.
        auto events = data->explicitDocument("", "/test-ads/event")
                          .value_or(boost::json::object{{"events", boost::json::array{}}});
        events["events"].as_array().push_back(body);
        data->setDocument("", "/test-ads/event", std::move(events));
        return envelopeSuccess(boost::json::object{{"recorded", true}});
    };
    routes.api("POST", "/test-ads/event", adEvent);
    auto click = [](const ServiceRequest&) {
        return StandinResponse::redirect(302, "https://example.com/landing");
    };
    routes.api("GET", "/test-ads/click", click);

    // The image the demo's ad names, on the API host itself (outside the API base).
    // Made at the first request: most runs of the stand-in never show an ad.
    auto adImage = [](const ServiceRequest&) {
        // A function-local static is built once even when requests arrive together, and later
        // requests reuse it. If building it throws, the next request tries again.
        static const std::string image = demoAdImage();
        auto answer = StandinResponse::text(200, image, "image/png");
        answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
        return answer;
    };
    routes.add(HostRole::api, "GET", "/media/demo-ad.png", adImage);
}

}  // namespace tavrin::standins::service
