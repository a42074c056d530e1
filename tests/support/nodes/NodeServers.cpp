/*
 * Runs real proxy servers as child processes on loopback ports, together with the HTTP servers
 * they are meant to reach. Starting a node writes a hosts file and a JSON configuration, launches
 * the program through a wrapper and polls its port until it accepts connections. The hosts file
 * gives the target name a different address per node, so the address at which a request lands
 * shows which node carried it. For Shadowsocks a small DNS responder runs on its own thread and
 * must be up before the configuration is written, because its port goes into it. Objects returned
 * by the start functions own their sockets, threads and processes and stop them on destruction.
 */
#include "support/nodes/NodeServers.hpp"

#include "standins/common/TestCertificateAuthority.hpp"

#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

namespace tavrin::testing::nodes {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Every failure here shares one domain and code, so only the message tells them apart.
Error harnessError(std::string message) {
    return Error("NodeServers", 1, std::move(message));
}

// A value outside the enum gives an empty path, for which access() fails, so
// nodeProgramInstalled() reports it as not installed.
const char* programPath(NodeProtocol protocol) {
    switch (protocol) {
        case NodeProtocol::vless:
            return "/usr/bin/v2ray";
        case NodeProtocol::trojan:
            return "/usr/bin/trojan";
        case NodeProtocol::shadowsocks:
            return "/usr/bin/ss-server";
    }
    return "";
}

// A socket bound to address:port; -1 when it cannot be bound.
int boundSocket(const std::string& address, std::uint16_t port) {
    // Close-on-exec keeps the descriptor out of the server processes spawned later. The caller
    // owns the returned descriptor.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binds port 0 so that the kernel picks a free port, reads the choice back and closes the socket.
// Nothing reserves the port afterwards: another process can take it before the server binds it,
// which is one reason NodeServer::start tries more than once. Returns 0 when no socket could be
// bound.
std::uint16_t freePort() {
    const int fd = boundSocket("127.0.0.1", 0);
    if (fd < 0) return 0;
    sockaddr_in where{};
    socklen_t length = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    ::close(fd);
    return ntohs(where.sin_port);
}

// Makes a real TCP connection and drops it at once, so the server sees one short, empty connection
// for the probe that succeeds.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    return ok;
}

Status writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the check flushes the buffer, so a write that fails only then, as on a full
    // disk, is reported too.
    out.close();
    if (!out) return harnessError("cannot write " + path.string());
    return {};
}

// A file that is missing or cannot be read gives an empty string, not an error.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The one question of a DNS query: "TYPE name" and where the question section ends.
struct Question {
    std::string text;
    std::size_t end = 0;
};

std::optional<Question> questionOf(std::string_view query) {
    // A query (not a response) with exactly one question.
    if (query.size() < 12 || (static_cast<unsigned char>(query[2]) & 0x80) != 0) return {};
    // Bytes 4 and 5 hold the question count, high byte first, so only the pair 0, 1 is accepted.
    if (query[4] != 0 || query[5] != 1) return {};
    std::string name;
    // Names follow the 12-byte header as length-prefixed labels closed by a zero byte.
    // "target.nodes.test" takes 7 + 6 + 5 bytes, so `at` goes 12, 19, 25, 30 and stops on the
    // zero; type and class fill bytes 31 to 34, and `end` is 35.
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        const auto length = static_cast<unsigned char>(query[at]);
        // A label holds at most 63 bytes; larger values include compression pointers, which are
        // not followed. The second test makes sure that a byte still follows the label, so the
        // substr below is never cut short.
        if (length > 63 || at + 1 + length >= query.size()) return {};
        if (!name.empty()) name += '.';
        name.append(query.substr(at + 1, length));
        at += 1 + length;
    }
    // The name's final zero, then the type and the class.
    if (at + 5 > query.size()) return {};
    // The type is big-endian, and the casts stop bytes of 0x80 and above from being sign-extended
    // where char is signed. Bytes 0 and 28 give "AAAA"; a type without a name here, such as 65, is
    // written as "65".
    const unsigned type =
        static_cast<unsigned char>(query[at + 1]) << 8 | static_cast<unsigned char>(query[at + 2]);
    const std::string typeName = type == 1 ? "A" : type == 28 ? "AAAA" : std::to_string(type);
    return Question{typeName + " " + name, at + 5};
}

// Builds the configuration text in the format the chosen program reads. Only trojan uses the
// fallback port, only Shadowsocks the name server port, and Shadowsocks alone does without the
// certificate.
std::string serverConfig(const NodeServerOptions& options, std::uint16_t port,
                         std::uint16_t fallbackPort, std::uint16_t nameServerPort,
                         const NodeCertificates& certificates) {
    const std::string cert = certificates.certificate.string();
    const std::string key = certificates.key.string();
    // Boost.JSON turns a braced list into an object when each element is a pair starting with a
    // string, so real arrays are spelled out as json::array.
    switch (options.protocol) {
        case NodeProtocol::vless:
            return json::serialize(json::object{
                {"log", {{"loglevel", "info"}}},
                {"inbounds",
                 json::array{json::object{
                     {"listen", "127.0.0.1"},
                     {"port", port},
                     {"protocol", "vless"},
                     {"settings",
                      {{"clients", json::array{json::object{{"id", options.secret}}}},
                       {"decryption", "none"}}},
                     {"streamSettings",
                      {{"network", "tcp"},
                       {"security", "tls"},
                       {"tlsSettings",
                        {{"certificates", json::array{json::object{{"certificateFile", cert},
                                                                   {"keyFile", key}}}}}}}}}}},
                {"outbounds", json::array{json::object{{"protocol", "freedom"}}}}});
        case NodeProtocol::trojan:
            // Unauthenticated streams go to a port where nothing listens: they end at once.
            return json::serialize(json::object{
                {"run_type", "server"},
                {"local_addr", "127.0.0.1"},
                {"local_port", port},
                {"remote_addr", "127.0.0.1"},
                {"remote_port", fallbackPort},
                {"password", json::array{json::string(options.secret)}},
                {"log_level", 1},
                {"ssl", {{"cert", cert}, {"key", key}, {"alpn", json::array{"http/1.1"}}}}});
        case NodeProtocol::shadowsocks:
            // Its resolver asks for the IPv6 address too, which the hosts file does not hold:
            // that question goes to the rig's own name server.
            return json::serialize(
                json::object{{"server", "127.0.0.1"},
                             {"server_port", port},
                             {"password", options.secret},
                             {"method", options.cipher},
                             {"mode", "tcp_only"},
                             {"no_delay", true},
                             {"timeout", 60},
                             {"nameserver", "127.0.0.1:" + std::to_string(nameServerPort)}});
    }
    return {};
}

// These follow the program path on the wrapper's command line. Shadowsocks also gets -v, which
// makes it log in more detail.
std::vector<std::string> serverArguments(NodeProtocol protocol, const fs::path& config) {
    switch (protocol) {
        case NodeProtocol::vless:
            return {"-config", config.string()};
        case NodeProtocol::trojan:
            return {"-c", config.string()};
        case NodeProtocol::shadowsocks:
            return {"-c", config.string(), "-v"};
    }
    return {};
}

}  // namespace

// Also the base of the file names in NodeServer::start, so two servers of one protocol need
// different directories or they overwrite each other's hosts, configuration and log files.
std::string protocolName(NodeProtocol protocol) {
    switch (protocol) {
        case NodeProtocol::vless:
            return "vless";
        case NodeProtocol::trojan:
            return "trojan";
        case NodeProtocol::shadowsocks:
            return "shadowsocks";
    }
    return {};
}

bool nodeProgramInstalled(NodeProtocol protocol) {
    // Checks the same path that NodeServer::start launches, and asks for execute permission, not
    // mere existence.
    return ::access(programPath(protocol), X_OK) == 0;
}

Result<NodeCertificates> NodeCertificates::create(const fs::path& directory) {
    auto authority = standins::TestCertificateAuthority::create("TAVRIN Test Node Root");
    if (!authority) return authority.takeError();
    // Clients are told to expect "localhost" by protocolObject(), so that name has to be in the
    // certificate.
    auto leaf = authority->issue({"localhost"}, {"127.0.0.1"});
    if (!leaf) return leaf.takeError();
    if (auto written = authority->writeFiles(directory, *leaf); !written) {
        return written.takeError();
    }
    // These names are assumed here, not reported back by writeFiles, so the two must be changed
    // together.
    return NodeCertificates{directory / "ca.pem", directory / "server.pem",
                            directory / "server-key.pem"};
}

Result<std::unique_ptr<LoopbackNameServer>> LoopbackNameServer::start() {
    // Held by the unique_ptr from the start, so each early return below closes the socket through
    // the destructor.
    std::unique_ptr<LoopbackNameServer> server(new LoopbackNameServer());
    server->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (server->fd_ < 0) return harnessError("no UDP socket for the name server");
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    // The port was left at zero, so the kernel assigns one and getsockname reads it back.
    if (::bind(server->fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::getsockname(server->fd_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        return harnessError("the name server cannot bind a loopback port");
    }
    server->port_ = ntohs(where.sin_port);
    // The thread starts last, when the descriptor and port are set. It keeps a raw pointer, which
    // stays valid because moving the unique_ptr does not move the object.
    server->thread_ = std::thread([raw = server.get()] { raw->serve(); });
    return server;
}

LoopbackNameServer::~LoopbackNameServer() {
    // The order matters: the thread must have ended before its descriptor is closed, or it could
    // poll a number that has since been reused. The join waits for at most about one poll
    // interval, 50 ms.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> LoopbackNameServer::questions() const {
    // The server thread appends while tests read, so a copy is returned under the lock.
    std::lock_guard lock(mutex_);
    return questions_;
}

void LoopbackNameServer::serve() {
    char buffer[1500];
    while (!stopping_) {
        pollfd ready{fd_, POLLIN, 0};
        // The timeout lets the loop notice stopping_ even when no query arrives.
        if (::poll(&ready, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const auto received = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received <= 0) continue;
        std::string_view query(buffer, static_cast<std::size_t>(received));
        const auto question = questionOf(query);
        // Anything that is not a plain single-question query is dropped without an answer or a
        // record.
        if (!question) continue;
        {
            // Recorded before the reply is sent, so whoever has received an answer will find its
            // question in questions(). The lock is released before the send.
            std::lock_guard lock(mutex_);
            questions_.push_back(question->text);
        }
        // The header and the question as they came, turned into the answer: a response,
        // recursion available, no such name, no records.
        std::string answer(query.substr(0, question->end));
        // Keeps only the client's recursion-desired bit and sets the response bit: 0x01 becomes
        // 0x81. The transaction id in bytes 0 and 1 stays as it was, so the client can match the
        // reply.
        answer[2] = static_cast<char>(0x80 | (answer[2] & 0x01));
        // 0x80 is recursion available, and the low bits hold code 3, no such name.
        answer[3] = static_cast<char>(0x83);
        // Clears the answer, authority and additional counts. Queries often carry an extra EDNS
        // record after the question; it was cut off above, so its count must go as well.
        for (std::size_t i = 6; i < 12; ++i) answer[i] = 0;
        (void)::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       fromLength);
    }
}

Result<std::unique_ptr<NodeServer>> NodeServer::start(NodeServerOptions options,
                                                      const NodeCertificates& certificates,
                                                      const fs::path& directory) {
    if (!nodeProgramInstalled(options.protocol)) {
        return harnessError(std::string(programPath(options.protocol)) + " is not installed");
    }
    // The error code is not looked at: if the directory is unusable, writing the hosts file below
    // fails and reports it.
    std::error_code ec;
    fs::create_directories(directory, ec);
    const std::string name = protocolName(options.protocol);
    const auto hosts = directory / (name + "-hosts");
    const auto config = directory / (name + ".json");
    std::unique_ptr<NodeServer> server(new NodeServer());
    server->options_ = options;
    server->logPath_ = directory / (name + ".log");
    auto ok = writeText(hosts,
                        "127.0.0.1 localhost\n" + options.targetAddress + " " + kTargetName + "\n");
    if (!ok) return ok.takeError();
    // Has to come before the configuration, which contains this name server's port.
    if (options.protocol == NodeProtocol::shadowsocks) {
        auto names = LoopbackNameServer::start();
        if (!names) return names.takeError();
        server->names_ = std::move(*names);
    }
    const std::uint16_t namePort = server->names_ ? server->names_->port() : 0;
    // Each attempt picks new ports and rewrites the configuration, so a port lost to another
    // process costs one attempt and not the whole start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        server->port_ = freePort();
        ok = writeText(config,
                       serverConfig(options, server->port_, freePort(), namePort, certificates));
        if (!ok) return ok.takeError();
        platform::ProcessOptions spawn;
        spawn.executable = TAVRIN_RUN_WITH_HOSTS;
        // The wrapper takes the hosts file, the log path and the program in this order, then the
        // program's own arguments.
        spawn.arguments = {hosts.string(), server->logPath_.string(),
                           programPath(options.protocol)};
        for (auto& argument : serverArguments(options.protocol, config)) {
            spawn.arguments.push_back(std::move(argument));
        }
        spawn.standardInput = platform::StdioMode::null;
        spawn.workingDirectory = directory.string();
        auto process = platform::Process::spawn(spawn);
        if (!process) return process.takeError();
        // Stored before the wait, so that the destructor can stop the process whichever way this
        // function ends.
        server->process_ = std::move(*process);
        // Up to 200 polls 50 ms apart, about 10 seconds per attempt. A process that has exited
        // ends the wait early and moves on to the next attempt.
        for (int poll = 0; poll < 200; ++poll) {
            if (accepts(server->port_)) return server;
            if (!server->running()) break;
            std::this_thread::sleep_for(50ms);
        }
        (void)server->process_.terminate(1s);
    }
    return harnessError(name + " did not come up: " + server->log());
}

NodeServer::~NodeServer() {
    // Runs before the members are destroyed, so the name server still answers while the process
    // shuts down.
    if (process_.running()) (void)process_.terminate(2s);
}

bool NodeServer::running() {
    if (!process_.running()) return false;
    // tryWait does not block: an empty value means that no exit status is available yet, so the
    // process still runs. A failed query counts as not running.
    auto status = process_.tryWait();
    return status && !status->has_value();
}

std::string NodeServer::log() const {
    return readText(logPath_);
}

std::vector<std::string> NodeServer::nameQuestions() const {
    // Servers without a name server of their own give an empty list.
    return names_ ? names_->questions() : std::vector<std::string>{};
}

json::object NodeServer::protocolObject() const {
    return protocolObject(options_.secret);
}

// The port and cipher always match the running server; only the credential varies. The "type"
// values are those of the node record and differ from protocolName(): Shadowsocks is "ss" here.
json::object NodeServer::protocolObject(const std::string& secret) const {
    json::object out{{"server", "127.0.0.1"}, {"port", port_}};
    switch (options_.protocol) {
        case NodeProtocol::vless:
            out["type"] = "vless";
            out["network"] = "tcp";
            out["tls"] = true;
            out["serverName"] = "localhost";
            out["auth"] = json::object{{"uuid", secret}};
            break;
        case NodeProtocol::trojan:
            out["type"] = "trojan";
            out["auth"] = json::object{{"password", secret}, {"sni", "localhost"}};
            break;
        case NodeProtocol::shadowsocks:
            out["type"] = "ss";
            out["auth"] = json::object{{"cipher", options_.cipher}, {"password", secret}};
            break;
    }
    return out;
}

Result<std::unique_ptr<NodeTarget>> NodeTarget::start(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return harnessError("no target addresses");
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto target = std::unique_ptr<NodeTarget>(new NodeTarget());
        target->addresses_ = addresses;
        bool all = true;
        for (const auto& address : addresses) {
            standins::LoopbackHTTPServer::Options options;
            options.address = address;
            options.port = target->port_;
            auto server = standins::LoopbackHTTPServer::start(options);
            if (!server) {
                all = false;
                break;
            }
            // True only for the first server; from then on every address has to use this port.
            if (target->port_ == 0) target->port_ = (*server)->port();
            const std::string greeting = NodeTarget::greeting(address);
            (*server)->route("*", "/*", [greeting](const standins::StandinRequest&) {
                return standins::StandinResponse::text(200, greeting);
            });
            target->servers_.push_back(std::move(*server));
        }
        if (all) return target;
    }
    return harnessError("no port free on every target address");
}

// `path` is appended as it is, so it must start with a slash.
std::string NodeTarget::url(const std::string& path) const {
    return "http://" + kTargetName + ":" + std::to_string(port_) + path;
}

std::vector<std::string> NodeTarget::arrivals(const std::string& path) const {
    std::vector<std::string> out;
    // servers_ and addresses_ run in parallel, as start() adds one server per address in the given
    // order. The result is therefore grouped by address: two requests to the first and one to the
    // second list the first address twice, then the second.
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        for (const auto& request : servers_[i]->requests()) {
            if (request.path == path) out.push_back(addresses_[i]);
        }
    }
    return out;
}

}  // namespace tavrin::testing::nodes
