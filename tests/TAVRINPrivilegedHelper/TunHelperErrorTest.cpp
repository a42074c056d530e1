/*
 * Pins the helper's error values to their exact English wording, and checks through makeError and
 * isHelperError that an error built from one case is recognised as that case and as none of the
 * other listed ones.
 */
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"

#include <gtest/gtest.h>

using namespace tavrin::helper;

TEST(TunHelperErrorTest, EachCaseCarriesItsEnglishText) {
    const struct {
        TunHelperError error;
        const char* text;
    } cases[] = {
        {TunHelperError::busy,
         "Another TAVRIN app connection owns the privileged network session."},
        {TunHelperError::disconnected,
         "The privileged connection has closed. Reconnect before starting a session."},
        {TunHelperError::invalidConfiguration,
         "The privileged runtime configuration is invalid or contains unsupported file options."},
        {TunHelperError::insecureStorage,
         "The privileged runtime storage is not a private, safely owned directory."},
        {TunHelperError::invalidBundle,
         "The privileged helper must run from the signed TAVRIN application bundle."},
        {TunHelperError::stopFailed,
         "The privileged network process did not exit; a new session has been blocked."},
    };
    for (const auto& c : cases) {
        const auto error = makeError(c.error);
        EXPECT_EQ(error.localizedDescription, c.text);
        // The inner loop compares every pair: with six rows that makes 36 checks, of which 6
        // expect a match and 30 expect none.
        for (const auto& other : cases)
            EXPECT_EQ(isHelperError(error, other.error), other.error == c.error);
    }
}
