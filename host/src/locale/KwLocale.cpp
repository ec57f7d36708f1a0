/*
 * Turns locale names such as "de_AT.UTF-8@euro" into normalized parts and back, and keeps one
 * process-wide default. Text goes through parse(), whose result is copied into a KwLocale, and
 * name() joins the parts again. global() tries the stored setting first, then LC_ALL, then LANG,
 * then a built-in name. setGlobal() and global() share globalSetting under globalMutex; an empty
 * setting leaves the choice to the environment.
 */
#include "fl/i18n/KwLocale.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace fl::i18n {

namespace {

// Plain ASCII ranges keep the answer independent of the C locale and defined for negative char
// values.
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// True for empty text, so callers have to check the length themselves.
bool allOf(const std::string& text, bool (*accept)(char)) {
    for (char c : text) {
        if (!accept(c)) {
            return false;
        }
    }
    return true;
}

bool isWordChar(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '_';
}

// A codeset or modifier: one to 32 word characters.
bool isWordField(const std::string& text) {
    return !text.empty() && text.size() <= 32 && allOf(text, isWordChar);
}

struct Parts {
    std::string language, territory, codeset, modifier;
};

// Parses language[_TERRITORY][.codeset][@modifier]; nothing when the text is not such a name.
std::optional<Parts> parse(const std::string& name) {
    Parts parts;
    std::string rest = name;
    // The modifier is cut off first and the codeset next, so `rest` shrinks to language and
    // territory. A second '@' ends up in the modifier, where isWordField() rejects it.
    if (const auto at = rest.find('@'); at != std::string::npos) {
        parts.modifier = rest.substr(at + 1);
        rest.resize(at);
        if (!isWordField(parts.modifier)) {
            return std::nullopt;
        }
    }
    if (const auto dot = rest.find('.'); dot != std::string::npos) {
        parts.codeset = rest.substr(dot + 1);
        rest.resize(dot);
        if (!isWordField(parts.codeset)) {
            return std::nullopt;
        }
        // Ignores case, '-' and '_' for this comparison: "utf8" and "Utf_8" both fold to "utf8"
        // and are stored as "UTF-8". Other codesets keep their spelling.
        std::string folded;
        for (char c : parts.codeset) {
            if (c != '-' && c != '_') {
                folded += lower(c);
            }
        }
        if (folded == "utf8") {
            parts.codeset = "UTF-8";
        }
    }
    // Returns before the length check, which would refuse the one-letter "C", and before the
    // lowercasing, which would change both names.
    if (rest == "C" || rest == "POSIX") {
        parts.language = rest;
        return parts;
    }
    // Either separator works: "pt-br" gives "pt" and "BR". Digits admit "es_419", while "en_"
    // fails on its empty territory.
    const auto split = rest.find_first_of("_-");
    parts.language = rest.substr(0, split);
    if (split != std::string::npos) {
        parts.territory = rest.substr(split + 1);
        if (parts.territory.size() < 2 || parts.territory.size() > 3 ||
            !allOf(parts.territory, [](char c) { return isAlpha(c) || isDigit(c); })) {
            return std::nullopt;
        }
    }
    if (parts.language.size() < 2 || parts.language.size() > 8 || !allOf(parts.language, isAlpha)) {
        return std::nullopt;
    }
    for (char& c : parts.language) {
        c = lower(c);
    }
    for (char& c : parts.territory) {
        c = upper(c);
    }
    return parts;
}

std::mutex globalMutex;
std::string globalSetting;

// The environment's choice, if it makes one.
std::optional<Parts> fromEnvironment(const char* variable) {
    // getenv is safe here: the host never changes its environment after start-up.
    const char* value = std::getenv(variable);
    if (value == nullptr) {
        return std::nullopt;
    }
    auto parts = parse(value);
    // "C" and "POSIX" count as no choice, so LC_ALL=C still lets LANG decide. Empty or malformed
    // values are passed over in the same way instead of throwing.
    if (!parts || parts->language == "C" || parts->language == "POSIX") {
        return std::nullopt;
    }
    return parts;
}

}  // namespace

KwLocale KwLocale::global() {
    std::string setting;
    {
        std::lock_guard lock(globalMutex);
        setting = globalSetting;
    }
    // The setting must be non-empty here, because createLocale("") calls back into global().
    if (!setting.empty()) {
        return createLocale(setting);
    }
    auto parts = fromEnvironment("LC_ALL");
    if (!parts) {
        parts = fromEnvironment("LANG");
    }
    if (!parts) {
        parts = parse("en_US.UTF-8");
    }
    KwLocale locale;
    locale.language_ = parts->language;
    locale.territory_ = parts->territory;
    locale.codeset_ = parts->codeset;
    locale.modifier_ = parts->modifier;
    return locale;
}

void KwLocale::setGlobal(const std::string& name) {
    // Runs before the lock is taken, so a bad name throws and leaves the old setting in place.
    // "de-at.utf8" is stored as "de_AT.UTF-8". An empty name skips createLocale(), which would
    // store the current default as a fixed setting.
    const std::string full = name.empty() ? std::string() : createLocale(name).name(FullName);
    std::lock_guard lock(globalMutex);
    globalSetting = full;
}

KwLocale KwLocale::createLocale(const std::string& name) {
    if (name.empty()) {
        return global();
    }
    const auto parts = parse(name);
    if (!parts) {
        const std::string shown = name.size() > 64 ? name.substr(0, 64) + "..." : name;
        throw std::invalid_argument("not a locale name: \"" + shown + "\"");
    }
    KwLocale locale;
    locale.language_ = parts->language;
    locale.territory_ = parts->territory;
    locale.codeset_ = parts->codeset;
    locale.modifier_ = parts->modifier;
    return locale;
}

// FullName builds on Directory and adds each separator only with its part. parse() accepts the
// result again, which global() needs for the stored setting.
std::string KwLocale::name(int selector) const {
    switch (selector) {
        case Directory:
            return territory_.empty() ? language_ : language_ + "_" + territory_;
        case Language:
            return language_;
        case Territory:
            return territory_;
        case Codeset:
            return codeset_;
        case Modifier:
            return modifier_;
        case FullName: {
            std::string full = name(Directory);
            if (!codeset_.empty()) {
                full += "." + codeset_;
            }
            if (!modifier_.empty()) {
                full += "@" + modifier_;
            }
            return full;
        }
        default:
            throw std::out_of_range("unknown locale name selector " + std::to_string(selector));
    }
}

}  // namespace fl::i18n
