#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>
#include <algorithm>
#include <cassert>
#include <exception>
#include <iostream>

namespace tavrin {

MainActor::MainActor() : context_(1), work_(boost::asio::make_work_guard(context_)) {}

MainActor::~MainActor() {
    stop();
}

void MainActor::start() {
    if (thread_.joinable()) return;
    if (context_.stopped()) context_.restart();
    thread_ = std::thread([this] {
        for (;;) {
            try {
                context_.run();
                return;
            } catch (const std::exception& error) {
                std::cerr << "main actor: uncaught exception in a handler: " << error.what()
                          << '\n';
            } catch (...) {
                std::cerr << "main actor: uncaught exception in a handler\n";
            }
        }
    });
    pthread_setname_np(thread_.native_handle(), "tavrin-main");
}

void MainActor::stop() {
    if (!thread_.joinable()) return;
    context_.stop();
    if (std::this_thread::get_id() == thread_.get_id()) return;  // joined by the next stop()
    thread_.join();
    context_.restart();
}

void MainActor::end() {
    stop();
    work_.reset();
    context_.shutdownServices();
}

void MainActor::post(std::function<void()> block) {
    boost::asio::post(context_, std::move(block));
}

std::size_t MainActor::poll() {
    assert(!isStarted());
    if (isStarted()) return 0;
    if (context_.stopped()) context_.restart();
    return context_.poll();
}

bool MainActor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    assert(!isStarted());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        poll();
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Waits for a handler posted from another thread, then polls what followed it.
        context_.run_one_for(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(20)));
    }
}

}  // namespace tavrin
