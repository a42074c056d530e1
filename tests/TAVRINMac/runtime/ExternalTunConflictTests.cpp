// Another VPN in the way of full-traffic mode, as the runtime manager learns it from
// NetworkManager's answers on a private bus.
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "support/FakeNetworkManager.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <cstring>

namespace tavrin::runtime {
namespace {

using testing::FakeActiveConnection;

// Runs the coroutine to its end on a context of its own and hands back a plain value. The handler
// writes to these locals by reference, which holds because run() returns only once the handler has
// reset the guard.
std::optional<std::string> conflictName(RuntimeManager& manager, bool tunMode) {
    boost::asio::io_context context;
    // Keeps run() from returning while the answer is awaited somewhere other than in this context.
    auto work = boost::asio::make_work_guard(context);
    std::optional<std::string> name;
    auto finished = [&](std::exception_ptr, std::optional<std::string> answer) {
        name = std::move(answer);
        work.reset();
    };
    boost::asio::co_spawn(context, manager.externalTunConflictNameAsync(tunMode), finished);
    context.run();
    return name;
}

TEST(ExternalTunConflict, TheActiveVPNsOfNetworkManagerBlockOnlyFullTrafficMode) {
    std::string failure;
    auto networkManager = testing::FakeNetworkManager::start(failure);
    if (!networkManager) {
        // With CI set to exactly "true" a missing bus is a failure, so the test cannot drop out
        // there unnoticed; elsewhere it is skipped.
        const char* ci = std::getenv("CI");
        if (ci && std::strcmp(ci, "true") == 0) FAIL() << "no private bus: " << failure;
        GTEST_SKIP() << "no private bus (scripts/setup installs dbus): " << failure;
    }
    // Set before the manager exists, so that the system bus it finds is the fake's. The 1 replaces
    // a value already in the environment.
    ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", networkManager->address().c_str(), 1), 0);
    testing::TempDir dir;
    RuntimeManagerOptions options;
    options.supportDirectory = dir / "TAVRINTesk";
    RuntimeManager manager(options);

    const FakeActiveConnection ethernet{"Wired connection 1", "u-1", "802-3-ethernet", 2};
    struct Case {
        const char* what;
        std::vector<FakeActiveConnection> active;
        std::optional<std::string> tunConflict;
    };
    // The last field of a connection is its state: 1 connecting, 2 connected, 3 going down. A VPN,
    // WireGuard or TUN connection counts in state 2, wherever it stands in the list; the wired one
    // does not.
    const Case cases[] = {
        {"nothing but the wire", {ethernet}, std::nullopt},
        {"a connected VPN", {ethernet, {"Office VPN", "u-2", "vpn", 2}}, "Office VPN"},
        {"a WireGuard tunnel", {{"wg-home", "u-3", "wireguard", 2}, ethernet}, "wg-home"},
        {"a TUN device", {{"tun7", "u-4", "tun", 2}}, "tun7"},
        {"a VPN still connecting", {{"Office VPN", "u-2", "vpn", 1}, ethernet}, std::nullopt},
        {"a VPN going down", {{"Office VPN", "u-2", "vpn", 3}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One manager serves all rows, so each answer has to follow the list set here: after
        // "tun7" the next row expects no name.
        networkManager->setActiveConnections(c.active);
        EXPECT_EQ(conflictName(manager, true), c.tunConflict);
        // The other modes never ask: another VPN does not stand in their way.
        EXPECT_EQ(conflictName(manager, false), std::nullopt);
    }
}

}  // namespace
}  // namespace tavrin::runtime
