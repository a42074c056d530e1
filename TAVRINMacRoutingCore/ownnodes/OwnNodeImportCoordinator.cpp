/*
 * Turns a subscription address or configuration text into an import record, and lets one such
 * import run at a time per coordinator. The coordinator's run calls the caller's steps in the
 * order prepare, load, commit, and checks before each that the import is still current.
 * loadOwnNodeImport does the work behind a load step: it fetches the body through the downloader
 * when the source is a subscription, then parses it and removes duplicates. Expected failures
 * travel as Result errors, cancellation as an exception that run swallows. The operation number,
 * the handle and the busy callback are cleared together in finish, so a cancelled import that ends
 * late changes nothing.
 */
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportCoordinator.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeTextScan.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <exception>

namespace tavrin {

// The enum value itself becomes the error code, counted from requestFailed = 1, so tooLarge is 3
// and reordering the enum changes the codes. `status` is used for requestFailed alone; the other
// kinds leave the info object empty.
Error makeDownloadError(OwnNodeDownloadErrorKind kind, int status) {
    std::string text;
    boost::json::object info;
    switch (kind) {
        case OwnNodeDownloadErrorKind::requestFailed:
            text = "Subscription request failed with HTTP " + std::to_string(status);
            info["status"] = status;
            break;
        case OwnNodeDownloadErrorKind::invalidURL:
            text = "Subscription URL must use HTTP or HTTPS";
            break;
        case OwnNodeDownloadErrorKind::tooLarge:
            text = "Subscription is larger than 2 MB";
            break;
        case OwnNodeDownloadErrorKind::invalidUTF8:
            text = "Subscription is not valid UTF-8";
            break;
    }
    return Error(std::string(ownNodeDownloadErrorDomain), static_cast<std::int64_t>(kind),
                 std::move(text), std::move(info));
}

OwnNodeSubscriptionDownloader::OwnNodeSubscriptionDownloader(HTTPTransport transport,
                                                             std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

boost::asio::awaitable<Result<std::string>> OwnNodeSubscriptionDownloader::download(
    std::string_view address, CancellationHandle cancellation) const {
    cancellation.throwIfCancelled();
    const auto trimmed = text::trimmed(address);
    // parse_uri wants a scheme, so "example.com/list" already fails here. The result is a view
    // into `trimmed`, which must outlive it.
    const auto parsed = boost::urls::parse_uri(trimmed);
    if (!parsed) co_return makeDownloadError(OwnNodeDownloadErrorKind::invalidURL);
    const auto scheme = text::asciiLowercased(parsed->scheme());
    if (scheme != "http" && scheme != "https") {
        co_return makeDownloadError(OwnNodeDownloadErrorKind::invalidURL);
    }
    HTTPRequest request;
    request.method = "GET";
    request.url = trimmed;
    request.idleTimeout = timeout_;
    request.totalTimeout = timeout_;
    request.proxy = ProxyRule::keepSystemProxy;
    // The transport is given the limit as well, so an oversized transfer can come back as an
    // error, which is mapped to tooLarge below.
    request.maxBodySize = maximumBytes;
    if (!transport_) co_return makeDownloadError(OwnNodeDownloadErrorKind::requestFailed, 0);
    // The transfer is cancelled with the import: its handle leaves the client at once.
    const auto executor = co_await boost::asio::this_coro::executor;
    CancellationBinding binding(cancellation, executor);
    std::optional<Result<HTTPResponse>> answer;
    // A coroutine lambda reads its captures from the lambda object, not from the coroutine's
    // frame, so `fetch` must stay a named local until the co_await below is done; as a temporary
    // it would leave `this` and `answer` dangling. The request is a by-value parameter and lives
    // in the frame.
    auto fetch = [this, &answer](HTTPRequest r) -> boost::asio::awaitable<void> {
        answer.emplace(co_await transport_(std::move(r)));
    };
    auto flow = fetch(std::move(request));
    co_await boost::asio::co_spawn(executor, std::move(flow),
                                   binding.bind(boost::asio::use_awaitable));
    // A cancelled transfer may leave an error or no answer at all. Checking this first makes it
    // end as a cancellation and not as a failed request.
    cancellation.throwIfCancelled();
    if (!answer) co_return makeDownloadError(OwnNodeDownloadErrorKind::requestFailed, 0);
    auto& response = *answer;
    if (!response) {
        // Only the size error is translated; other transport errors go on with their own domain
        // and code.
        if (response.error().is(urlErrorDomain, static_cast<std::int64_t>(
                                                    URLErrorKind::dataLengthExceedsMaximum))) {
            co_return makeDownloadError(OwnNodeDownloadErrorKind::tooLarge);
        }
        co_return response.takeError();
    }
    if (response->status < 200 || response->status > 299) {
        co_return makeDownloadError(OwnNodeDownloadErrorKind::requestFailed, response->status);
    }
    // A declared 2097152 bytes passes and 2097153 is refused. A header that is absent or not a
    // plain decimal is ignored, and the size of the body decides below.
    if (const auto declared = response->headers.value("Content-Length")) {
        const auto length = ownnodes::parseDecimal(text::trimmed(*declared));
        if (length && *length > static_cast<std::int64_t>(maximumBytes)) {
            co_return makeDownloadError(OwnNodeDownloadErrorKind::tooLarge);
        }
    }
    if (response->body.size() > maximumBytes) {
        co_return makeDownloadError(OwnNodeDownloadErrorKind::tooLarge);
    }
    cancellation.throwIfCancelled();
    if (!text::isValidUTF8(response->body)) {
        co_return makeDownloadError(OwnNodeDownloadErrorKind::invalidUTF8);
    }
    co_return std::move(response->body);
}

boost::asio::awaitable<Result<OwnNodeImportRecord>> loadOwnNodeImport(
    OwnNodeSourceType sourceType, std::string source, std::string name,
    const OwnNodeSubscriptionDownloader& downloader, CancellationHandle cancellation,
    SerialExecutor* parser) {
    cancellation.throwIfCancelled();
    const auto trimmed = text::trimmed(source);
    std::string body;
    if (sourceType == OwnNodeSourceType::subscription) {
        auto downloaded = co_await downloader.download(trimmed, cancellation);
        if (!downloaded) co_return downloaded.takeError();
        body = std::move(downloaded).value();
    } else {
        body = std::move(source);
    }
    cancellation.throwIfCancelled();
    // Taken once the text is in hand and before parsing, so the record's time does not include the
    // wait for the parser.
    const auto now = std::chrono::system_clock::now();
    // Reached by a blank configuration: a blank subscription address has already failed in the
    // downloader as invalidURL.
    if (trimmed.empty()) co_return makeError(OwnNodeImportError::emptySource);
    // The duplicates go on the parser's executor too.
    auto parse = [&body, &name]() -> Result<std::vector<OwnNode>> {
        auto nodes = OwnNodeImportParser::parseContent(body, name);
        if (!nodes || nodes->empty()) return nodes;
        return OwnNodeImportParser::deduplicated(std::move(nodes).value());
    };
    // No co_await inside a conditional expression: GCC 12 miscompiles it.
    std::optional<Result<std::vector<OwnNode>>> parsed;
    if (parser != nullptr) {
        // This coroutine stays suspended until the parser is done, so the references to `body` and
        // `name` in its frame hold.
        parsed.emplace(co_await parser->run(parse));
    } else {
        parsed.emplace(parse());
    }
    auto& nodes = *parsed;
    if (!nodes) co_return nodes.takeError();
    if (nodes->empty()) co_return makeError(OwnNodeImportError::noSupportedNodes);
    OwnNodeImportRecord record;
    record.sourceType = sourceType;
    record.source = trimmed;
    // A configuration's source is its whole text, which would make no usable name, so it falls
    // back to a fixed word; a subscription falls back to its address.
    record.name = OwnNodeImportParser::displayName(
        name, sourceType == OwnNodeSourceType::configuration ? std::string_view("Configuration")
                                                             : std::string_view(trimmed));
    record.updatedAt = now;
    record.nodes = std::move(nodes).value();
    cancellation.throwIfCancelled();
    co_return record;
}

// An unset isCurrent counts as not current, so an import started without it ends before prepare,
// load or commit is called.
bool OwnNodeImportCoordinator::requireCurrent(std::uint64_t id, const CancellationHandle& handle,
                                              const std::function<bool()>& isCurrent) const {
    return !handle.isCancelled() && operationID_ == id && isCurrent && isCurrent();
}

boost::asio::awaitable<void> OwnNodeImportCoordinator::run(Callbacks callbacks) {
    if (isBusy()) co_return;
    // The count only goes up, so the number of an overtaken import cannot match that of a newer
    // one.
    const std::uint64_t id = ++lastID_;
    operationID_ = id;
    // Kept as a member because cancel() must report the end without access to run's callbacks.
    busyChanged_ = callbacks.onBusyChanged;
    CancellationHandle handle;
    task_ = handle;
    if (callbacks.onBusyChanged) callbacks.onBusyChanged(true);

    std::optional<Error> failure;
    std::exception_ptr unexpected;
    try {
        do {
            if (!requireCurrent(id, handle, callbacks.isCurrent)) break;
            if (callbacks.prepare) {
                auto prepared = co_await callbacks.prepare();
                if (!prepared) {
                    failure = prepared.takeError();
                    break;
                }
            }
            // prepare may have suspended for long, and a cancel in the meantime must keep the load
            // from starting.
            if (!requireCurrent(id, handle, callbacks.isCurrent)) break;
            auto record = co_await callbacks.load(handle);
            if (!record) {
                failure = record.takeError();
                break;
            }
            if (!requireCurrent(id, handle, callbacks.isCurrent)) break;
            if (callbacks.commit) {
                auto committed = co_await callbacks.commit(std::move(*record));
                if (!committed) failure = committed.takeError();
            }
        } while (false);
    } catch (...) {
        // Held back and rethrown after finish, so that the busy state is cleared even when a
        // callback throws.
        if (!isCancellation(std::current_exception())) unexpected = std::current_exception();
    }
    // Reported before finish, so isBusy() is still true inside onError.
    if (failure && operationID_ == id && !handle.isCancelled() && callbacks.isCurrent &&
        callbacks.isCurrent() && callbacks.onError) {
        callbacks.onError(*failure);
    }
    finish(id);
    if (unexpected) std::rethrow_exception(unexpected);
}

void OwnNodeImportCoordinator::finish(std::uint64_t id) {
    if (operationID_ != id) return;
    operationID_.reset();
    task_.reset();
    // The state is cleared before the callback is called, so that a callback which starts the next
    // import finds the coordinator free and its new busyChanged_ is not overwritten here.
    auto changed = std::move(busyChanged_);
    busyChanged_ = nullptr;
    if (changed) changed(false);
}

void OwnNodeImportCoordinator::cancel() {
    if (!operationID_) return;
    if (task_) task_->cancel();
    finish(*operationID_);
}

}  // namespace tavrin
