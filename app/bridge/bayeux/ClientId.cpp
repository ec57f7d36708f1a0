#include "bridge/bayeux/ClientId.hpp"

#include "bridge/RandomText.hpp"

namespace orlix::bridge {

std::string newClientId() {
    return randomHex(16);
}

}  // namespace orlix::bridge
