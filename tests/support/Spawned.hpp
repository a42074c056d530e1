/*
 * Starts a coroutine on an executor and keeps how it ended in a shared record that the test can
 * poll. The completion handler and the caller both own the record, so it outlives whichever lets
 * go first.
 */
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

namespace tavrin::testing {

// How a coroutine spawned by a test ended: its value or exception and the thread it ended on.
template <class T>
struct Spawned {
    std::atomic<bool> done{false};
    std::optional<T> value;
    std::exception_ptr error;
    std::thread::id thread;

    // Rethrows the stored exception to match it by type, so a class derived from E counts too.
    template <class E>
    bool threw() const {
        if (!error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

template <class T>
std::shared_ptr<Spawned<T>> spawn(boost::asio::any_io_executor executor,
                                  boost::asio::awaitable<T> flow) {
    auto outcome = std::make_shared<Spawned<T>>();
    // On an exception asio passes a default-constructed T, which is dropped here so that value
    // stays empty.
    auto finished = [outcome](std::exception_ptr error, T value) {
        outcome->error = error;
        if (!error) outcome->value = std::move(value);
        outcome->thread = std::this_thread::get_id();
        // Stored last: a thread that sees done as true may then read the other fields without a
        // lock.
        outcome->done.store(true);
    };
    boost::asio::co_spawn(executor, std::move(flow), std::move(finished));
    return outcome;
}

struct Nothing {};

inline std::shared_ptr<Spawned<Nothing>> spawn(boost::asio::any_io_executor executor,
                                               boost::asio::awaitable<void> flow) {
    auto outcome = std::make_shared<Spawned<Nothing>>();
    auto finished = [outcome](std::exception_ptr error) {
        outcome->error = error;
        if (!error) outcome->value = Nothing{};
        outcome->thread = std::this_thread::get_id();
        outcome->done.store(true);
    };
    boost::asio::co_spawn(executor, std::move(flow), std::move(finished));
    return outcome;
}

}  // namespace tavrin::testing
