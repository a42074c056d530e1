/*
 * Runs HTTP transfers on one network thread that drives a libcurl multi handle, and answers each
 * caller through its executor. start() builds a Transfer, configure() sets up its easy handle and
 * submit() queues it; run() takes the queued commands and passes ended transfers to finish(),
 * which makes an HTTPResponse or an Error. Callers and the network thread share the command queue,
 * the stop flag and the outstanding count under the engine's mutex, while the map of running
 * transfers belongs to the network thread alone. A Waiter has its own mutex, so its handler is
 * either handed over once or dropped with its context.
 */
#include "platform/http/HTTPClient.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/concurrency/ContextWaiters.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/http/CurlErrorMapping.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace asio = boost::asio;

namespace tavrin::platform {

namespace {

// With this limit ten redirects are followed; an eleventh ends the transfer with
// CURLE_TOO_MANY_REDIRECTS, which is reported as tooManyRedirects.
constexpr long maxRedirects = 10;
// Loopback never goes through a proxy, whatever the environment lists.
constexpr std::string_view loopbackNoProxy = "localhost,127.0.0.1,127.0.0.0/8,::1";

// Global set-up must happen once, before other libcurl use, and several clients may be constructed
// at the same time; call_once makes the later ones wait until the first has finished.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Gives nullopt when the file can not be opened; an empty file gives an empty string, so callers
// can tell the two apart.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The lower-case name wins when both are set. A variable that is set but empty counts as unset, so
// the search goes on to the upper-case name.
std::string environmentValue(const char* lower, const char* upper) {
    if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
    if (upper != nullptr) {
        if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
    }
    return {};
}

// Builds libcurl's "host:port:target:targetport" form. An IPv6 target needs brackets, or its own
// colons would be read as separators: host "a.test", port 443 and target "::1" with port 8443 give
// "a.test:443:[::1]:8443". A target that already starts with a bracket is kept as it is.
std::string connectToEntry(const HostMapping& m) {
    const bool ipv6 = m.targetHost.find(':') != std::string::npos && m.targetHost.front() != '[';
    const std::string target = ipv6 ? "[" + m.targetHost + "]" : m.targetHost;
    return m.host + ":" + std::to_string(m.port) + ":" + target + ":" +
           std::to_string(m.targetPort);
}

#if defined(TAVRIN_DEVELOPMENT_BUILD)
// Accepts decimal digits for 1 to 65535. The limit of five characters keeps the sum at 99999 or
// less, so it can not overflow before the range check; "65536" passes the loop and is refused
// after it.
std::optional<std::uint16_t> readPort(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "name[:port]=host:port" entries, comma separated; malformed entries are skipped.
std::vector<HostMapping> parseHostMap(std::string_view spec) {
    // Each pass cuts one entry off the front of spec before looking at it, so the continue
    // statements below can not loop on the same entry. For "a.test:444=[::1]:8443" the last colon
    // on each side splits off the port, giving a.test, 444, ::1 and 8443. Without a port on the
    // left, m.port keeps the default of HostMapping.
    std::vector<HostMapping> out;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const auto entry = text::trimWhitespace(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        auto from = entry.substr(0, equals);
        auto to = entry.substr(equals + 1);
        HostMapping m;
        if (const auto colon = from.rfind(':'); colon != std::string_view::npos) {
            const auto port = readPort(from.substr(colon + 1));
            if (!port) continue;
            m.port = *port;
            from = from.substr(0, colon);
        }
        const auto colon = to.rfind(':');
        if (from.empty() || colon == std::string_view::npos) continue;
        const auto targetPort = readPort(to.substr(colon + 1));
        auto targetHost = to.substr(0, colon);
        // The brackets are taken off here because connectToEntry() puts them back for any target
        // with a colon.
        if (targetHost.size() >= 2 && targetHost.front() == '[' && targetHost.back() == ']')
            targetHost = targetHost.substr(1, targetHost.size() - 2);
        if (!targetPort || targetHost.empty()) continue;
        m.host = std::string(from);
        m.targetHost = std::string(targetHost);
        m.targetPort = *targetPort;
        out.push_back(std::move(m));
    }
    return out;
}
#endif

// Asks a throwaway handle for the CA bundle path libcurl was built with. The path is copied into a
// string before the handle goes, and stays empty when libcurl has none to name.
std::string defaultSystemBundle() {
    std::string path;
    if (CURL* probe = curl_easy_init()) {
        char* value = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr)
            path = value;
        curl_easy_cleanup(probe);
    }
    return path;
}

// Owns a curl_slist. Copying is deleted because two owners would free the same list twice. Handles
// that use the list hold a plain pointer to it, so it has to outlive them.
struct SList {
    curl_slist* list = nullptr;
    SList() = default;
    SList(const SList&) = delete;
    SList& operator=(const SList&) = delete;
    ~SList() { curl_slist_free_all(list); }
    void append(const std::string& s) {
        // curl_slist_append returns null on failure and leaves the old list intact; assigning that
        // null would lose the entries and leak them.
        if (auto* next = curl_slist_append(list, s.c_str())) list = next;
    }
};

// Adds to the error whether request bytes had gone out, and the URL. Failures found before
// queueing pass false; for running transfers the flag comes from the count kept by onDebug().
Error makeFailure(URLErrorKind kind, std::string description, const std::string& url,
                  bool requestSent) {
    auto error = makeURLError(kind, std::move(description));
    error.userInfo[requestSentKey] = requestSent;
    error.userInfo[failingURLKey] = url;
    return error;
}

}  // namespace

// The awaiter's side of a transfer: its completion and the executor it resumes on.
struct Waiter final : ContextWaiter {
    std::mutex mutex;
    HTTPClient::Handler handler;
    asio::cancellation_slot slot;
    // Keeps the awaiter's executor from running out of work while the transfer is away.
    asio::any_io_executor work;
    // Answered, or let go with its context.
    bool gone = false;

    // Drops the handler without calling it. The two locals are declared before the lock, so they
    // are destroyed after it is released: destroying a handler can run foreign code, which must
    // not happen while this mutex is held. Setting gone makes a result that arrives later find
    // nothing to deliver.
    void letGo() override {
        HTTPClient::Handler dropped;
        asio::any_io_executor droppedWork;
        std::lock_guard lock(mutex);
        if (gone) return;
        gone = true;
        if (slot.is_connected()) slot.clear();
        dropped.swap(handler);
        droppedWork = std::move(work);
    }
};

// One transfer: its request, the easy handle and what has come back so far. Owned by the
// engine from start to completion; touched only on the network thread once added.
struct Transfer {
    std::uint64_t id = 0;
    HTTPRequest request;
    std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();

    CURL* easy = nullptr;
    SList headers;
    std::string body;
    bool bodyTooLarge = false;
    // A streamed transfer's receiver, whether it saw the head, and whether it stopped it.
    std::shared_ptr<HTTPStreamReceiver> receiver;
    bool headDelivered = false;
    bool receiverStopped = false;
    std::size_t requestBytesSent = 0;
    std::array<char, CURL_ERROR_SIZE> errorText{};

    // The easy handle holds pointers to the header list, the error text and the request body. A
    // destructor's body runs before the members are destroyed, so the handle is gone while they
    // still exist.
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
};

class HTTPClient::Engine {
public:
    explicit Engine(Options options);
    ~Engine() { stop(); }

    void submit(std::unique_ptr<Transfer> transfer);
    void cancel(std::uint64_t id);
    void stop();

    // Ids start at 1 and the counter is atomic, so transfers started from several threads get
    // different ids without taking the mutex.
    std::uint64_t nextId() { return ++lastId_; }
    std::size_t activeCount() const {
        std::lock_guard lock(mutex_);
        return outstanding_;
    }
    const std::optional<Error>& configurationError() const { return configurationError_; }

    // Prepares the easy handle; an error means the request can not be sent at all.
    std::optional<Error> configure(Transfer& t);
    static void complete(std::unique_ptr<Transfer> t, Result<HTTPResponse> result);
    // From the network thread, for a transfer that ended there: a callback without an executor
    // of its own runs at once on this thread, not on a pool thread that then wakes the waiter.
    static void completeHere(std::unique_ptr<Transfer> t, Result<HTTPResponse> result);

private:
    struct Cancel {
        std::uint64_t id;
    };
    using Command = std::variant<std::unique_ptr<Transfer>, Cancel>;

    void run();
    void finish(CURL* easy, CURLcode code);
    // With mutex_ held: stop() frees the multi handle under it.
    void wakeLocked() {
        if (multi_ != nullptr) curl_multi_wakeup(multi_);
    }

    Options options_;
    std::optional<Error> configurationError_;
    // Each easy handle points into this string and into the list below without a copy. Neither may
    // change once the constructor is done.
    std::string trustBundle_;
    SList connectTo_;

    CURLM* multi_ = nullptr;
    std::atomic<std::uint64_t> lastId_{0};
    mutable std::mutex mutex_;
    std::deque<Command> commands_;
    bool stopping_ = false;
    // Counts transfers from submit() until they are taken out for their answer, including those
    // still waiting in commands_. That is why it is kept apart from the size of active_, which
    // other threads must not read.
    std::size_t outstanding_ = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
    std::thread thread_;
};

// A roots file that can not be read does not stop construction. The error is remembered, and
// configure() returns it for every request.
HTTPClient::Engine::Engine(Options options) : options_(std::move(options)) {
    initialiseCurlOnce();
    for (const auto& m : options_.hostMap) connectTo_.append(connectToEntry(m));

    std::string extra = options_.extraRootsPEM;
    if (options_.extraRootsFile) {
        if (auto pem = readWholeFile(*options_.extraRootsFile)) {
            extra += "\n" + *pem;
        } else {
            configurationError_ = makeURLError(
                URLErrorKind::secureConnectionFailed,
                "cannot read the trusted roots file " + options_.extraRootsFile->string());
        }
    }
    if (!extra.empty()) {
        // libcurl takes one bundle: the system's roots, then ours, so both are trusted.
        const std::filesystem::path systemPath = options_.systemRootsFile
                                                     ? *options_.systemRootsFile
                                                     : std::filesystem::path(defaultSystemBundle());
        if (!systemPath.empty()) {
            if (auto system = readWholeFile(systemPath)) trustBundle_ = std::move(*system);
        }
        trustBundle_ += "\n" + extra + "\n";
    }

    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        // No thread exists in this case. Since configure() refuses every request from now on,
        // start() never queues a transfer that nobody would take.
        configurationError_ = makeURLError(URLErrorKind::unknown, "cannot start the network");
        return;
    }
    // Keep the connections of a burst (the account refresh sends seventeen requests at once):
    // libcurl's default cache shrinks with the transfers in flight and would close all but a
    // few, so the next burst paid a TLS handshake for every request again.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
    // Started last, because run() uses the multi handle and the other members at once.
    thread_ = std::thread([this] { run(); });
}

void HTTPClient::Engine::submit(std::unique_ptr<Transfer> transfer) {
    {
        std::lock_guard lock(mutex_);
        // The stop flag is tested under the same lock that queues the transfer, so nothing can be
        // added behind the last batch run() takes.
        if (!stopping_) {
            ++outstanding_;
            commands_.emplace_back(std::move(transfer));
            wakeLocked();
        }
    }
    // The pointer is still set only if the transfer was not queued. Its URL is copied first
    // because the order in which arguments are evaluated is open, and the move could empty the
    // pointer before the URL is read.
    if (transfer) {
        const auto url = transfer->request.url;
        complete(std::move(transfer),
                 makeFailure(URLErrorKind::cancelled, "the client has shut down", url, false));
    }
}

void HTTPClient::Engine::cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // Once stopping, run() answers everything that is left as cancelled, so a single cancellation
    // has nothing to add.
    if (stopping_) return;
    commands_.emplace_back(Cancel{id});
    wakeLocked();
}

// Later calls return at once, so the destructors of the client and of the engine can both call it.
// The lock is released before the join because run() needs it to reach its end, and the multi
// handle is freed only after the thread has stopped using it. It must not be called on the network
// thread, which can not join itself.
void HTTPClient::Engine::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        wakeLocked();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
}

// One round takes the queued commands, lets libcurl work, collects ended transfers and then
// sleeps. The queue is swapped out under the lock and handled without it, so callers wait only for
// the swap. The stop flag is read under that same lock: when it is seen set, the batch in hand is
// the last one.
void HTTPClient::Engine::run() {
    for (;;) {
        std::deque<Command> commands;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            commands.swap(commands_);
            stopping = stopping_;
        }
        for (auto& command : commands) {
            if (auto* added = std::get_if<std::unique_ptr<Transfer>>(&command)) {
                auto& t = *added;
                const auto id = t->id;
                // Read before the move, which leaves t empty. The transfer goes into active_
                // before libcurl gets the handle, because finish() looks it up there, also when
                // adding fails.
                CURL* easy = t->easy;
                active_.emplace(id, std::move(t));
                if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
                    finish(easy, CURLE_FAILED_INIT);
                }
            } else {
                const auto id = std::get<Cancel>(command).id;
                // An id that is not found belongs to a transfer that has already ended, and its
                // cancellation is ignored. Whichever of finish() and this branch takes the
                // transfer out of active_ first gives the one answer.
                if (auto it = active_.find(id); it != active_.end()) {
                    auto t = std::move(it->second);
                    active_.erase(it);
                    curl_multi_remove_handle(multi_, t->easy);
                    {
                        std::lock_guard lock(mutex_);
                        --outstanding_;
                    }
                    const auto url = t->request.url;
                    const bool sent = t->requestBytesSent > 0;
                    complete(std::move(t), makeFailure(URLErrorKind::cancelled,
                                                       "the transfer was cancelled", url, sent));
                }
            }
        }
        if (stopping) {
            // Transfers added from the last batch a moment ago are in active_ too, so they are
            // answered here like the older ones. complete() empties each map entry, and the map
            // itself is cleared only after the loop so that the iteration stays valid.
            for (auto& [id, t] : active_) {
                curl_multi_remove_handle(multi_, t->easy);
                const auto url = t->request.url;
                const bool sent = t->requestBytesSent > 0;
                complete(std::move(t), makeFailure(URLErrorKind::cancelled,
                                                   "the client has shut down", url, sent));
            }
            active_.clear();
            std::lock_guard lock(mutex_);
            outstanding_ = 0;
            return;
        }

        int running = 0;
        curl_multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            // finish() removes the handle from the multi handle, which invalidates the message.
            // Both values are passed as copies and the message is not touched afterwards.
            if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
        }
        // Sleeps until there is socket activity, a timer is due or a second has passed.
        // curl_multi_wakeup ends the sleep early, and a wake-up sent just before the poll makes it
        // return at once, so a command queued in between does not wait out the second.
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
}

namespace {

HTTPHeaders responseHeaders(CURL* easy) {
    HTTPHeaders out;
    curl_header* previous = nullptr;
    // The -1 selects the last request of the transfer, so after redirects the headers of the final
    // answer are listed and not those of the hops. CURLH_HEADER leaves out trailers and the
    // headers of a proxy's CONNECT answer.
    while (curl_header* h = curl_easy_nextheader(easy, CURLH_HEADER, -1, previous)) {
        out.add(h->name, h->value);
        previous = h;
    }
    return out;
}

// The final answer's head, once, to a streamed transfer's receiver.
bool deliverHead(Transfer& t) {
    // Set before the receiver is called, so the head is offered once even if the receiver refuses
    // it. The result says whether to go on; a receiver without a head callback counts as yes. An
    // unknown length, which libcurl gives as -1, leaves contentLength unset.
    t.headDelivered = true;
    HTTPStreamHead head;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    head.headers = responseHeaders(t.easy);
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    head.url = effective != nullptr ? effective : t.request.url;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
        head.contentLength = static_cast<std::int64_t>(length);
    return !t.receiver->head || t.receiver->head(head);
}

bool isHTTPScheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const auto scheme = text::asciiLowercased(url.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

}  // namespace

// Ends a transfer that libcurl has finished or would not accept. The Transfer is found through the
// private pointer set in configure(), then taken out of active_ so that a later cancellation finds
// nothing. The count is lowered before the answer is delivered, so a handler that asks for the
// active count no longer sees its own transfer.
void HTTPClient::Engine::finish(CURL* easy, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    if (raw == nullptr) return;
    auto it = active_.find(raw->id);
    if (it == active_.end()) return;
    auto t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    {
        std::lock_guard lock(mutex_);
        --outstanding_;
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // An answer without a body still shows its head to the receiver.
    if (code == CURLE_OK && t->receiver && !t->headDelivered && !deliverHead(*t)) {
        t->receiverStopped = true;
        // The same code libcurl gives when onBody() refuses data, so a receiver that stops at the
        // head is reported in one way with or without a body.
        code = CURLE_WRITE_ERROR;
    }
    if (code == CURLE_OK) {
        HTTPResponse response;
        response.status = static_cast<int>(status);
        response.headers = responseHeaders(easy);
        response.body = std::move(t->body);
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        response.url = effective != nullptr ? effective : t->request.url;
        completeHere(std::move(t), std::move(response));
        return;
    }

    auto kind = urlErrorKindForCurlCode(code);
    // The error buffer has the more precise text but may be empty, in which case libcurl's general
    // text for the code is used.
    std::string description =
        t->errorText[0] != '\0' ? std::string(t->errorText.data()) : curl_easy_strerror(code);
    // A write error alone does not say who caused it; the two flags set by onBody() do. Here a
    // receiver's stop becomes cancelled, and a body over the limit becomes
    // dataLengthExceedsMaximum.
    if (code == CURLE_WRITE_ERROR && t->receiverStopped) {
        kind = URLErrorKind::cancelled;
        description = "the transfer was stopped by its receiver";
    } else if (code == CURLE_WRITE_ERROR && t->bodyTooLarge) {
        kind = URLErrorKind::dataLengthExceedsMaximum;
        description = "the response is larger than allowed";
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        // The request's own scheme was checked before sending, so this is either a redirect
        // to a scheme we refuse or an answer that is not HTTP at all.
        if (status >= 300 && status < 400) {
            kind = URLErrorKind::unsupportedURL;
            description = "redirect to a URL that is not https refused";
        } else {
            kind = URLErrorKind::badServerResponse;
        }
    }
    const auto url = t->request.url;
    const bool sent = t->requestBytesSent > 0;
    completeHere(std::move(t), makeFailure(kind, std::move(description), url, sent));
}

namespace {

// Common end of both completion paths; hand decides between posting and dispatching. The transfer
// is destroyed first, so its easy handle is gone before the caller hears the result. If the
// context has already let the waiter go, the result is dropped.
template <class Hand>
void deliverResult(std::unique_ptr<Transfer> t, Result<HTTPResponse> result, Hand hand) {
    const auto waiter = std::move(t->waiter);
    t.reset();
    // Handed over under the waiter's lock: its context cannot shut down in between.
    std::lock_guard lock(waiter->mutex);
    if (waiter->gone) return;
    waiter->gone = true;
    HTTPClient::Handler handler;
    handler.swap(waiter->handler);
    auto work = std::move(waiter->work);
    auto deliver = [handler = std::move(handler), result = std::move(result),
                    slot = waiter->slot]() mutable {
        // The cancellation callback is removed before the handler runs, since the handler may
        // reuse the slot for its next operation.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(result));
    };
    hand(work, std::move(deliver));
    // The tracked work is given up only after the hand-off. Released earlier, the context could
    // run out of work and return before the completion was queued.
    work = nullptr;
}

}  // namespace

// Posting means the handler never runs inside the call. start() relies on this when configure()
// fails, and so do submit() and run().
void HTTPClient::Engine::complete(std::unique_ptr<Transfer> t, Result<HTTPResponse> result) {
    auto post = [](const asio::any_io_executor& work, auto deliver) {
        asio::post(work, std::move(deliver));
    };
    deliverResult(std::move(t), std::move(result), post);
}

void HTTPClient::Engine::completeHere(std::unique_ptr<Transfer> t, Result<HTTPResponse> result) {
    // An io_context or strand is never running on this thread, so their completions are still
    // queued to them; only the system executor's run here.
    auto dispatch = [](const asio::any_io_executor& work, auto deliver) {
        asio::dispatch(work, std::move(deliver));
    };
    deliverResult(std::move(t), std::move(result), dispatch);
}

namespace {

// libcurl calls this on the network thread for each piece of the body. Returning anything but the
// size of the piece ends the transfer with CURLE_WRITE_ERROR, so each return of 0 sets a flag
// first for finish() to read.
size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    const auto bytes = size * count;
    if (t.receiver) {
        if (!t.headDelivered && !deliverHead(t)) {
            t.receiverStopped = true;
            return 0;
        }
        if (bytes > 0 && t.receiver->body && !t.receiver->body(std::string_view(data, bytes))) {
            t.receiverStopped = true;
            return 0;
        }
        return bytes;
    }
    // Counts the bytes as delivered, after any decoding, which a limit on the announced length
    // does not cover. With a limit of 1000 and 900 bytes stored, a piece of 200 is refused whole,
    // while one of 100 still fits.
    if (t.request.maxBodySize && t.body.size() + bytes > *t.request.maxBodySize) {
        t.bodyTooLarge = true;
        return 0;
    }
    t.body.append(data, bytes);
    return bytes;
}

// Counts the request bytes that went to the server; a proxy's CONNECT is not the request.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    if (type == CURLINFO_HEADER_OUT) {
        constexpr std::string_view connect = "CONNECT ";
        if (std::string_view(data, size).substr(0, connect.size()) != connect)
            t.requestBytesSent += size;
    } else if (type == CURLINFO_DATA_OUT) {
        t.requestBytesSent += size;
    }
    return 0;
}

}  // namespace

// Each early return happens before the transfer is queued, so its error says that nothing was
// sent. The Transfer must already be at its final address, because the easy handle keeps pointers
// to it; moving the unique_ptr later does not move the object.
std::optional<Error> HTTPClient::Engine::configure(Transfer& t) {
    const auto& r = t.request;
    if (configurationError_) return *configurationError_;
    CURLU* parsed = curl_url();
    const bool valid =
        parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, r.url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    if (!valid) return makeFailure(URLErrorKind::badURL, "the URL is not valid", r.url, false);
    if (!isHTTPScheme(r.url))
        return makeFailure(URLErrorKind::unsupportedURL, "only http and https are supported", r.url,
                           false);

    t.easy = curl_easy_init();
    if (t.easy == nullptr)
        return makeFailure(URLErrorKind::unknown, "cannot make a transfer", r.url, false);
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText.data());
    // Keeps libcurl from using signals for timeouts, which would affect the whole process when
    // transfers run on a thread of their own.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // The debug callback is called only in verbose mode. With the callback set, the output goes to
    // onDebug() instead of stderr.
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, &t);
    // A streamed body reaches its receiver as the server sent it, in large pieces (a package of
    // hundreds of MiB in 16 KiB writes costs more in calls than in bytes).
    if (!t.receiver) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (t.receiver) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);

    if (r.followRedirects) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, maxRedirects);
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }

    // libcurl reads a zero here as its default or as no limit, so each timeout is raised to at
    // least 1. The low-speed time is in whole seconds and rounds up: 1500 ms gives (1500 + 999) /
    // 1000 = 2 seconds with less than one byte per second.
    const auto idleMs = std::max<long>(1, static_cast<long>(r.idleTimeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (idleMs + 999) / 1000));
    if (r.totalTimeout)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         std::max<long>(1, static_cast<long>(r.totalTimeout->count())));
    if (r.maxBodySize)
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*r.maxBodySize));

    if (r.explicitProxy) {
        curl_easy_setopt(e, CURLOPT_PROXY, r.explicitProxy->c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    } else if (r.proxy == ProxyRule::bypassProxy) {
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    } else {
        std::string noProxy = environmentValue("no_proxy", "NO_PROXY");
        if (!noProxy.empty()) noProxy += ",";
        noProxy += loopbackNoProxy;
        curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    }

    if (r.freshConnection) {
        // The first option keeps the transfer from taking a cached connection, the second closes
        // its connection afterwards so that no other transfer gets it.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (connectTo_.list != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_.list);
    if (!trustBundle_.empty()) {
        curl_blob blob{trustBundle_.data(), trustBundle_.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!options_.userAgent.empty())
        curl_easy_setopt(e, CURLOPT_USERAGENT, options_.userAgent.c_str());

    const auto method = text::asciiLowercased(r.method);
    if (r.body) {
        // With the size given, a body may contain zero bytes. libcurl does not copy the data, so
        // the request's body must stay unchanged until the transfer ends. These options make the
        // request a POST; for another method the line below replaces just the method name.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
        if (method != "post") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (method == "head") {
        // Sending HEAD as a custom method would leave libcurl waiting for a body that never comes.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != "get") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.range) {
        const auto range = r.range->curlRange();
        curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
    }

    for (const auto& [name, value] : r.headers.fields()) {
        // "Name;" is libcurl's way to send a header with an empty value.
        t.headers.append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Servers that ignore 100-continue would stall every larger body by a second.
    if (!r.headers.contains("Expect")) t.headers.append("Expect:");
    // Set after the last append, because the first one changes the list's start from null. libcurl
    // uses the list in place, which is why the Transfer owns it.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.list);
    return std::nullopt;
}

HTTPClient::HTTPClient(Options options)
    : engine_(std::make_shared<Engine>(withDevelopmentEnvironment(std::move(options)))) {}

// Waits for the network thread to end; transfers still outstanding are answered as cancelled
// before this returns.
HTTPClient::~HTTPClient() {
    engine_->stop();
}

// In development builds, mappings from the environment are added after those in the options, while
// a roots file already set in the options wins over the environment. Other builds return the
// options unchanged.
HTTPClient::Options HTTPClient::withDevelopmentEnvironment(Options options) {
#if defined(TAVRIN_DEVELOPMENT_BUILD)
    if constexpr (deployment::development) {
        if (const char* map = std::getenv("TAVRIN_DEV_HOST_MAP"); map != nullptr) {
            for (auto& m : parseHostMap(map)) options.hostMap.push_back(std::move(m));
        }
        if (const char* roots = std::getenv("TAVRIN_DEV_EXTRA_ROOTS");
            roots != nullptr && *roots != '\0' && !options.extraRootsFile) {
            options.extraRootsFile = std::filesystem::path(roots);
        }
    }
#endif
    return options;
}

void HTTPClient::start(HTTPRequest request, Handler handler, asio::any_io_executor executor,
                       std::shared_ptr<HTTPStreamReceiver> receiver) {
    auto t = std::make_unique<Transfer>();
    t->id = engine_->nextId();
    t->request = std::move(request);
    t->receiver = std::move(receiver);
    auto& waiter = *t->waiter;
    // Read from the handler before the swap below empties it.
    waiter.slot = asio::get_associated_cancellation_slot(handler);
    waiter.work = asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked);
    // Boost 1.81's move assignment of any_completion_handler copies itself into recursion;
    // swap instead.
    waiter.handler.swap(handler);

    // A request that can not be sent is answered here, before its cancellation slot is set or its
    // waiter is registered, so neither has to be undone.
    if (auto failure = engine_->configure(*t)) {
        Engine::complete(std::move(t), std::move(*failure));
        return;
    }
    if (waiter.slot.is_connected()) {
        // The slot's callback can outlive the client. A weak pointer keeps it from holding the
        // engine alive, and a cancellation after the engine is gone does nothing.
        std::weak_ptr<Engine> weak = engine_;
        const auto id = t->id;
        // Terminal and partial cancellation leave nothing to resume; total cancellation
        // promises no effect on the server, which a sent request can not keep.
        waiter.slot.assign([weak, id](asio::cancellation_type type) {
            constexpr auto handled =
                asio::cancellation_type::terminal | asio::cancellation_type::partial;
            if ((type & handled) == asio::cancellation_type::none) return;
            if (auto engine = weak.lock()) engine->cancel(id);
        });
    }
    // Last: from here on the context's shut-down may let the waiter go.
    ContextWaiters::add(waiter.work, t->waiter);
    engine_->submit(std::move(t));
}

// The request is taken by value because the coroutine starts only when awaited; a reference could
// be dangling by then.
asio::awaitable<Result<HTTPResponse>> HTTPClient::send(HTTPRequest request) {
    co_return co_await asyncSend(std::move(request), asio::use_awaitable);
}

std::size_t HTTPClient::activeTransferCount() const {
    return engine_->activeCount();
}

// Needs no lock, since the error is set only in the engine's constructor. The reference is valid
// as long as the client.
const std::optional<Error>& HTTPClient::configurationError() const {
    return engine_->configurationError();
}

}  // namespace tavrin::platform
