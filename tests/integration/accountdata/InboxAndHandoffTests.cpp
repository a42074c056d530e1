#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/webview/AdMediaStore.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <set>

namespace tavrin::testing {
namespace {

using Fixture = AccountDataFixture;
using desktop::DesktopCall;

// The stand-in's own inbox, marked read there and read back; the links as the page sends them.
TEST_F(Fixture, TheInboxIsMarkedReadOnTheService) {
    // The ID that signIn returns is the key for this user's documents, so the inbox below can be
    // planted only after the sign-in.
    const auto userID = signIn("ida@example.com");
    data().setDocument(userID, "/me/messages",
                       boost::json::parse(R"j({"unread":2,"items":[
        {"id":1,"title":"Update","url":"https://news.example/1"},
        {"id":2,"title":"Trap","url":"javascript:alert(1)"}]})j")
                           .as_object());
    act(R"({"act":"notify"})");
    EXPECT_EQ(model->state().unread, 2);
    // The page sends the ID as the text "1" while the document holds the number 1, so the model
    // has to match the two forms.
    act(R"({"act":"openMessageLink","messageId":"1"})");
    // Following the link read the message: the service counts one unread now.
    ASSERT_TRUE(actor.runUntil(
        [this] { return model->state().unread == 1 && !model->state().messageReadInFlight; },
        std::chrono::seconds(30)));
    // A javascript: address must not reach the desktop. The one openURL call found below is still
    // the one from message 1, and the count stays at 1 because a link that did not open reads
    // nothing.
    act(R"({"act":"openMessageLink","messageId":"2"})");
    const auto opened = desktop.calls(DesktopCall::Kind::openURL);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].text, "https://news.example/1");
    EXPECT_EQ(model->state().unread, 1);
    // Marking by ID needs no link to be followed, so message 2 can still be read: the count goes
    // from 1 to 0.
    act(R"({"act":"markMessageRead","messageId":"2"})");
    EXPECT_EQ(model->state().unread, 0);
    // With nothing unread the count must stay at 0 rather than drop below it, and the user still
    // gets the confirming toast.
    act(R"({"act":"markMessagesRead"})");
    EXPECT_EQ(model->state().unread, 0);
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")), "Messages marked as read");
}

TEST_F(Fixture, TheWebsiteOpensWithAFreshTicketOnly) {
    signIn("jo@example.com");
    act(R"({"act":"openOrdersWebsite"})");
    act(R"({"act":"openWebsite"})");
    const auto opened = desktop.calls(DesktopCall::Kind::openURL);
    ASSERT_EQ(opened.size(), 2u);
    std::vector<std::string> tickets;
    for (const auto& call : opened) {
        // The assertion after this must stop the test on a miss, since the offset is used for
        // substr next.
        const auto at = call.text.find("/app/#/auth/handoff?ticket=");
        ASSERT_NE(at, std::string::npos) << call.text;
        // 27 is the length of "/app/#/auth/handoff?ticket=", so the rest of the address is the
        // ticket. The size check on it therefore also shows that no further parameter follows.
        tickets.push_back(call.text.substr(at + 27));
        EXPECT_EQ(tickets.back().size(), 43u);
        // Nothing of the session travels in the address.
        EXPECT_EQ(call.text.find(model->state().token), std::string::npos);
    }
    // Two openings in one session must ask for two tickets; one kept from the first opening would
    // make these equal.
    EXPECT_NE(tickets[0], tickets[1]);
    // The log and its copy name neither the ticket nor the token.
    act(R"({"act":"copyLogs"})");
    const auto copied = desktop.calls(DesktopCall::Kind::setClipboardText);
    ASSERT_FALSE(copied.empty());
    EXPECT_EQ(copied.back().text.find(tickets[0]), std::string::npos);
    // This has to run before the sign-out while the state still holds a token. An empty token
    // would be found at position 0 and fail the check.
    EXPECT_EQ(copied.back().text.find(model->state().token), std::string::npos);
    // Finding a known log line proves that the copied text really is the log, so the absences
    // checked above mean something.
    EXPECT_NE(copied.back().text.find("Website orders page opened"), std::string::npos);

    // Signed out, the service refuses: the failure is reported, nothing opens.
    signOut();
    // The two earlier openings would otherwise still be in the list and hide whether this attempt
    // opened anything.
    desktop.clearCalls();
    act(R"({"act":"openWebsite"})");
    EXPECT_TRUE(desktop.calls(DesktopCall::Kind::openURL).empty());
    // rfind with position 0 matches at the start alone, which makes it a prefix test. The reason
    // after the colon is left open.
    EXPECT_EQ(model->state().errorMessage.rfind("Website homepage could not be opened: ", 0), 0u)
        << model->state().errorMessage;
}

// Tickets a broken service could send, from the stand-in over TLS: each is refused with the
// invalid-ticket text and nothing opens; the service's own valid ticket opens.
TEST_F(Fixture, AMalformedTicketOpensNothing) {
    signIn("kim@example.com");
    using Shape = standins::service::AccountDataStore::HandoffTicket;
    struct Case {
        const char* name;
        Shape shape;
    };
    const std::vector<Case> cases{
        {"42 long", Shape::short42},   {"44 long", Shape::long44},
        {"+/=. in it", Shape::padded}, {"non-ASCII", Shape::nonASCII},
        {"no ticket", Shape::missing},
    };
    // One sign-in serves the whole loop. The shape is set before the act that fetches a ticket,
    // and the calls are cleared so that each case is judged by itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        data().setHandoffTicket(c.shape);
        desktop.clearCalls();
        act(R"({"act":"openWebsite"})");
        EXPECT_TRUE(desktop.calls(DesktopCall::Kind::openURL).empty());
        EXPECT_EQ(model->state().errorMessage,
                  "Website homepage could not be opened: The server returned an invalid sign-in "
                  "ticket");
    }
    // The last refused case left its error in the state, so the empty message checked at the end
    // also shows that a successful opening clears it.
    data().setHandoffTicket(Shape::valid);
    desktop.clearCalls();
    act(R"({"act":"openWebsite"})");
    const auto opened = desktop.calls(DesktopCall::Kind::openURL);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0].text.find("/app/#/auth/handoff?ticket="), std::string::npos);
    EXPECT_TRUE(model->state().errorMessage.empty());
}

}  // namespace
}  // namespace tavrin::testing

namespace tavrin::testing {
namespace {

// Reads four bytes with the most significant first, so 00 00 01 02 gives 258. The cast to unsigned
// char stops a byte such as 0x89 from being sign-extended over the higher bits. A read past the
// end throws from at() instead of returning rubbish.
std::uint32_t bigEndian(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// The image the demo's ad names is a whole PNG: signature, IHDR, IDAT and IEND with right
// checksums, and pixel rows that fill the size the header gives.
TEST_F(Fixture, TheStandinServesTheDemoAdImage) {
    runFlow([&]() -> Task {
        HTTPRequest request;
        request.url = std::string("https://") + host + "/media/demo-ad.png";
        auto response = co_await http->send(std::move(request));
        EXPECT_TRUE(response) << response.error().localizedDescription;
        // ASSERT macros contain a plain return, which a coroutine does not allow, so the checks in
        // this flow use EXPECT and leave with co_return where going on would make no sense.
        if (!response) co_return;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->headers.value("Content-Type").value_or(""), "image/png");
        EXPECT_EQ(response->headers.value("X-Content-Type-Options").value_or(""), "nosniff");
        // A view into the response body; the chunk views below point into the same bytes, so the
        // response has to stay alive until the last of them is used.
        const std::string_view png = response->body;
        EXPECT_TRUE(png.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)));
        std::vector<std::string> types;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::string packed;
        // Starts after the 8-byte signature. A chunk takes at least 12 bytes (4 of length, 4 of
        // type, 4 of checksum), so the condition keeps the length read inside the body.
        for (std::size_t at = 8; at + 12 <= png.size();) {
            const auto length = bigEndian(png, at);
            EXPECT_LE(at + 12 + length, png.size());
            // The length comes from the file itself, so a wrong one must end the walk here, before
            // the checksum is read beyond the body.
            if (at + 12 + length > png.size()) co_return;
            // PNG's checksum covers the type and the data but not the length field, so the view
            // starts at the type.
            const auto typed = png.substr(at + 4, 4 + length);
            EXPECT_EQ(bigEndian(png, at + 8 + length),
                      crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                            static_cast<uInt>(typed.size())))
                << typed.substr(0, 4);
            types.emplace_back(typed.substr(0, 4));
            const auto data = typed.substr(4);
            if (types.back() == "IHDR" && data.size() == 13) {
                // IHDR's 13 bytes are width, height and five single-byte fields. Here those say 8
                // bits a channel and plain RGB, which is what the three bytes a pixel further down
                // rest on. The explicit length 5 is needed because the literal holds zero bytes.
                width = bigEndian(data, 0);
                height = bigEndian(data, 4);
                EXPECT_EQ(data.substr(8), std::string_view("\x08\x02\x00\x00\x00", 5));
            }
            if (types.back() == "IDAT") packed += data;
            // For a 13-byte IHDR the step is 25, so the next chunk starts at offset 33.
            at += 12 + length;
        }
        // The exact list also rules out repeated, extra or reordered chunks.
        EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        EXPECT_GT(width, 0u);
        EXPECT_GT(height, 0u);
        // One filter byte and three bytes a pixel per row.
        std::string rows(std::size_t{height} * (1 + std::size_t{width} * 3) + 1, '\0');
        // uncompress takes the buffer's capacity in size and writes back the bytes it produced.
        // The buffer is one byte larger than the pixels need: a 2 by 2 image has 2 * (1 + 6) = 14
        // bytes of rows in a buffer of 15, so one surplus byte shows up as a wrong size.
        uLongf size = rows.size();
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &size,
                             reinterpret_cast<const Bytef*>(packed.data()),
                             static_cast<uLong>(packed.size())),
                  Z_OK);
        EXPECT_EQ(size, rows.size() - 1);
    }());
}

// The stand-in's running ad on the test page: shown with its image, its impression and
// dismissal reported.
TEST_F(Fixture, TheTestPageAdReachesTheServiceAndBack) {
    // The ad's window is built around the fixture's clock, from one minute ago to one hour ahead,
    // so the ad is running at the time the model sees.
    const auto now = clock->now();
    // The empty user key files the ad under no account, and this test never signs in.
    data().setDocument(
        "", "/test-ads/active",
        boost::json::object{
            {"items", boost::json::array{boost::json::object{
                          {"id", 42},
                          {"media_url", "/media/demo-ad.png"},
                          {"alt_text", "Ad"},
                          {"starts_at", OfflineAccessDate::format(now - std::chrono::minutes(1))},
                          {"ends_at", OfflineAccessDate::format(now + std::chrono::hours(1))}}}}});
    desktop.updateDesktopState(desktop::DesktopState{true, false, true, false, true});
    model->set(&AppState::page, TeskPage::test);
    // The service sends media_url; mediaSrc appears in the state once the ad can be shown, so
    // waiting for it covers the image fetch too.
    ASSERT_TRUE(actor.runUntil([&] { return model->state().testPageAd.contains("mediaSrc"); },
                               std::chrono::seconds(10)));
    EXPECT_EQ(model->state().testPageAd.at("id").as_int64(), 42);
    const auto held = webview::AdMediaStore::shared().media(42);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->type, "image/png");
    act(R"({"act":"dismissTestPageAd"})");
    // Before the first report there is no such document, and an empty object lets the polling
    // below read that as no events.
    auto events = [&] {
        return data().explicitDocument("", "/test-ads/event").value_or(boost::json::object());
    };
    // A multiset ignores the order of arrival but keeps duplicates, so an impression reported
    // twice would give three entries and fail the comparison.
    auto types = [&] {
        std::multiset<std::string> seen;
        const auto recorded = events();
        if (const auto* list = recorded.if_contains("events"); list && list->is_array()) {
            for (const auto& event : list->as_array()) {
                seen.insert(json::text(event.as_object().if_contains("type")) + " " +
                            json::text(event.as_object().if_contains("platform")));
            }
        }
        return seen;
    };
    // The two reports travel on their own; either may arrive first.
    ASSERT_TRUE(actor.runUntil([&] { return types().size() >= 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(types(), (std::multiset<std::string>{"dismiss linux", "impression linux"}));
    EXPECT_TRUE(model->state().testPageAd.empty());
}

}  // namespace
}  // namespace tavrin::testing

namespace tavrin::testing {
namespace {

// The exit-IP test against the stand-in's echo services over HTTPS on loopback: each service
// answers or fails alone.
TEST_F(Fixture, TheExitIPTestAsksEachEchoAlone) {
    const std::string base = std::string("https://") + AccountDataFixture::host;
    // The addresses are joined by spaces, and the expected statuses stand in the same order.
    struct Case {
        const char* name;
        std::string urls;
        std::vector<std::string> statuses;
    };
    const std::vector<Case> cases{
        {"all answer",
         base + "/json " + base + "/geoip " + base + "/cdn-cgi/trace",
         {"ok", "ok", "ok"}},
        {"a 404, an empty 204, a non-JSON answer",
         base + "/json?status=404 " + base + "/geoip?empty=1 " + base + "/cdn-cgi/trace?text=1",
         {"err", "err", "err"}},
        {"one closes without an answer",
         base + "/json " + base + "/geoip?close=1 " + base + "/cdn-cgi/trace",
         {"ok", "err", "ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("TAVRIN_DEV_IP_ECHO_URLS", c.urls.c_str(), 1);
        // The variable holds this case's addresses by now, having replaced those of the case
        // before, so the act has to come after it.
        act(R"({"act":"ipTest"})");
        // This reference points into the model's state, so it is used up before the next case runs
        // the test again.
        const auto& items = model->state().ipTest.at("items").as_array();
        std::vector<std::string> statuses;
        for (const auto& item : items)
            statuses.push_back(json::text(item.as_object().if_contains("status")));
        EXPECT_EQ(statuses, c.statuses) << boost::json::serialize(model->state().ipTest);
    }
    ::unsetenv("TAVRIN_DEV_IP_ECHO_URLS");
}

}  // namespace
}  // namespace tavrin::testing
