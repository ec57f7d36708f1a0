// Front-end text reaches log formats and conversions unfiltered: they must accept any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "alm/utils/LogOutputs.hpp"
#include "fl/i18n/Unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view format = input.substr(0, split);
    std::vector<std::string> arguments;
    if (split != std::string_view::npos) {
        arguments.emplace_back(input.substr(split + 1));
    }
    const std::string escaped =
        alm::utils::escapeControlCharacters(alm::utils::fillPlaceholders(format, arguments));
    for (const char c : escaped) {
        if (static_cast<unsigned char>(c) < 0x20) {
            std::abort();  // a control character survived escaping
        }
    }
    const std::string utf8 = fl::i18n::ustring_to_utf8(fl::i18n::utf8_to_ustring(input));
    if (fl::i18n::ustring_to_utf8(fl::i18n::utf8_to_ustring(utf8)) != utf8) {
        std::abort();  // converted text is not stable valid UTF-8
    }
    return 0;
}
