#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cmddistributor/FEvalIIP.hpp"
#include "matrix/CharArray.hpp"
#include "orlixutil/cmddistributor/detail/VariadicFEvalType.hpp"
#include "orlixutil/io/Sink.hpp"

// Requests to run a host function by name, handed to CmdDistributor::enqueueWithFuture.
//
// Built by the caller on any thread; after it is enqueued, the distributor reads it on the main
// thread, so the caller must not change it. The sinks may be null: output written to a null sink
// is dropped.
namespace cmddistributor {

class CmdRequest {
  public:
    virtual ~CmdRequest() = default;

    // The invocation payload; a request without one is refused by the distributor.
    const std::shared_ptr<const FEvalIIP>& getIIP() const { return iip_; }
    void setIIP(std::shared_ptr<const FEvalIIP> iip) { iip_ = std::move(iip); }

    const orlixutil::io::SinkPtr& getOutSink() const { return out_; }
    const orlixutil::io::SinkPtr& getErrSink() const { return err_; }

  protected:
    CmdRequest(std::shared_ptr<const FEvalIIP> iip, orlixutil::io::SinkPtr out,
               orlixutil::io::SinkPtr err, const std::string& /*origin*/)
        : iip_(std::move(iip)), out_(std::move(out)), err_(std::move(err)) {}

  private:
    std::shared_ptr<const FEvalIIP> iip_;
    orlixutil::io::SinkPtr out_;
    orlixutil::io::SinkPtr err_;
};

// In: void (no inputs) or VariadicFEvalType<std::tuple<Args...>>. Out: void (no result) is the
// only result type the host offers.
template <class In, class Out>
class FEvalCmdRequest;

template <>
class FEvalCmdRequest<void, void> : public CmdRequest {
  public:
    FEvalCmdRequest(std::string functionName, std::size_t outputCount, orlixutil::io::SinkPtr out,
                    orlixutil::io::SinkPtr err, std::string origin)
        : CmdRequest(std::make_shared<const FEvalIIP>(
                         std::move(functionName), std::vector<matrix::CharArray>{}, outputCount),
                     std::move(out), std::move(err), std::move(origin)) {}
};

// Text inputs become character arrays made from their bytes (matrix::create).
template <class... Args>
class FEvalCmdRequest<orlixutil::cmddistributor::detail::VariadicFEvalType<std::tuple<Args...>>,
                      void> : public CmdRequest {
  public:
    FEvalCmdRequest(std::string functionName, const std::tuple<Args...>& inputs,
                    std::size_t outputCount, orlixutil::io::SinkPtr out, orlixutil::io::SinkPtr err,
                    std::string origin)
        : CmdRequest(std::make_shared<const FEvalIIP>(std::move(functionName), serialise(inputs),
                                                      outputCount),
                     std::move(out), std::move(err), std::move(origin)) {}

  private:
    static std::vector<matrix::CharArray> serialise(const std::tuple<Args...>& inputs) {
        return std::apply(
            [](const auto&... input) {
                return std::vector<matrix::CharArray>{matrix::create(input)...};
            },
            inputs);
    }
};

}  // namespace cmddistributor
