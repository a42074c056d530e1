/*
 * Runs an io_context on one owned thread, with a work guard holding the loop open until the
 * destructor drops it, so blocks already queued finish before the join.
 */
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>
#include <future>

namespace tavrin {

SerialExecutor::SerialExecutor(std::string name)
    : name_(std::move(name)), context_(1), work_(boost::asio::make_work_guard(context_)) {
    // Started in the body, once the context and guard exist: without the guard, run() would return
    // as soon as the queue was empty.
    thread_ = std::thread([this] { context_.run(); });
    // Thread names are limited to 15 bytes; the tail of "com.tavrin.runtime" is the useful part.
    const std::string threadName = name_.size() > 15 ? name_.substr(name_.size() - 15) : name_;
    pthread_setname_np(thread_.native_handle(), threadName.c_str());
}

SerialExecutor::~SerialExecutor() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
}

void SerialExecutor::post(std::function<void()> block) {
    boost::asio::post(context_, std::move(block));
}

void SerialExecutor::drain() {
    std::promise<void> done;
    auto finished = done.get_future();
    post([&done] { done.set_value(); });
    finished.wait();
}

}  // namespace tavrin
