/*
 * Times a method call and a construct-release pair on a small host class, both through the
 * invocation API. Each benchmark starts the host, registers the class info under the package
 * bench.ocos, and then reaches the object by its full name; the constructor and "add" lambdas in
 * the class info do the actual work.
 */
#include <benchmark/benchmark.h>

#include <memory>

#include "ocos/Package.hpp"
#include "ocos/factory/ClassInfo.hpp"
#include "ocos/factory/Marshal.hpp"
#include "ocos/invoke/Invoke.hpp"
#include "orlix/host/Runtime.hpp"

namespace {

namespace f = ocos::factory;

class Probe : public f::full::StdShareable {
  public:
    int getSharingType() const override { return 0; }
    // Package path plus class name; the signatures, the self lookup and the construct calls spell
    // the same string, so a rename must change them all.
    std::string getFullyQualifiedOcosTypeName() const override { return "bench.ocos.Probe"; }
    double value = 0;
};

class COSProbe : public f::StdShareableHandleClassInfo<Probe> {
  public:
    COSProbe() : StdShareableHandleClassInfo("Probe", "") {}

  protected:
    void defineMembers() override {
        using f::impl::Invoker;
        addConstructor(Invoker::createSignature("", "bench.ocos.Probe", nullptr),
                       [](int, const oxArray*[]) { return std::make_shared<Probe>(); });
        addMethod(
            f::OcosMethod("add", f::MethodAttributes(0), ""),
            Invoker::createSignature("", "double scalar", "bench.ocos.Probe", "double scalar"),
            [](int& nlhs, oxArray* plhs[], int, const oxArray* prhs[]) {
                auto* self = f::impl::selfFromInput<Probe>(
                    prhs[0], ocos::internal::makeInterned("bench.ocos.Probe"));
                const double x = f::extractDouble(prhs[1]);
                // Has to come before the first dereference of self below.
                f::impl::validateSelfPointer(self);
                // The sum stays in the object between calls: with an argument of 1, the third call
                // returns 3.
                self->value += x;
                plhs[0] = oxCreateDoubleScalar(self->value);
                // One output is set even if the caller asked for none, so a count of 0 becomes 1
                // while a larger one is kept.
                nlhs = std::max(nlhs, 1);
            });
    }
};

// One method call through the invocation API: lookup, type checks, self validation, result.
void BM_OcosCallMethod(benchmark::State& state) {
    orlix::host::start();
    ocos::omGetSubPackage(ocos::omGetGlobalPackage("bench"), "ocos")
        ->addClass(std::make_unique<COSProbe>(), 2);
    auto object = ocos::invoke::construct("bench.ocos.Probe");
    ocos::ArrayPtr one(oxCreateDoubleScalar(1));
    for (auto _ : state) {
        auto result = ocos::invoke::callMethod("add", {object.at(0).get(), one.get()});
        benchmark::DoNotOptimize(result);
    }
    ocos::invoke::release(object.at(0).get());
    orlix::host::stop();
}
BENCHMARK(BM_OcosCallMethod);

// Construction and release of a host object held by the host (sharing type 0).
void BM_OcosConstructRelease(benchmark::State& state) {
    orlix::host::start();
    ocos::omGetSubPackage(ocos::omGetGlobalPackage("bench"), "ocos")
        ->addClass(std::make_unique<COSProbe>(), 2);
    for (auto _ : state) {
        auto object = ocos::invoke::construct("bench.ocos.Probe");
        // Releasing inside the loop makes the figure cover both halves and keeps objects from
        // piling up over the iterations.
        ocos::invoke::release(object.at(0).get());
    }
    orlix::host::stop();
}
BENCHMARK(BM_OcosConstructRelease);

}  // namespace
