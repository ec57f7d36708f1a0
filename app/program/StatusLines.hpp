#pragma once

// What serve says on standard error about itself ("serving the project …", "stopping", its
// warnings): "orlix: TEXT" lines in the text log format; with the JSON one, records of the
// host log (component "orlix"), so that standard error stays one JSON object a line.

#include <iosfwd>
#include <string_view>

#include "CommandLine.hpp"

namespace orlix::program {

class StatusLines {
  public:
    StatusLines(std::ostream& err, LogFormat format) : err_(err), format_(format) {}

    void info(std::string_view text) const;
    void warning(std::string_view text) const;
    void error(std::string_view text) const;

  private:
    enum class Level { Info, Warning, Error };
    void say(Level level, std::string_view text) const;

    std::ostream& err_;
    LogFormat format_;
};

}  // namespace orlix::program
