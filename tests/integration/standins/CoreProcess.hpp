#pragma once
#include "platform/process/Process.hpp"
#include "support/LoopbackPorts.hpp"
#include "support/TempDir.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::testing::core {

using namespace std::chrono_literals;

// Generous: the machine may be loaded.
inline constexpr auto kPatience = std::chrono::milliseconds(30'000);

// Loopback ports are chosen below the ephemeral range (see LoopbackPorts.hpp).
using testing::freeLoopbackPort;

std::filesystem::path stagedCore();

struct ConfigOptions {
    std::uint16_t mixedPort = 0;
    std::uint16_t controllerPort = 0;
    std::string secret = "contract-secret";
    std::string mode = "rule";
    bool tun = false;
    std::string tunDevice;
};

// A configuration in the shape the client renders: one node with its VLESS and Hysteria2
// proxies, its three scene groups, Auto, PROXY and GLOBAL, and the fixed rules.
std::string renderedStyleConfig(const ConfigOptions& options);

inline const std::string kNode = "Tokyo 01";
inline const std::string kAutomaticGroup =
    "TAVRIN \xC2\xB7 Tokyo 01 \xC2\xB7 \xE8\x87\xAA\xE5\x8A\xA8";
inline const std::string kDedicatedGroup =
    "TAVRIN \xC2\xB7 Tokyo 01 \xC2\xB7 \xE4\xB8\x93\xE7\xBA\xBF";
inline const std::string kVless = "Tokyo 01 \xC2\xB7 VLESS";
inline const std::string kHysteria = "Tokyo 01 \xC2\xB7 Hysteria2";

// Percent-encodes every byte outside the unreserved set, for one path segment or query value.
std::string percentEncoded(const std::string& text);

struct HTTPReply {
    unsigned status = 0;  // 0: no answer (refused, timed out, cut off)
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
};

HTTPReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers = {},
                      const std::string& body = {}, std::chrono::milliseconds timeout = kPatience);

// A WebSocket client for the controller's streams.
class WebSocketClient {
public:
    WebSocketClient();
    ~WebSocketClient();
    // The handshake's HTTP status: 101 on success.
    unsigned open(std::uint16_t port, const std::string& target,
                  const std::map<std::string, std::string>& headers);
    std::optional<std::string> next(std::chrono::milliseconds timeout = kPatience);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A plain TCP connection to a loopback port, every wait bounded.
class RawConnection {
public:
    RawConnection();
    ~RawConnection();
    bool connect(std::uint16_t port);
    bool send(const std::string& bytes);
    // Reads until `marker` has arrived (or the peer closes); everything read so far.
    std::string readUntil(const std::string& marker, std::chrono::milliseconds timeout = kPatience);
    // Reads exactly `count` bytes (fewer when the peer closes first).
    std::string read(std::size_t count, std::chrono::milliseconds timeout = kPatience);
    // Reads until the peer closes; false when it did not close within the time.
    bool readToEnd(std::string& received, std::chrono::milliseconds timeout = kPatience);
    // Bytes read past what readUntil returned are kept for the next read.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The staged TAVRINCore run on a configuration in a fresh folder, its output collected.
class CoreProcess {
public:
    CoreProcess();
    ~CoreProcess();

    const std::filesystem::path& directory() const { return dir_.path(); }
    std::filesystem::path configPath() const { return dir_ / "config.yaml"; }

    // Writes the configuration and starts the core with "-f <config> -d <dir>" plus `extra`.
    void start(const std::string& config, std::map<std::string, std::string> environment = {},
               std::vector<std::string> arguments = {});
    // Polls GET /version until it answers 200.
    bool waitUntilReady(std::uint16_t controllerPort, const std::string& secret);
    // Waits until a line containing `text` was printed.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = kPatience);
    std::string output() const;
    // Waits for the core to end by itself.
    std::optional<platform::ExitStatus> waitForExit(std::chrono::milliseconds timeout = kPatience);
    void signal(int number);
    pid_t pid() const { return process_.pid(); }

private:
    void collect(platform::UniqueFd fd);

    TempDir dir_;
    platform::Process process_;
    std::vector<std::thread> readers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Runs the staged core to the end with these arguments; its exit status and output.
std::pair<platform::ExitStatus, std::string> runCore(
    std::vector<std::string> arguments, std::map<std::string, std::string> environment = {});

}  // namespace tavrin::testing::core
