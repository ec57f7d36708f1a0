#pragma once

// One Bayeux message as JSON text, built once and shared by every page that receives it and
// by every queue that holds it until it is written (and, with acknowledgements, until the page
// confirms it).

#include <memory>
#include <string>

namespace orlix::bridge {

using MessageText = std::shared_ptr<const std::string>;

}  // namespace orlix::bridge
