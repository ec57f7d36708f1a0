/*
 * Routes each request to the first live provider registered for its message type. addProvider()
 * reserves an inactive entry, activate() fills it in, and destroying the registration erases it.
 * Lookups and changes share one mutex, which is released before a provider is called. A single
 * registry serves the process, handed out through a future that completes once the bus runs.
 */
#include "connector/request_response/RequestResponseRegistry.hpp"

#include <algorithm>
#include <list>
#include <mutex>

#include "BusLifecycle.hpp"

namespace connector::request_response {

namespace {

using foundation::spf::Future;
using foundation::spf::Message;

class Registry final : public RequestResponseRegistry,
                       public std::enable_shared_from_this<Registry> {
  public:
    struct Entry {
        bool active = false;
        // Weak, so a registration alone does not keep its provider alive.
        std::weak_ptr<ServiceProviderBase> provider;
        std::vector<std::type_index> types;
    };
    using Entries = std::list<Entry>;

    class Registration final : public ProviderRegistration {
      public:
        Registration(std::shared_ptr<Registry> registry, Entries::iterator entry)
            : registry_(std::move(registry)), entry_(entry) {}
        ~Registration() override {
            // registry_ is still held here, so the mutex and the list outlive the erase even if
            // this is the last reference.
            std::lock_guard lock(registry_->mutex_);
            registry_->entries_.erase(entry_);
        }
        void activate(std::weak_ptr<ServiceProviderBase> provider,
                      std::vector<std::type_index> types) override {
            std::lock_guard lock(registry_->mutex_);
            entry_->provider = std::move(provider);
            entry_->types = std::move(types);
            entry_->active = true;
        }

      private:
        std::shared_ptr<Registry> registry_;
        Entries::iterator entry_;
    };

    Future<Message> request(Message message) override {
        if (!message.hasValue()) {
            return foundation::spf::makeErrorFuture<Message>(
                std::invalid_argument("RequestResponseRegistry: the request holds no message."));
        }
        // find() has released the mutex by the time it returns, so a handler may itself use the
        // registry without deadlocking.
        auto provider = find(message.type());
        if (!provider) {
            return foundation::spf::makeErrorFuture<Message>(std::runtime_error(
                "RequestResponseRegistry: no service provider for message type " +
                message.typeName() + "."));
        }
        // `provider` keeps the provider alive for the call; if its owners let go meanwhile,
        // it dies on this thread once the call has returned.
        try {
            return provider->handleRequest(std::move(message));
        } catch (...) {
            return foundation::spf::makeErrorFuture<Message>(std::current_exception());
        }
    }

    bool hasProvider(std::type_index type) const override { return find(type) != nullptr; }

    std::unique_ptr<ProviderRegistration> addProvider() override {
        std::lock_guard lock(mutex_);
        // Precedence follows the order of addProvider(), not of activation: if A is added before B
        // for the same type, B serves requests until A is activated, then A does.
        auto entry = entries_.insert(entries_.end(), Entry{});
        return std::make_unique<Registration>(shared_from_this(), entry);
    }

  private:
    std::shared_ptr<ServiceProviderBase> find(std::type_index type) const {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry.active &&
                std::find(entry.types.begin(), entry.types.end(), type) != entry.types.end()) {
                // An expired provider does not end the search; a later entry for the same type can
                // still answer.
                if (auto provider = entry.provider.lock()) {
                    return provider;
                }
            }
        }
        return nullptr;
    }

    mutable std::mutex mutex_;
    Entries entries_;
};

std::shared_ptr<Registry> theRegistry() {
    static const auto registry = std::make_shared<Registry>();
    return registry;
}

}  // namespace

Future<std::shared_ptr<RequestResponseRegistry>> getRequestResponseRegistry() {
    using Result = std::shared_ptr<RequestResponseRegistry>;
    // Shared because std::function needs a callable that can be copied.
    auto promise = std::make_shared<foundation::spf::Promise<Result>>();
    auto future = promise->getFuture();
    connector::detail::whenBusRunning([promise] { promise->setValue(theRegistry()); });
    return future;
}

}  // namespace connector::request_response
