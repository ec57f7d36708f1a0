/*
 * Turns a message id and its arguments into readable text, using a process-wide table of patterns
 * keyed by catalog and key. MessageId::text() goes through MessageCatalog::format(), which looks
 * the pattern up under the table's mutex and fills it in after unlocking. An id without a pattern
 * still yields text, made of the id and its arguments.
 */
#include <map>
#include <mutex>
#include <utility>

#include "foundation/core/except/MessageId.hpp"

namespace foundation::core::except {

namespace {

struct Catalog {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> texts{
        {{"alm:project_except", "InvalidServiceArgument"},
         "The service call argument '{0}' is missing."},
    };
};

Catalog& catalog() {
    static Catalog instance;
    return instance;
}

// Fills "{N}" from the arguments; anything else, an unmatched index included, stays as written.
std::string fill(const std::string& text, const std::vector<std::string>& arguments) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            const auto close = text.find('}', i + 1);
            // Admits one to three characters between the braces: "{0}" gives a distance of 2 and
            // "{123}" gives 4, while "{}" fails. The cap also keeps std::stoul below from
            // overflowing.
            if (close != std::string::npos && close > i + 1 && close - i <= 4) {
                const std::string digits = text.substr(i + 1, close - i - 1);
                if (digits.find_first_not_of("0123456789") == std::string::npos) {
                    const auto index = std::stoul(digits);
                    if (index < arguments.size()) {
                        out += arguments[index];
                        // Jumps to the closing brace, which the loop's increment then passes.
                        // Inserted text is not scanned again, so an argument containing "{1}"
                        // appears literally.
                        i = close;
                        continue;
                    }
                }
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

MessageId::MessageId(std::string catalog, std::string key, std::vector<std::string> arguments)
    : catalog_(std::move(catalog)), key_(std::move(key)), arguments_(std::move(arguments)) {}

std::string MessageId::id() const {
    return catalog_ + ":" + key_;
}

std::string MessageId::text() const {
    return MessageCatalog::format(*this);
}

void MessageCatalog::add(const std::string& catalogName, const std::string& key, std::string text) {
    auto& c = catalog();
    std::lock_guard lock(c.mutex);
    c.texts[{catalogName, key}] = std::move(text);
}

std::string MessageCatalog::format(const MessageId& message) {
    auto& c = catalog();
    std::unique_lock lock(c.mutex);
    const auto found = c.texts.find({message.catalog(), message.key()});
    if (found == c.texts.end()) {
        lock.unlock();
        // Catalog "c", key "k" and arguments "x" and "y" give "c:k x y".
        std::string text = message.id();
        for (const auto& argument : message.arguments()) {
            text += " " + argument;
        }
        return text;
    }
    // Copied, since add() may overwrite the stored text once the lock is released.
    const std::string pattern = found->second;
    lock.unlock();
    return fill(pattern, message.arguments());
}

}  // namespace foundation::core::except
