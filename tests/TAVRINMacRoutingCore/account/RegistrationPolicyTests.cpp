/*
 * Checks two gates of registration: whether an email address allows a verification code, and
 * whether a password is strong enough. An availability value pairs a normalised address with the
 * status of its check, and permission is given only while the typed address still equals the
 * checked one. The password rules stand apart and share no state with it.
 */
#include "TAVRINMacRoutingCore/account/RegistrationEmailAvailability.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

using Availability = RegistrationEmailAvailability;
using S = Availability::Status;

TEST(RegistrationEmailAvailability, StatusRawValues) {
    const std::pair<S, const char*> cases[] = {
        {S::idle, "idle"},           {S::checking, "checking"},
        {S::invalid, "invalid"},     {S::registered, "registered"},
        {S::available, "available"}, {S::failed, "failed"}};
    for (const auto& [status, raw] : cases) {
        // Both directions are tested, and the text must match exactly: unlike an address, a raw
        // value is neither trimmed nor lowercased when read.
        EXPECT_EQ(rawValue(status), raw);
        EXPECT_EQ(registrationEmailStatus(raw), status);
    }
    EXPECT_EQ(registrationEmailStatus("Available"), std::nullopt);
    EXPECT_EQ(registrationEmailStatus(" idle"), std::nullopt);
    EXPECT_EQ(registrationEmailStatus(""), std::nullopt);
}

TEST(RegistrationEmailAvailability, ValuesHoldTheNormalisedAddress) {
    EXPECT_EQ(Availability::normalize("  User@Example.COM\n"), "user@example.com");
    // Lowercasing reaches beyond ASCII, so a bytewise conversion of A to Z would not pass here.
    EXPECT_EQ(Availability::normalize("ÄBC@Example.de"), "äbc@example.de");
    EXPECT_EQ(Availability::normalize(" \t\n"), "");

    EXPECT_EQ(Availability::idle(), Availability("", S::idle));
    EXPECT_EQ(Availability::idle(), Availability());
    EXPECT_EQ(Availability::checking(" A@B.c "), Availability("a@b.c", S::checking));
    EXPECT_EQ(Availability::failed("A@B.c"), Availability("a@b.c", S::failed));
    // The constructor normalises too, so a value built directly compares equal to one from the
    // factories.
    EXPECT_EQ(Availability(" A@B.c", S::available).email, "a@b.c");

    struct Case {
        bool valid;
        bool available;
        S expected;
    };
    // Validity is weighed first: an invalid address stays invalid even with available set.
    const Case cases[] = {{false, true, S::invalid},
                          {false, false, S::invalid},
                          {true, false, S::registered},
                          {true, true, S::available}};
    for (const auto& c : cases) {
        EXPECT_EQ(Availability::result("X@Y.z", c.valid, c.available),
                  Availability("x@y.z", c.expected))
            << c.valid << c.available;
    }
    EXPECT_NE(Availability("a@b.c", S::available), Availability("a@b.c", S::registered));
    EXPECT_NE(Availability("a@b.c", S::available), Availability("a@b.d", S::available));
}

TEST(RegistrationEmailAvailability, AllowsVerificationCode) {
    struct Case {
        Availability value;
        const char* typed;
        bool expected;
    };
    const Case cases[] = {
        {Availability("a@b.c", S::available), "a@b.c", true},
        {Availability("a@b.c", S::available), "  A@B.C\n", true},
        {Availability("a@b.c", S::available), "a@b.cd", false},
        {Availability("a@b.c", S::available), "", false},
        {Availability("", S::available), "", false},
        {Availability("", S::available), "  ", false},
        {Availability("a@b.c", S::checking), "a@b.c", false},
        {Availability("a@b.c", S::registered), "a@b.c", false},
        {Availability("a@b.c", S::invalid), "a@b.c", false},
        {Availability("a@b.c", S::failed), "a@b.c", false},
        {Availability("a@b.c", S::idle), "a@b.c", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.allowsVerificationCode(c.typed), c.expected)
            << rawValue(c.value.status) << " '" << c.value.email << "' typed '" << c.typed << "'";
    }
}

// Repeats a whole text rather than a char, since 漢 takes three bytes in UTF-8.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(RegistrationPasswordPolicy, IsStrong) {
    struct Case {
        std::string password;
        bool expected;
    };
    // A password needs 10 to 256 Unicode scalars, not bytes, and two of the classes lower, upper,
    // digit and other. Letters outside ASCII have case too: À counts as upper, so ÀBCDEFGHIJ has
    // one class. The well-known list is compared with the whole password, trimmed and without
    // regard to case, so "tavrin123 " fails although it has ten scalars and three classes, while
    // password1234 passes despite its familiar beginning.
    const Case cases[] = {
        {"abcdefghij", false},                               // one class
        {"abcdefghi1", true},                                // lower + digit
        {"abcdEFGH", false},                                 // too short
        {"abcdEFGH1", false},                                // nine characters
        {"ABCDEFGHIJ", false},                               //
        {"ABCDEFGHI!", true},                                // upper + other
        {"abcde fghij", true},                               // a space is "other"
        {"0123456789", false},                               // digits only
        {repeated("a", 255) + "1", true},                    // 256 scalars
        {repeated("a", 256) + "1", false},                   // 257 scalars
        {repeated("漢", 10), false},                         // ideographs are "other" only
        {repeated("漢", 10) + "1", true},                    //
        {repeated("漢", 9), false},                          // 27 bytes, nine scalars
        {"abcdefgh\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", true},  // emoji + modifier: two scalars
        {"abcdefgh\xF0\x9F\x91\x8D", false},                 // nine scalars
        // Well-known passwords, whatever the case and surrounding space.
        {"1234567890", false},
        {"Password123", false},
        {"  PASSWORD123 \n", false},
        {"QWERTY12345", false},
        {"Admin123456", false},
        {"tavrin123 ", false},
        {"LetMeIn123", false},
        {"password1234", true},
        {"ÀBCDEFGHIJ", false},  // upper + upper
        {"Àbcdefghij", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RegistrationPasswordPolicy::isStrong(c.password), c.expected)
            << '"' << c.password << '"';
    }
    EXPECT_EQ(RegistrationPasswordPolicy::minimumLength, 10u);
}

}  // namespace
}  // namespace tavrin
