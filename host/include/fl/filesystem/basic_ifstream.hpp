#pragma once

#include <fstream>
#include <string>

#include "fl/filesystem/basic_path.hpp"

// An input file stream opened by host path. Opens in text mode (std::ios::in unless told
// otherwise); a file that cannot be opened leaves the stream failed (is_open() false), as with
// std::ifstream. One stream per thread, like any standard stream.
namespace fl::filesystem {

class basic_ifstream : public std::ifstream {
  public:
    basic_ifstream() = default;
    explicit basic_ifstream(const basic_path& path, std::ios::openmode mode = std::ios::in) {
        open(path, mode);
    }
    // `nativeAccessForm` as made by detail::make_native_access_form_with_cleanup().
    explicit basic_ifstream(const std::string& nativeAccessForm,
                            std::ios::openmode mode = std::ios::in) {
        open(nativeAccessForm, mode);
    }

    void open(const basic_path& path, std::ios::openmode mode = std::ios::in) {
        open(detail::make_native_access_form_with_cleanup(path), mode);
    }
    void open(const std::string& nativeAccessForm, std::ios::openmode mode = std::ios::in) {
        if (nativeAccessForm.find('\0') != std::string::npos) {
            setstate(std::ios::failbit);  // the system would open a shorter name
            return;
        }
        std::ifstream::open(nativeAccessForm, mode | std::ios::in);
    }
};

}  // namespace fl::filesystem
