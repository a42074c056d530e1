#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <thread>

namespace tavrin {

// A serial queue: blocks posted here run one after another on the executor's own thread.
class SerialExecutor {
public:
    explicit SerialExecutor(std::string name);
    ~SerialExecutor();  // runs what was already posted, then joins
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    const std::string& name() const { return name_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    void post(std::function<void()> block);
    // True when called from this executor's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Waits until every block posted before this call has run. Never call from the queue itself.
    void drain();

private:
    std::string name_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace tavrin
