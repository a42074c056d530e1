#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace tavrin {

// The io_context's executor, type-erased. Turn io_context executors into any_io_executor only
// through this function: GCC 12 reports a false null dereference inside Asio's type erasure at
// -O2 in every file that does the conversion itself, and this one file is built without it.
boost::asio::any_io_executor anyExecutor(boost::asio::io_context& context);

}  // namespace tavrin
