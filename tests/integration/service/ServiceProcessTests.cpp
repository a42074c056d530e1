// TAVRINService as a real process with a fake core beside it, on loopback ports. As root (CI)
// the service runs as the unprivileged user 65534 through setpriv.
#include "platform/process/Process.hpp"
#include "support/TempDir.hpp"
#include "tavrin-service/ServiceTestClient.hpp"

#include <gtest/gtest.h>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same id is written out as text in the setpriv arguments of options() and SetUpTestSuite().
// Files are handed to this number, so all of these must change together, or the service could no
// longer write to its state folder.
constexpr uid_t kNobody = 65534;
const fs::path kStage = TAVRIN_TEST_STAGE_DIR;

bool runningAsRoot() {
    return ::geteuid() == 0;
}

// The condition is tried once more after the deadline, so a zero timeout still tests it once. The
// clock is read only between calls: a condition that blocks can run past the limit, and it must
// bear being repeated.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// Signal 0 delivers nothing and just tests whether the process exists. An error other than ESRCH,
// such as a missing permission, counts as still there.
bool processGone(pid_t pid) {
    if (::kill(pid, 0) == 0) {
        // A zombie still answers; it is gone once it has exited.
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may itself hold spaces or a ')', so the
        // search runs from the right. In "42 (a) b) Z 7" the last ')' is followed by a space and
        // then the state letter, two places on.
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    }
    return errno == ESRCH;
}

// The mode is set by hand because user 65534 is neither owner nor group of the copy and needs the
// read and execute bits for others.
void copyExecutable(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

// The core beside the service: the fake, which reports what it saw, or the stand-in core.
enum class CoreKind { fake, standin };

// Everything one service run needs, in a folder of its own.
class ServiceHarness {
public:
    explicit ServiceHarness(CoreKind core = CoreKind::fake) : core_(core) {
        // The service user has to pass through this folder to reach anything below it; with an
        // owner-only mode the program and its configuration would be out of its reach.
        fs::permissions(dir_.path(), fs::perms(0755));
        for (const auto& folder : {bin(), state(), home(), home() / ".config", home() / ".local"}) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms(0755));
        }
        copyExecutable(kStage / "bin" / "TAVRINService", bin() / "TAVRINService");
        // Whichever core is chosen is stored under the one name TAVRINCore beside the service,
        // because no argument or variable set here tells the service where its core is.
        copyExecutable(core == CoreKind::fake ? kStage / "tests" / "TAVRINServiceFakeCore"
                                              : kStage / "bin" / "TAVRINCore",
                       bin() / "TAVRINCore");
        giveToServiceUser(state());
        giveToServiceUser(home());
        // Picked once per harness, so the configuration, the requests and a second start() all
        // speak of the same port.
        publicPort_ = freeLoopbackPort();
    }

    // A service still running is asked to stop, so that it ends its core (a kill would leave
    // the core behind).
    ~ServiceHarness() {
        if (service_.running()) {
            (void)service_.signal(SIGTERM);
            (void)service_.waitFor(30s);
        }
    }
    // The destructor stops the process this object started, so a copy would leave two owners for
    // one service and one folder.
    ServiceHarness(const ServiceHarness&) = delete;
    ServiceHarness& operator=(const ServiceHarness&) = delete;

    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path state() const { return dir_.path() / "state"; }
    fs::path home() const { return dir_.path() / "home"; }
    fs::path configPath() const { return state() / "TAVRINService.yaml"; }
    // Written by the core, not by the service. waitUntilServing() takes its mere existence as the
    // sign that the core is up, so a record from an earlier run has to be removed before the next
    // start.
    fs::path recordPath() const { return state() / "core-record.json"; }
    std::uint16_t port() const { return publicPort_; }
    // Passed on through the service to its core (the stand-in core's fault switches).
    std::map<std::string, std::string> coreEnvironment;

    // Changes the named path alone, not what lies beneath it, so each file a test writes for the
    // service needs its own call. A failed check leaves only this method; the caller carries on.
    void giveToServiceUser(const fs::path& path) const {
        if (runningAsRoot()) {
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
        }
    }

    // The text of extra is appended at the top level of the YAML, so it must consist of whole
    // lines. The secret s3 is the one the tests send as their bearer token, and the port is the
    // front's, not the core's.
    void writeConfig(const std::string& extra = {}) const {
        writeFile(configPath(),
                  "mixed-port: 0\nexternal-controller: 127.0.0.1:" + std::to_string(publicPort_) +
                      " # public\nsecret: s3\n" + extra);
        giveToServiceUser(configPath());
    }

    // The service's command line as the test process runs it.
    platform::ProcessOptions options(const fs::path& program,
                                     std::vector<std::string> arguments) const {
        platform::ProcessOptions result;
        if (runningAsRoot()) {
            // setpriv replaces itself with the program, so the spawned pid is the service's own
            // and signals reach it directly. The "--" keeps setpriv from reading the program's
            // arguments as its own options.
            result.executable = "/usr/bin/setpriv";
            result.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                program.string()};
        } else {
            result.executable = program.string();
        }
        result.arguments.insert(result.arguments.end(), arguments.begin(), arguments.end());
        // Home and the XDG folders point into the harness, so lookups through them land in this
        // run's folder and not in that of the user running the tests. The two cores take the
        // record's path from different variables.
        result.environment.set("HOME", home().string())
            .set("XDG_CONFIG_HOME", (home() / ".config").string())
            .set("XDG_DATA_HOME", (home() / ".local").string())
            .set("XDG_STATE_HOME", (home() / ".local").string())
            .set(core_ == CoreKind::fake ? "FAKE_CORE_RECORD" : "TAVRIN_CORE_RECORD_INVOCATION",
                 recordPath().string());
        // Read at each call of options(), so a test has to fill coreEnvironment before it calls
        // start().
        for (const auto& [name, value] : coreEnvironment) result.environment.set(name, value);
        result.workingDirectory = state().string();
        result.standardOutput = platform::StdioMode::null;
        // The core inherits this pipe from the service, so its end is reached only when both have
        // closed it; stderrText() relies on that to collect the messages of both.
        result.standardError = platform::StdioMode::pipe;
        return result;
    }

    // May be called again once the earlier process has ended: the process and its pipe are
    // replaced, while the error text already collected stays.
    void start(std::vector<std::string> arguments) {
        auto spawned =
            platform::Process::spawn(options(bin() / "TAVRINService", std::move(arguments)));
        ASSERT_TRUE(spawned) << spawned.error().localizedDescription;
        service_ = std::move(spawned.value());
        errors_ = service_.takeStandardError();
    }

    void startSupervisor() { start({"-f", configPath().string()}); }

    // The fake core's record once it listens, and the front once it answers.
    boost::json::object waitUntilServing() {
        // The checks are EXPECT and not ASSERT because a fatal check can only return from a void
        // function. The record comes first: it shows that the core is up, and the 200 then shows
        // that the front reaches it.
        EXPECT_TRUE(waitFor([&] { return fs::exists(recordPath()); })) << stderrText();
        EXPECT_TRUE(waitFor([&] {
            return sendOnce(publicPort_, {"GET", "/version", {bearer("s3")}, std::nullopt})
                       .status == 200;
        }));
        // An empty object tells the caller that the core did not come up, so tests check for it
        // before they read any field.
        if (!fs::exists(recordPath())) return {};
        return boost::json::parse(readFile(recordPath())).as_object();
    }

    // Throws when the field is absent, as it is in the empty record of a failed start.
    pid_t corePID(const boost::json::object& record) const {
        return static_cast<pid_t>(record.at("pid").as_int64());
    }
    std::uint16_t corePort(const boost::json::object& record) const {
        std::string controller;
        if (const auto* seen = record.if_contains("controller")) {
            controller = std::string(seen->as_string());
        } else {
            // The stand-in records its arguments only: the controller is in the copy it runs.
            const std::string copy =
                readFile(std::string(record.at("arguments").at(1).as_string()));
            const std::string key = "external-controller: ";
            const auto at = copy.find(key);
            if (at == std::string::npos) return 0;
            controller = copy.substr(at + key.size(),
                                     copy.find_first_of(" \n", at + key.size()) - at - key.size());
        }
        return static_cast<std::uint16_t>(std::stoi(controller.substr(controller.rfind(':') + 1)));
    }

    platform::Process& service() { return service_; }

    // Folds two outcomes into nullopt: a wait that failed and a time limit that passed with the
    // process still running. Callers therefore check the optional before they compare the status.
    std::optional<platform::ExitStatus> waitExit(std::chrono::milliseconds timeout = 30s) {
        auto status = service_.waitFor(timeout);
        if (!status || !*status) return std::nullopt;
        return **status;
    }

    // What the service (and its core) wrote to standard error, read once both are done.
    std::string stderrText() {
        // Reading stops at the end of the pipe, on an error, or after two seconds without output,
        // so a service that is still running and silent does not hang the test. New text is added
        // to the old, which lets a test call this in a check and again in its failure message.
        if (errors_.valid()) {
            pollfd entry{errors_.get(), POLLIN, 0};
            char buffer[4096];
            while (::poll(&entry, 1, 2000) > 0) {
                const ssize_t n = ::read(errors_.get(), buffer, sizeof buffer);
                if (n <= 0) break;
                errorText_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return errorText_;
    }

    // Asks the service to stop: it ends well, with its core reaped and its copy removed.
    void shutDownAndExpectNothingLeft(const boost::json::object& record) {
        EXPECT_EQ(sendOnce(publicPort_, {"POST", "/runtime/shutdown", {bearer("s3")}, std::nullopt})
                      .status,
                  204);
        const auto status = waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, platform::ExitStatus::exitedWith(0));
        // Checked at once and without waitFor: the service has to end and reap its core before it
        // exits itself, so the core may not linger even briefly.
        EXPECT_TRUE(processGone(corePID(record)));
        EXPECT_TRUE(coreCopies().empty());
    }

    // Looks at the state folder alone, not below it. rfind with position 0 can match only at the
    // very start of the name, so "x.tavrin-core-1" would not count.
    std::vector<fs::path> coreCopies() const {
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(state())) {
            if (entry.path().filename().string().rfind(".tavrin-core-", 0) == 0) {
                copies.push_back(entry.path());
            }
        }
        return copies;
    }

private:
    CoreKind core_;
    // Declared before the process and the pipe, so it is destroyed after them.
    TempDir dir_;
    std::uint16_t publicPort_ = 0;
    platform::Process service_;
    platform::UniqueFd errors_;
    // Grows over repeated reads and over a second start(); nothing clears it.
    std::string errorText_;
};

class ServiceProcessTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. A failed probe prints a note and fails
    // nothing.
    static void SetUpTestSuite() {
        if (!runningAsRoot()) return;
        // The copies in each test's folder are what runs; still say so when the build's bin/
        // itself is out of the unprivileged user's reach.
        platform::ProcessOptions check;
        check.executable = "/usr/bin/setpriv";
        check.arguments = {"--reuid=65534",
                           "--regid=65534",
                           "--clear-groups",
                           "--",
                           "/usr/bin/test",
                           "-x",
                           (kStage / "bin" / "TAVRINService").string()};
        auto probe = platform::Process::spawn(check);
        // A probe that could not be spawned, could not be waited for, or ended with a non-zero
        // status all count as out of reach; valueOr turns the failed wait into exit status 1.
        if (!probe || !probe->wait().valueOr(platform::ExitStatus::exitedWith(1)).success()) {
            std::cerr << "NOTE: user 65534 cannot reach " << (kStage / "bin").string()
                      << "; the service runs from copies in each test's temporary folder.\n";
        }
    }

    // GoogleTest builds a new fixture object for each test, so each one gets its own folder, port
    // and process.
    ServiceHarness harness;
};

TEST_F(ServiceProcessTest, FrontForwardsTheControllerAndItsStreams) {
    harness.writeConfig("fake-core:\n  proxies: 500\n");
    harness.startSupervisor();
    const auto record = harness.waitUntilServing();
    ASSERT_FALSE(record.empty());
    // The front and the core both listen on loopback, so the core must have been moved to another
    // port than the one in the configuration.
    EXPECT_NE(harness.corePort(record), harness.port());
    // The core runs on a copy whose controller is the internal address, in the state folder.
    const auto& arguments = record.at("arguments").as_array();
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[0].as_string(), "-f");
    EXPECT_EQ(fs::path(std::string(arguments[1].as_string())).parent_path(), harness.state());
    EXPECT_EQ(arguments[2].as_string(), "-d");
    EXPECT_EQ(arguments[3].as_string(), harness.state().string());

    // The same request goes once through the front and once straight to the core; equal bodies
    // show that the front passes the answer on unchanged.
    auto viaFront = sendOnce(harness.port(), {"GET", "/proxies", {bearer("s3")}, std::nullopt});
    auto direct =
        sendOnce(harness.corePort(record), {"GET", "/proxies", {bearer("s3")}, std::nullopt});
    ASSERT_EQ(viaFront.status, 200);
    EXPECT_EQ(viaFront.body, direct.body);
    // With 500 proxies configured the fake answers with 501 entries, one more than the setting. A
    // body cut short on the way would fail to parse here.
    EXPECT_EQ(boost::json::parse(viaFront.body).at("proxies").as_object().size(), 501u);
    // The core checks the secret that passes through.
    EXPECT_EQ(sendOnce(harness.port(), {"GET", "/proxies", {}, std::nullopt}).status, 401);

    // The log stream's WebSocket passes through in both directions.
    {
        TestConnection connection(harness.port());
        ASSERT_TRUE(connection.connected());
        // The stream only refers to the connection's socket, so the connection is declared first
        // and outlives it.
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(connection.socket());
        // The decorator acts on the upgrade request, so it has to be set before the handshake;
        // this is how the token gets into that request.
        ws.set_option(boost::beast::websocket::stream_base::decorator(
            [](boost::beast::websocket::request_type& request) {
                request.set(boost::beast::http::field::authorization, "Bearer s3");
            }));
        ws.handshake("127.0.0.1", "/logs?level=info");
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        EXPECT_EQ(boost::json::parse(boost::beast::buffers_to_string(buffer.data())).at("payload"),
                  "hello from core");
        // read() appends to the buffer. Without clearing it the second parse would see both
        // messages run together.
        buffer.clear();
        ws.write(boost::asio::buffer(std::string("ping")));
        ws.read(buffer);
        EXPECT_EQ(boost::json::parse(boost::beast::buffers_to_string(buffer.data())).at("payload"),
                  "echo: ping");
        ws.close(boost::beast::websocket::close_code::going_away);
    }

    // A stream of unknown length arrives piece by piece while it is still open.
    {
        TestConnection connection(harness.port());
        // Written by hand because the answer has to be read in pieces while it is still open.
        const std::string request =
            "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3\r\n\r\n";
        boost::asio::write(connection.socket(), boost::asio::buffer(request));
        std::string seen;
        char chunk[1024];
        // The release request is sent only after this loop, so a front that held the answer back
        // until it was complete would never let the loop finish. A connection closed too early
        // makes read_some throw.
        while (seen.find("first\n") == std::string::npos) {
            const auto n = connection.socket().read_some(boost::asio::buffer(chunk));
            seen.append(chunk, n);
        }
        EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos);
        EXPECT_EQ(seen.find("second"), std::string::npos);
        EXPECT_EQ(sendOnce(harness.port(), {"GET", "/stream/release", {bearer("s3")}, std::nullopt})
                      .status,
                  200);
        boost::system::error_code error;
        // A zero-length chunk ends a chunked body. The search runs over all the text gathered so
        // far, as the marker may be split between two reads; a closed connection ends the loop
        // through the error code.
        while (seen.find("0\r\n\r\n") == std::string::npos && !error) {
            const auto n = connection.socket().read_some(boost::asio::buffer(chunk), error);
            seen.append(chunk, n);
        }
        EXPECT_NE(seen.find("second\n"), std::string::npos);
    }
}

TEST_F(ServiceProcessTest, ReloadsGoThroughTheFilter) {
    harness.writeConfig();
    harness.startSupervisor();
    const auto record = harness.waitUntilServing();
    ASSERT_FALSE(record.empty());
    const std::string internal(record.at("controller").as_string());

    const fs::path next = harness.state() / "TAVRINService.yaml.candidate-1";
    // The candidate names the public port on purpose: if it reached the core unchanged, the fake
    // would report that address instead of its internal one.
    writeFile(next, "external-controller: 127.0.0.1:" + std::to_string(harness.port()) +
                        "\nsecret: s3\n");
    harness.giveToServiceUser(next);
    fs::create_directories(harness.state() / "sub");
    // This file exists and is valid YAML, so its refusal below is due to where it lies and not to
    // a missing file.
    writeFile(harness.state() / "sub" / "x.yaml", "a: 1\n");

    struct Case {
        std::string target;
        std::string body;
        unsigned status;
    };
    // The first two cases show that a query and a trailing slash lead to the same handling. The
    // others are refused: no path, an inline configuration, a file in a subfolder, and a file
    // outside the state folder.
    const std::vector<Case> cases = {
        {"/configs?force=true", R"({"path":")" + next.string() + R"("})", 204},
        {"/configs/", R"({"path":")" + next.string() + R"("})", 204},
        {"/configs?force=true", R"({})", 400},
        {"/configs/", R"({"payload":"external-controller: 127.0.0.1:1"})", 400},
        {"/configs", R"({"path":")" + (harness.state() / "sub" / "x.yaml").string() + R"("})", 400},
        {"/configs", R"({"path":"/etc/hostname"})", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        EXPECT_EQ(sendOnce(harness.port(), {"PUT", c.target, {bearer("s3")}, c.body}).status,
                  c.status);
    }
    auto reloads = sendOnce(harness.port(), {"GET", "/fake/reloads", {bearer("s3")}, std::nullopt});
    const auto seen = boost::json::parse(reloads.body).as_array();
    // Two of the six requests expect 204, so a count of two also proves that none of the four
    // refused ones got through to the core.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& reload : seen) {
        // The core loaded a copy that kept its controller on the internal address; the copy is
        // gone once the answer is back.
        EXPECT_EQ(reload.at("controller").as_string(), internal);
        EXPECT_EQ(reload.at("exists"), true);
        const auto body = boost::json::parse(reload.at("body").as_string());
        // The candidate itself is still on disk, so a front that handed on its path instead of a
        // copy's would fail here.
        EXPECT_FALSE(fs::exists(std::string(body.at("path").as_string())));
    }
    EXPECT_EQ(harness.coreCopies().size(), 1u);  // only the running core's own copy
}

TEST_F(ServiceProcessTest, ShutdownRequestEndsTheServiceAndTheCore) {
    harness.writeConfig();
    harness.startSupervisor();
    const auto record = harness.waitUntilServing();
    ASSERT_FALSE(record.empty());
    // Without the token the request must be refused and the service must go on running, or the
    // real shutdown that follows would get no answer.
    EXPECT_EQ(sendOnce(harness.port(), {"POST", "/runtime/shutdown", {}, std::nullopt}).status,
              401);
    harness.shutDownAndExpectNothingLeft(record);
    EXPECT_EQ(harness.stderrText(), "");
}

TEST_F(ServiceProcessTest, SigtermEndsItDespiteOpenStreams) {
    harness.writeConfig();
    harness.startSupervisor();
    const auto record = harness.waitUntilServing();
    ASSERT_FALSE(record.empty());
    // An endless stream would hold a graceful stop forever, and an upgraded connection is not
    // waited for at all.
    TestConnection stream(harness.port());
    const std::string request =
        "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3\r\n\r\n";
    boost::asio::write(stream.socket(), boost::asio::buffer(request));
    char chunk[512];
    // Receiving the first bytes proves that the stream is open before the signal is sent.
    ASSERT_GT(stream.socket().read_some(boost::asio::buffer(chunk)), 0u);
    TestConnection upgraded(harness.port());
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(upgraded.socket());
    ws.set_option(boost::beast::websocket::stream_base::decorator(
        [](boost::beast::websocket::request_type& r) { r.set("Authorization", "Bearer s3"); }));
    ws.handshake("127.0.0.1", "/logs");

    ASSERT_TRUE(harness.service().signal(SIGTERM));
    const auto status = harness.waitExit();
    ASSERT_TRUE(status) << "the service did not stop";
    // A clean exit status, and not death by SIGTERM, shows that the service caught the signal and
    // ended by its own path.
    EXPECT_EQ(*status, platform::ExitStatus::exitedWith(0));
    EXPECT_TRUE(processGone(harness.corePID(record)));
    EXPECT_TRUE(harness.coreCopies().empty());
}

// A stop may come at any moment of the service's own shutdown (the manager's SIGTERM while a
// dying core ends it): each one is caught until the copy is gone.
TEST_F(ServiceProcessTest, SigtermsThroughoutTheShutdownLeaveNoCopy) {
    harness.writeConfig();
    harness.startSupervisor();
    const auto record = harness.waitUntilServing();
    ASSERT_FALSE(record.empty());
    // Makes sure there is a copy to remove; otherwise the empty folder at the end would prove
    // nothing.
    ASSERT_EQ(harness.coreCopies().size(), 1u);
    // Not reaped until waitExit, so the number stays the service's.
    const pid_t service = harness.service().pid();
    while (!processGone(service)) (void)::kill(service, SIGTERM);
    // Collects the zombie at which the loop stopped. The exit status is left unchecked here; what
    // counts is that the core and the copy are gone.
    ASSERT_TRUE(harness.waitExit());
    EXPECT_TRUE(waitFor([&] { return processGone(harness.corePID(record)); }));
    EXPECT_TRUE(harness.coreCopies().empty()) << harness.coreCopies().front();
}

TEST_F(ServiceProcessTest, ADyingCoreEndsTheService) {
    harness.writeConfig();
    harness.startSupervisor();
    const auto record = harness.waitUntilServing();
    ASSERT_FALSE(record.empty());
    // Hits the core directly, so the service learns of it only through the death of its child. It
    // has to report the signal and exit with 1, unlike a core that ends with 0.
    ASSERT_EQ(::kill(harness.corePID(record), SIGKILL), 0);
    const auto status = harness.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, platform::ExitStatus::exitedWith(1));
    EXPECT_NE(harness.stderrText().find("TAVRINCore stopped: signal: killed\n"), std::string::npos)
        << harness.stderrText();
    EXPECT_TRUE(harness.coreCopies().empty());
}

TEST_F(ServiceProcessTest, ACoreThatEndsWellEndsTheServiceWell) {
    // The core leaves after 300 ms, so the test goes straight to the exit: waiting for a 200 from
    // the front could miss that short time.
    harness.writeConfig("fake-core:\n  exit-after-ms: 300\n  exit-code: 0\n");
    harness.startSupervisor();
    const auto status = harness.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, platform::ExitStatus::exitedWith(0));
}

TEST_F(ServiceProcessTest, EndsWhenItsParentIsGone) {
    harness.writeConfig();
    // This process adopts the orphaned service, so it can see it end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Resets the flag however the test is left, a failed ASSERT included. It applies to the whole
    // test process and would otherwise carry over into later tests.
    struct ResetSubreaper {
        ~ResetSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } reset;
    // The word "sh" fills $0, so $1 is the service's path; after shift, "$@" holds just -f and the
    // configuration. $$ is the shell's own pid, and wait keeps the shell alive as the parent until
    // it is killed.
    auto options = harness.options(
        "/bin/sh",
        {"-c", "service=\"$1\"; shift; \"$service\" --parent-pid \"$$\" \"$@\" & wait", "sh",
         (harness.bin() / "TAVRINService").string(), "-f", harness.configPath().string()});
    auto parent = platform::Process::spawn(options);
    ASSERT_TRUE(parent);
    const auto record = harness.waitUntilServing();
    ASSERT_FALSE(record.empty());
    // The shell started the service, so the harness holds no process for it; the pid comes from
    // the core's record, as the core's parent is the service.
    const pid_t service = static_cast<pid_t>(record.at("ppid").as_int64());
    // SIGKILL leaves the shell no chance to pass anything on, so the service has to notice the
    // loss of its parent by itself.
    ASSERT_TRUE(parent->signal(SIGKILL));
    ASSERT_TRUE(parent->wait());

    int status = 0;
    // With WNOHANG, waitpid returns 0 while the service is still running, so only the service's
    // own pid counts as its end. This also reaps it.
    const bool exited = waitFor([&] { return ::waitpid(service, &status, WNOHANG) == service; });
    ASSERT_TRUE(exited) << "the service outlived its parent";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(processGone(harness.corePID(record)));
}

TEST_F(ServiceProcessTest, ParentPIDOneCountsAsGone) {
    harness.writeConfig();
    // An orphan is normally handed to process 1, so this number means that the parent was lost
    // before the service could look. It ends with 0, as it does when the parent goes later.
    harness.start({"--parent-pid", "1", "-f", harness.configPath().string()});
    const auto status = harness.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, platform::ExitStatus::exitedWith(0));
    EXPECT_TRUE(harness.coreCopies().empty());
}

TEST_F(ServiceProcessTest, StartUpFailuresSayWhyAndLeaveNothing) {
    struct Case {
        std::string name;
        std::string config;
        std::vector<std::string> arguments;  // "CONFIG" stands for the configuration's path
        std::string message;
    };
    // The quoted address in the fourth case runs over a line break, which YAML allows inside
    // quotes but the service refuses. In the last case the file is written but the argument points
    // to a name that does not exist.
    const std::vector<Case> cases = {
        {"no configuration",
         "secret: s\n",
         {"-d", "x"},
         "TAVRINService requires -f <config> when running as controller wrapper\n"},
        {"bad parent",
         "secret: s\n",
         {"--parent-pid=", "-f", "CONFIG"},
         "invalid TAVRINService arguments: invalid --parent-pid \"\"\n"},
        {"public controller",
         "external-controller: 0.0.0.0:9090\n",
         {"-f", "CONFIG"},
         "failed to parse TAVRINService config: external-controller must bind to a loopback "
         "address\n"},
        {"controller over two lines",
         "external-controller: \"127.0.0.1:1\n  x\"\n",
         {"-f", "CONFIG"},
         "failed to parse TAVRINService config: external-controller must be a single-line "
         "scalar\n"},
        {"missing file", "", {"-f", "MISSING"}, "failed to read TAVRINService config: open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a harness of its own, so a copy or a record left by one cannot affect the
        // checks of the next.
        ServiceHarness run;
        writeFile(run.configPath(), c.config);
        run.giveToServiceUser(run.configPath());
        std::vector<std::string> arguments;
        for (const auto& argument : c.arguments) {
            if (argument == "CONFIG") {
                arguments.push_back(run.configPath().string());
            } else if (argument == "MISSING") {
                arguments.push_back((run.state() / "absent.yaml").string());
            } else {
                arguments.push_back(argument);
            }
        }
        run.start(arguments);
        const auto status = run.waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, platform::ExitStatus::exitedWith(1));
        // Compares the beginning only: the last message goes on after "open " with details that
        // are not fixed here. Output too short to match fails as well.
        EXPECT_EQ(run.stderrText().substr(0, c.message.size()), c.message);
        EXPECT_TRUE(run.coreCopies().empty());
        // No record shows that the service gave up before a core came up.
        EXPECT_FALSE(fs::exists(run.recordPath()));
    }
}

TEST_F(ServiceProcessTest, AnAddressInUseEndsTheRunAndTheCore) {
    boost::asio::io_context context;
    harness.writeConfig();
    // Binds and listens at once, and holds the public port until the test ends, so the service
    // cannot take it. No answer from the front can be awaited here, only the exit.
    boost::asio::ip::tcp::acceptor holder(
        context, {boost::asio::ip::make_address("127.0.0.1"), harness.port()});
    harness.startSupervisor();
    const auto status = harness.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, platform::ExitStatus::exitedWith(1));
    EXPECT_NE(harness.stderrText().find("TAVRINService controller stopped: listen tcp 127.0.0.1:" +
                                        std::to_string(harness.port()) +
                                        ": bind: address already in use\n"),
              std::string::npos)
        << harness.stderrText();
    EXPECT_TRUE(harness.coreCopies().empty());
}

TEST_F(ServiceProcessTest, ValidationModeReturnsTheCoresStatus) {
    harness.writeConfig();
    harness.start({"-t", "-f", harness.configPath().string()});
    const auto status = harness.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, platform::ExitStatus::exitedWith(0));
    // No copy is made: the core reads the file as named, and fails on a missing one.
    EXPECT_TRUE(harness.coreCopies().empty());
    // A second harness without any configuration file: the status 1 has to come through, as the 0
    // did above.
    ServiceHarness missing;
    missing.start({"-t", "-f", (missing.state() / "absent.yaml").string()});
    const auto failed = missing.waitExit();
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, platform::ExitStatus::exitedWith(1));
}

pid_t processGroupOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // After the last ')' come the state, the parent and the group, so "42 (sh) S 7 40" gives 40.
    // The process must still exist, or the parsing throws.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, group;
    fields >> state >> ppid >> group;
    return static_cast<pid_t>(std::stol(group));
}

struct KillCase {
    CoreKind core;
    bool wholeGroup;
};

class ServiceKillTest : public ::testing::TestWithParam<KillCase> {};

// SIGKILL gives the service no chance to end its core: the core must go with it, and the copy
// it leaves (secret and node credentials) goes at the next start.
TEST_P(ServiceKillTest, AKilledServiceTakesItsCoreAlong) {
    // Built in the test body, since the kind of core comes from the parameter.
    ServiceHarness harness(GetParam().core);
    harness.writeConfig();
    harness.startSupervisor();
    const auto record = harness.waitUntilServing();
    ASSERT_FALSE(record.empty()) << harness.stderrText();
    const pid_t service = harness.service().pid();
    const pid_t core = harness.corePID(record);
    const std::uint16_t corePort = harness.corePort(record);
    ASSERT_NE(corePort, 0);
    // Has to be checked before the kill, while both still have entries under /proc.
    EXPECT_EQ(processGroupOf(core), processGroupOf(service)) << "the core left the service's group";
    const auto copies = harness.coreCopies();
    ASSERT_EQ(copies.size(), 1u);

    // A negative pid addresses the process group with that number, so the service must lead its
    // own group; if it did not, kill would fail and the check would stop the test.
    ASSERT_EQ(::kill(GetParam().wholeGroup ? -service : service, SIGKILL), 0);
    const auto status = harness.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, platform::ExitStatus::killedBy(SIGKILL));
    EXPECT_TRUE(waitFor([&] { return processGone(core); })) << "the core outlived the service";
    // Once the port refuses connections, no surviving process still holds the core's listening
    // socket.
    EXPECT_TRUE(waitFor([&] { return !portAccepts(corePort); }));
    // The copy must outlast the kill, so that its absence further down can be credited to the next
    // start.
    ASSERT_TRUE(fs::exists(copies.front()));

    // The old record would satisfy waitUntilServing() at once and return the dead core's data.
    fs::remove(harness.recordPath());
    harness.startSupervisor();
    ASSERT_FALSE(harness.waitUntilServing().empty()) << harness.stderrText();
    EXPECT_FALSE(fs::exists(copies.front())) << "the stale copy was left behind";
    EXPECT_EQ(harness.coreCopies().size(), 1u);
}

std::string killCaseName(const ::testing::TestParamInfo<KillCase>& param) {
    return std::string(param.param.core == CoreKind::fake ? "FakeCore" : "StandinCore") +
           (param.param.wholeGroup ? "Group" : "Alone");
}

INSTANTIATE_TEST_SUITE_P(, ServiceKillTest,
                         ::testing::Values(KillCase{CoreKind::fake, false},
                                           KillCase{CoreKind::fake, true},
                                           KillCase{CoreKind::standin, false},
                                           KillCase{CoreKind::standin, true}),
                         killCaseName);

// A stop while the core still holds a reload: the reload's copy goes with the service's own.
TEST(ServiceWithStandinCore, ASigtermDuringAReloadLeavesNoCopy) {
    ServiceHarness harness(CoreKind::standin);
    const fs::path faults = harness.state() / "faults";
    writeFile(faults, "hang /configs\n");
    harness.coreEnvironment["TAVRIN_CORE_FAULT_FILE"] = faults.string();
    harness.writeConfig("mode: rule\n");
    harness.startSupervisor();
    ASSERT_FALSE(harness.waitUntilServing().empty()) << harness.stderrText();
    const fs::path next = harness.state() / "TAVRINService.yaml.candidate-1";
    writeFile(next, "mode: rule\nsecret: s3\n");
    harness.giveToServiceUser(next);
    const std::string body = R"({"path":")" + next.string() + R"("})";
    // The request gets no answer while the core hangs, so it runs on a thread of its own and the
    // test can go on to send the signal.
    std::thread reload([&] {
        (void)sendOnce(harness.port(), {"PUT", "/configs", {bearer("s3")}, body});
    });
    // One copy belongs to the running core and the second to the held reload; the signal is meant
    // to arrive while both exist.
    EXPECT_TRUE(waitFor([&] { return harness.coreCopies().size() == 2; }));
    ASSERT_TRUE(harness.service().signal(SIGTERM));
    const auto status = harness.waitExit();
    // Joined before the next check, which may leave the test: destroying a thread that is still
    // joinable terminates the whole process.
    reload.join();
    ASSERT_TRUE(status) << "the service did not stop";
    EXPECT_EQ(*status, platform::ExitStatus::exitedWith(0));
    EXPECT_TRUE(harness.coreCopies().empty()) << harness.coreCopies().front();
}

// The same road with the stand-in core, which reads configurations and reload bodies as the
// real core does.
TEST(ServiceWithStandinCore, ServesFiltersReloadsAndStops) {
    ServiceHarness harness(CoreKind::standin);
    harness.writeConfig("mode: rule\n");
    harness.startSupervisor();
    const auto record = harness.waitUntilServing();
    ASSERT_FALSE(record.empty()) << harness.stderrText();
    const auto& arguments = record.at("arguments").as_array();
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[2].as_string(), "-d");
    EXPECT_EQ(arguments[3].as_string(), harness.state().string());
    EXPECT_EQ(sendOnce(harness.port(), {"GET", "/configs", {}, std::nullopt}).status, 401);
    // Asks the core, through the front, which mode it is running. An answer other than 200 comes
    // back as text such as "status 401", so a failed comparison shows the reason.
    auto mode = [&] {
        const auto reply =
            sendOnce(harness.port(), {"GET", "/configs", {bearer("s3")}, std::nullopt});
        if (reply.status != 200) return std::string("status ") + std::to_string(reply.status);
        return std::string(boost::json::parse(reply.body).at("mode").as_string());
    };
    EXPECT_EQ(mode(), "rule");

    const fs::path next = harness.state() / "TAVRINService.yaml.candidate";
    writeFile(next, "mixed-port: 0\nexternal-controller: 127.0.0.1:" +
                        std::to_string(harness.port()) + "\nsecret: s3\nmode: global\n");
    harness.giveToServiceUser(next);
    const std::string inline_ = "mixed-port: 0\nsecret: s3\nmode: direct\n";
    // An inline configuration in any letter case never reaches the core, which would load it.
    for (const std::string key : {"payload", "Payload", "PAYLOAD"}) {
        // The body also names a valid path, so the extra key alone is the reason for the refusal.
        const std::string body =
            boost::json::serialize(boost::json::object{{"path", next.string()}, {key, inline_}});
        EXPECT_EQ(
            sendOnce(harness.port(), {"PUT", "/configs?force=true", {bearer("s3")}, body}).status,
            400)
            << key;
    }
    // The three sources carry different modes: "global" would mean the path was loaded, "direct"
    // the inline text. Still reading "rule" shows that neither was.
    EXPECT_EQ(mode(), "rule");
    const std::string body = boost::json::serialize(boost::json::object{{"path", next.string()}});
    EXPECT_EQ(sendOnce(harness.port(), {"PUT", "/configs?force=true", {bearer("s3")}, body}).status,
              204);
    // The core loaded the rewritten copy: its controller stayed where the front reaches it.
    EXPECT_EQ(mode(), "global");
    EXPECT_EQ(harness.coreCopies().size(), 1u);

    harness.shutDownAndExpectNothingLeft(record);
}

}  // namespace
}  // namespace tavrin::testing
