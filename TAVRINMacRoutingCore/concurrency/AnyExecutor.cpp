#include "TAVRINMacRoutingCore/concurrency/AnyExecutor.hpp"

namespace tavrin {

boost::asio::any_io_executor anyExecutor(boost::asio::io_context& context) {
    return context.get_executor();
}

}  // namespace tavrin
