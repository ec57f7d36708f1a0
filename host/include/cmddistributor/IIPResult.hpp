#pragma once

#include <optional>

#include "cmddistributor/RuntimeException.hpp"

// What running one request gives back to the completion path: either success (a request with no
// result carries no value) or the RuntimeException the call ended with. Made on the main thread
// by the command distributor, consumed once by the completion path that fills the future.
namespace cmddistributor {

class IIPResult {
  public:
    static IIPResult success() { return IIPResult(); }
    static IIPResult failure(RuntimeException error) { return IIPResult(std::move(error)); }

    bool hasError() const { return error_.has_value(); }
    const std::optional<RuntimeException>& error() const { return error_; }

    // Returns the result (none for a request with no result), or throws the carried exception.
    void extractResult() const {
        if (error_) {
            throw *error_;
        }
    }

  private:
    IIPResult() = default;
    explicit IIPResult(RuntimeException error) : error_(std::move(error)) {}

    std::optional<RuntimeException> error_;
};

}  // namespace cmddistributor
