#pragma once

// A Beast body that writes a text it shares with others: a cached file's bytes go to every
// page that asks for them without a copy per response, and stay alive until the last write
// of them ends, even if the cache has moved on to a newer version of the file.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace orlix::bridge {

struct SharedTextBody {
    using value_type = std::shared_ptr<const std::string>;

    static std::uint64_t size(const value_type& body) { return body ? body->size() : 0; }

    class writer {
      public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
            : body_(body) {}

        void init(boost::beast::error_code& error) { error = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& error) {
            error = {};
            if (!body_) {
                return boost::none;
            }
            return std::make_pair(const_buffers_type(body_->data(), body_->size()), false);
        }

      private:
        const value_type& body_;
    };
};

}  // namespace orlix::bridge
