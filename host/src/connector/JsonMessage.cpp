/*
 * Pairs a message's bytes with a text form that is made on first use. Messages built through
 * sharing() can hold one SharedText between them, so whichever calls text() first pays for the
 * conversion and the others reuse it.
 */
#include "connector/message_service/MessageService.hpp"

namespace connector::message_service {

namespace detail {

const std::string& SharedText::of(const common::DataBuffer& bytes) const {
    // Concurrent first callers wait here until text_ is filled. Later calls ignore `bytes`, so one
    // SharedText must stay paired with one buffer.
    std::call_once(
        made_, [&] { text_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size()); });
    return text_;
}

}  // namespace detail

JsonMessage::JsonMessage(std::string channel, std::string sender,
                         std::shared_ptr<const common::DataBuffer> data)
    : channel_(std::move(channel)), sender_(std::move(sender)), data_(std::move(data)) {
    if (data_) {
        text_ = std::make_shared<const detail::SharedText>();
    }
}

JsonMessage::JsonMessage(std::string channel, std::string sender,
                         std::shared_ptr<const common::DataBuffer> data,
                         std::shared_ptr<const detail::SharedText> text)
    : channel_(std::move(channel))
    , sender_(std::move(sender))
    , data_(std::move(data))
    , text_(std::move(text)) {
    // Keeps text_ set exactly when data_ is, since text() checks only text_ before it dereferences
    // data_.
    if (data_ && !text_) {
        text_ = std::make_shared<const detail::SharedText>();
    } else if (!data_) {
        text_.reset();
    }
}

JsonMessage JsonMessage::sharing(std::string channel, std::string sender,
                                 std::shared_ptr<const common::DataBuffer> data,
                                 std::shared_ptr<const detail::SharedText> text) {
    return JsonMessage(std::move(channel), std::move(sender), std::move(data), std::move(text));
}

const std::string& JsonMessage::text() const {
    // Static, so the returned reference outlives the call.
    static const std::string empty;
    return text_ ? text_->of(*data_) : empty;
}

}  // namespace connector::message_service
