/*
 * Supplies the plain behaviour of an object that takes part in shutdown: it agrees to exit and
 * ignores both notifications. isOkToExit takes its answer from exitState, called with false.
 */
#include "shutdown/ShutdownObject.hpp"

#include <new>

ShutdownObject::ShutdownObject(std::string name) : name_(std::move(name)) {}

ShutdownObject::~ShutdownObject() = default;

bool ShutdownObject::exitState(bool) const {
    return true;
}

bool ShutdownObject::isOkToExit() const {
    return exitState(false);
}

bool ShutdownObject::closeAllWindows() const {
    return true;
}

void ShutdownObject::onShutdown() {}

void ShutdownObject::onFinalShutdown() {}

void* ShutdownObject::operator new(std::size_t size) {
    return ::operator new(size);
}

void ShutdownObject::operator delete(void* pointer) noexcept {
    ::operator delete(pointer);
}
