#pragma once

#include <streambuf>

// A stream buffer that discards everything written to it: for callers that do not want a host
// function's error (or regular) output. Stateless, so one instance may be shared by any number
// of sinks and threads.
namespace services::io {

class OrlixNoOutputStreamBuffer : public std::streambuf {
  protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char_type*, std::streamsize count) override { return count; }
};

}  // namespace services::io
