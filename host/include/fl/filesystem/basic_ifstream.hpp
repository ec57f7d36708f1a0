#pragma once

#include <cstddef>
#include <istream>
#include <sstream>
#include <string>

#include "fl/filesystem/basic_path.hpp"

// An input stream over one regular file, opened by host path.
//
// Callers read configuration and project files through it on any thread, often on the
// worker pool, with paths that a front end may choose. So opening never blocks and never
// hands out anything but a bounded regular file: the file is opened without blocking, checked
// with fstat, and read whole (at most `maxFileSize` bytes) before the constructor returns. A
// FIFO, a device, a terminal, a folder, a file larger than the cap, or one that cannot be read
// leaves the stream failed with is_open() false, as a missing file does; nothing waits for a
// writer. The open mode is accepted for the standard stream's sake; POSIX reads are binary.
//
// One stream per thread, like any standard stream.
namespace fl::filesystem {

class basic_ifstream : public std::istream {
  public:
    // Larger files are refused rather than read: no caller needs more, and a page must not be
    // able to make the host hold an arbitrary amount.
    static constexpr std::size_t maxFileSize = std::size_t{16} << 20;

    basic_ifstream();
    explicit basic_ifstream(const basic_path& path, std::ios::openmode mode = std::ios::in);
    // `nativeAccessForm` as made by detail::make_native_access_form_with_cleanup().
    explicit basic_ifstream(const std::string& nativeAccessForm,
                            std::ios::openmode mode = std::ios::in);

    void open(const basic_path& path, std::ios::openmode mode = std::ios::in);
    void open(const std::string& nativeAccessForm, std::ios::openmode mode = std::ios::in);
    bool is_open() const { return open_; }
    void close();

  private:
    std::stringbuf buffer_;
    bool open_ = false;
};

}  // namespace fl::filesystem
