#pragma once

// The host's request/response registry: routes a typed request (a foundation::spf::Message)
// to the live service provider that lists the request's type, and hands back the provider's
// future reply.
//
// Who calls it: host code and tests send requests with request(); providers derive from
// ServiceProvider<Derived, Msg>, whose base registers them for their lifetime.
//
// Threads: every member may be called from any thread. request() calls the provider's
// handleRequest on the calling thread. A provider is called only while a strong reference to
// it is held for the call, so it is never called while (or after) it is being destroyed: the
// registry keeps providers weakly and a provider whose last owner has let go is skipped.
//
// Lifecycle: the registry is process-wide. getRequestResponseRegistry() returns a future that
// is complete once the host runs (before the first start, it completes when the host starts).

#include <cstdint>
#include <memory>
#include <typeindex>
#include <vector>

#include "foundation/spf/Future.hpp"
#include "foundation/spf/Message.hpp"

namespace connector::request_response {

class ServiceProviderBase {
  public:
    virtual ~ServiceProviderBase() = default;

    // Answers one request; the registry hands over the request message.
    virtual foundation::spf::Future<foundation::spf::Message> handleRequest(
        foundation::spf::Message request) = 0;

    // The message types this provider answers.
    virtual std::vector<std::type_index> supportedMessageTypes() const = 0;
};

// One provider's entry in the registry; destroying it unregisters the provider.
class ProviderRegistration {
  public:
    virtual ~ProviderRegistration() = default;
    // Makes the entry routable: `provider` is the owning pointer's weak form and `types` the
    // provider's supported types, both known only once the provider is fully constructed.
    virtual void activate(std::weak_ptr<ServiceProviderBase> provider,
                          std::vector<std::type_index> types) = 0;
};

class RequestResponseRegistry {
  public:
    virtual ~RequestResponseRegistry() = default;

    // Routes `request` to the first registered live provider that lists its type. The future
    // holds the provider's reply; or an error: std::invalid_argument for an empty request,
    // std::runtime_error when no provider lists the type, or whatever handleRequest threw.
    virtual foundation::spf::Future<foundation::spf::Message> request(
        foundation::spf::Message request) = 0;

    // True when a live provider lists `type`.
    virtual bool hasProvider(std::type_index type) const = 0;

    // Used by ServiceProvider; registers an entry that routes nothing until activated.
    virtual std::unique_ptr<ProviderRegistration> addProvider() = 0;
};

foundation::spf::Future<std::shared_ptr<RequestResponseRegistry>> getRequestResponseRegistry();

// Base of a provider class `Derived` answering messages of type `Msg` (and any further types
// that Derived's supportedMessageTypes() lists).
//
// The provider is registered for its lifetime: the constructor enters it in the registry, and
// the destructor removes it. It becomes routable once it is fully constructed and owned by a
// std::shared_ptr, which create() arranges, so no request reaches a half-constructed provider.
// A provider made some other way stays registered but is never routed to.
template <class Derived, class Msg>
class ServiceProvider : public ServiceProviderBase {
  public:
    using MessageType = Msg;

    // Constructs the provider, owned by a new shared pointer, and makes it routable.
    template <class... Args>
    static std::shared_ptr<Derived> create(Args&&... args) {
        auto provider = std::make_shared<Derived>(std::forward<Args>(args)...);
        auto& base = static_cast<ServiceProvider&>(*provider);
        base.registration_->activate(std::weak_ptr<ServiceProviderBase>(provider),
                                     provider->supportedMessageTypes());
        return provider;
    }

    std::vector<std::type_index> supportedMessageTypes() const override {
        return {std::type_index(typeid(Msg))};
    }

  protected:
    explicit ServiceProvider(const std::shared_ptr<RequestResponseRegistry>& registry)
        : registration_(registry ? registry->addProvider() : nullptr) {
        if (!registration_) {
            throw std::invalid_argument("ServiceProvider: no request/response registry.");
        }
    }
    ~ServiceProvider() override = default;  // registration_ unregisters

  private:
    std::unique_ptr<ProviderRegistration> registration_;
};

}  // namespace connector::request_response
