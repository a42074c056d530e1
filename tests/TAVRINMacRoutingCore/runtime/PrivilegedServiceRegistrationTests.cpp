/*
 * Runs ensureEnabled() against a scripted system and checks which actions it takes, what it
 * records and which error it returns. A fake supplies the callbacks: it hands out states from a
 * queue and logs each register, approval and unregister call in order. The cases differ in the
 * scripted states, the registration error and the installed and registered values.
 */
#include "TAVRINMacRoutingCore/runtime/PrivilegedServiceRegistration.hpp"

#include <gtest/gtest.h>

#include <deque>

using namespace tavrin;
using State = PrivilegedServiceRegistration::State;

namespace {

// A system that reports the given states in turn (the last one repeats) and records calls.
struct FakeSystem {
    // Must hold at least one state, since front() on an empty deque is undefined. The last one is
    // never removed, so the code may ask more often than the script has entries.
    std::deque<State> states;
    std::optional<Error> registerError;
    std::vector<std::string> calls;
    std::vector<std::string> recorded;

    // The callbacks are matched by position: state, register, approval, unregister, record. They
    // hold a pointer to this object, which must therefore outlive them and stay where it is.
    PrivilegedServiceRegistration::Actions actions() {
        return {
            [this] {
                const State s = states.front();
                if (states.size() > 1) states.pop_front();
                return s;
            },
            [this]() -> Status {
                // Logged before the error check, so a refused registration still shows up in the
                // calls.
                calls.push_back("register");
                if (registerError) return *registerError;
                return {};
            },
            [this] { calls.push_back("approval"); },
            [this]() -> Status {
                calls.push_back("unregister");
                return {};
            },
            [this](const std::string& f) { recorded.push_back(f); },
        };
    }
};

TEST(PrivilegedServiceRegistration, DecidesFromTheStatesTheSystemReports) {
    const Error refused("System", 5, "refused");
    struct Case {
        const char* what;
        std::deque<State> states;
        std::optional<Error> registerError;
        std::optional<std::string> installed;
        std::optional<std::string> registered;
        std::vector<std::string> calls;
        std::vector<std::string> recorded;
        // Domain and code of the expected error; empty means that the call must succeed.
        std::optional<std::pair<std::string, std::int64_t>> error;
    };
    const std::string domain(PrivilegedServiceRegistration::errorDomain);
    // The installed value is recorded even when approval is still pending, but not after a
    // registration that failed outright or left the state unknown. With "b" installed and "a"
    // registered, an enabled service is unregistered first, then registered, and "b" is recorded;
    // if nothing is registered, the unregister step is left out. An enabled service with no
    // earlier record only gets "b" recorded.
    const std::vector<Case> cases = {
        {"fresh install that needs approval",
         {State::notRegistered, State::notRegistered, State::requiresApproval},
         std::nullopt,
         "b",
         std::nullopt,
         {"register", "approval"},
         {"b"},
         std::make_pair(domain, PrivilegedServiceRegistration::requiresApprovalCode)},
        {"a failed registration that left approval pending",
         {State::notRegistered, State::notRegistered, State::requiresApproval},
         refused,
         "b",
         std::nullopt,
         {"register", "approval"},
         {"b"},
         std::make_pair(domain, PrivilegedServiceRegistration::requiresApprovalCode)},
        {"a failed registration otherwise",
         {State::notRegistered},
         refused,
         "b",
         std::nullopt,
         {"register"},
         {},
         std::make_pair(std::string("System"), std::int64_t{5})},
        {"another build enabled",
         {State::enabled, State::notRegistered, State::enabled},
         std::nullopt,
         "b",
         "a",
         {"unregister", "register"},
         {"b"},
         std::nullopt},
        {"another build recorded, nothing registered",
         {State::notRegistered, State::notRegistered, State::enabled},
         std::nullopt,
         "b",
         "a",
         {"register"},
         {"b"},
         std::nullopt},
        {"first use, already enabled",
         {State::enabled},
         std::nullopt,
         "b",
         std::nullopt,
         {},
         {"b"},
         std::nullopt},
        {"an unknown state stays unknown",
         {PrivilegedServiceRegistration::stateFromRawValue(7)},
         std::nullopt,
         "b",
         "b",
         {"register"},
         {},
         std::make_pair(domain, PrivilegedServiceRegistration::unavailableCode)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case, so calls and states from one case cannot leak into the next.
        FakeSystem system{c.states, c.registerError, {}, {}};
        auto result = PrivilegedServiceRegistration::ensureEnabled(system.actions(), c.installed,
                                                                   c.registered);
        EXPECT_EQ(system.calls, c.calls);
        EXPECT_EQ(system.recorded, c.recorded);
        if (c.error) {
            ASSERT_FALSE(result);
            // When registration is refused without approval pending, the system's own error comes
            // through unchanged: "System" with code 5.
            EXPECT_EQ(result.error().domain, c.error->first);
            EXPECT_EQ(result.error().code, c.error->second);
        } else {
            // GoogleTest evaluates the streamed message only if the check fails, so error() is not
            // called on a success.
            EXPECT_TRUE(result) << result.error().localizedDescription;
        }
    }
    EXPECT_EQ(PrivilegedServiceRegistration::stateFromRawValue(2), State::requiresApproval);
    // A raw value outside the known range maps to a defined state instead of being cast blindly.
    EXPECT_EQ(PrivilegedServiceRegistration::stateFromRawValue(-1), State::notFound);
}

}  // namespace
