/*
 * Gets each connector by calling the stored factory, whatever the message or payload.
 */
#include "GlobalServiceAccessor.hpp"

namespace dashboard {

std::shared_ptr<alm::IServiceConnector> GlobalServiceAccessor::getConnector(
    const FrontEndMessage& /*message*/, const alm::JsonType& /*payload*/) {
    return connectorFactory();
}

}  // namespace dashboard
