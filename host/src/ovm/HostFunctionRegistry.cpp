/*
 * Maps names to host functions under one mutex, and writes a call's text to its sinks where it has
 * them. Lookups hand out copies, so a function is invoked without the lock held and may itself use
 * the registry.
 */
#include "ovm/HostFunctionRegistry.hpp"

#include <stdexcept>

namespace ovm {

void HostCall::writeOut(std::string_view text) const {
    if (out_) {
        out_->write(text);
    }
}

void HostCall::writeErr(std::string_view text) const {
    if (err_) {
        err_->write(text);
    }
}

void HostFunctionRegistry::define(const std::string& name, HostFunction function) {
    if (name.empty()) {
        throw std::invalid_argument("a host function needs a name");
    }
    if (!function) {
        throw std::invalid_argument("host function '" + name + "' has no body");
    }
    std::lock_guard lock(mutex_);
    functions_.insert_or_assign(name, std::move(function));
}

bool HostFunctionRegistry::undefine(const std::string& name) {
    HostFunction removed;  // destroyed outside the lock: its captures may call back in
    std::lock_guard lock(mutex_);
    const auto found = functions_.find(name);
    if (found == functions_.end()) {
        return false;
    }
    // Moved out before the erase, so that erasing the entry does not destroy the captures while
    // the lock is held.
    removed = std::move(found->second);
    functions_.erase(found);
    return true;
}

HostFunction HostFunctionRegistry::find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto found = functions_.find(name);
    // An unknown name gives an empty function, so callers test the result before they invoke it,
    // as PendingRequest::call does.
    return found == functions_.end() ? HostFunction() : found->second;
}

bool HostFunctionRegistry::isDefined(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return functions_.contains(name);
}

}  // namespace ovm
