#pragma once

// The content codings the static files are offered in: gzip (zlib) and brotli. Each file is
// compressed once, when first asked for, and kept (`FileCache`); the settings keep that
// within some milliseconds for the page's largest file.
//
// Threads: any; no state.

#include <optional>
#include <string>
#include <string_view>

namespace orlix::bridge {

// The gzip member of `data`; nullopt when zlib fails.
std::optional<std::string> gzipCompressed(std::string_view data);

// `data` brotli-compressed; nullopt when the encoder fails.
std::optional<std::string> brotliCompressed(std::string_view data);

}  // namespace orlix::bridge
