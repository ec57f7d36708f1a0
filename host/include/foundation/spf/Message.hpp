#pragma once

// A typed holder of one value, or of none: what travels through the request/response
// registry and what a deferred reply's promise is completed with.
//
// Taking the value out as the wrong type raises std::invalid_argument "Message: bad cast!";
// taking it out of an empty message raises std::runtime_error "Message: no value being held.".
// The held type is reported as a std::type_index and as a readable (demangled) name, so a
// receiver can route or refuse a message by its type.
//
// Threads: a Message is a plain move-only value; one object is used by one thread at a time.

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace foundation::spf {

// The readable name of a type, e.g. "dashboard::FrontEndMessage".
std::string demangledTypeName(const std::type_info& type);

class Message {
  public:
    Message() noexcept = default;

    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Message>>>
    explicit Message(T&& value)
        : holder_(std::make_unique<Holder<std::decay_t<T>>>(std::forward<T>(value))) {}

    Message(Message&&) noexcept = default;
    Message& operator=(Message&&) noexcept = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() = default;

    bool hasValue() const noexcept { return holder_ != nullptr; }
    explicit operator bool() const noexcept { return hasValue(); }

    // The held type; typeid(void) when empty.
    std::type_index type() const noexcept {
        return holder_ ? holder_->type() : std::type_index(typeid(void));
    }
    // The held type's readable name; "void" when empty.
    std::string typeName() const;

    template <class T>
    bool holds() const noexcept {
        return holder_ && holder_->type() == std::type_index(typeid(T));
    }

    // Access to the held value; throws the two errors above.
    template <class T>
    T& get() {
        return checked<T>().value;
    }
    template <class T>
    const T& get() const {
        return const_cast<Message*>(this)->checked<T>().value;
    }

    // Moves the held value out, leaving the message empty; throws the two errors above (and
    // then keeps the value).
    template <class T>
    T take() {
        T value = std::move(checked<T>().value);
        holder_.reset();
        return value;
    }

    void reset() noexcept { holder_.reset(); }

  private:
    struct HolderBase {
        virtual ~HolderBase() = default;
        virtual std::type_index type() const noexcept = 0;
        virtual const std::type_info& info() const noexcept = 0;
    };
    template <class T>
    struct Holder final : HolderBase {
        template <class U>
        explicit Holder(U&& v) : value(std::forward<U>(v)) {}
        std::type_index type() const noexcept override { return typeid(T); }
        const std::type_info& info() const noexcept override { return typeid(T); }
        T value;
    };

    [[noreturn]] static void throwEmpty();
    [[noreturn]] static void throwBadCast();

    template <class T>
    Holder<T>& checked() {
        if (!holder_) {
            throwEmpty();
        }
        if (holder_->type() != std::type_index(typeid(T))) {
            throwBadCast();
        }
        return static_cast<Holder<T>&>(*holder_);
    }

    std::unique_ptr<HolderBase> holder_;
};

}  // namespace foundation::spf
