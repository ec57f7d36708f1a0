#pragma once

#include <string>

// Locales by name, and the host's global locale.
//
// A locale name has the POSIX form language[_TERRITORY][.codeset][@modifier], e.g.
// "de_DE.UTF-8"; "de-DE" (the browser form) is accepted too. Names are normalised: language in
// lower case, territory in upper case, "utf8"/"UTF8"/"utf-8" written "UTF-8". "C" and "POSIX"
// are locales of their own. Anything else is refused, so that a locale name can be used safely
// as a folder name.
//
// The global locale is, in this order: the name set with setGlobal() (the program's option, or a
// test); else the environment's LC_ALL, then LANG (a value that is empty, "C" or "POSIX", with or
// without codeset, counts as no choice); else "en_US.UTF-8". An environment value that is not a
// valid name counts as no choice too.
//
// Values; every member may be called from any thread.
namespace fl::i18n {

class KwLocale {
  public:
    // What name() returns.
    enum Selector : int {
        Directory = 0,  // language_TERRITORY, e.g. "de_DE"; the language alone without territory
        Language = 1,   // "de"
        Territory = 2,  // "DE", or ""
        Codeset = 3,    // "UTF-8", or ""
        Modifier = 4,   // "euro", or ""
        FullName = 5,   // "de_DE.UTF-8", the name that createLocale() accepts back
    };

    static KwLocale global();
    // Sets the global locale by name; an empty name clears the setting (the environment decides
    // again). Throws std::invalid_argument for a name that is not a locale name.
    static void setGlobal(const std::string& name);

    // The locale of that name; an empty name gives global(). Throws std::invalid_argument for a
    // name that is not a locale name.
    static KwLocale createLocale(const std::string& name);

    // One part of the name, by selector (above). An unknown selector throws std::out_of_range.
    std::string name(int selector) const;

    friend bool operator==(const KwLocale&, const KwLocale&) = default;

  private:
    KwLocale() = default;

    std::string language_;
    std::string territory_;
    std::string codeset_;
    std::string modifier_;
};

}  // namespace fl::i18n
