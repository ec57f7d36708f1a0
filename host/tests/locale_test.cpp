/*
 * Checks how locale names are parsed, brought to one spelling and refused, and how the global
 * locale is chosen. An explicit setting comes first, then LC_ALL, then LANG, then en_US.UTF-8. The
 * setting and the environment belong to the whole process, so the last test clears the one and
 * restores the other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "fl/i18n/KwLocale.hpp"

using fl::i18n::KwLocale;

TEST(KwLocaleTest, NamesBySelector) {
    struct Row {
        const char* input;
        const char* full;       // selector 5
        const char* directory;  // selector 0
        const char* language;
        const char* territory;
        const char* codeset;
        const char* modifier;
    };
    // Selector 5 gives the name with all its parts, selector 0 only language and territory:
    // ca_ES.ISO-8859-15@euro becomes ca_ES. Spelling is evened out on the way, so de-de becomes
    // de_DE and utf8 becomes UTF-8. Parts that are not given come back empty.
    const Row rows[] = {
        {"de_DE.UTF-8", "de_DE.UTF-8", "de_DE", "de", "DE", "UTF-8", ""},
        {"de-de", "de_DE", "de_DE", "de", "DE", "", ""},
        {"ja_JP.utf8", "ja_JP.UTF-8", "ja_JP", "ja", "JP", "UTF-8", ""},
        {"fr", "fr", "fr", "fr", "", "", ""},
        {"ca_ES.ISO-8859-15@euro", "ca_ES.ISO-8859-15@euro", "ca_ES", "ca", "ES", "ISO-8859-15",
         "euro"},
        {"es_419", "es_419", "es_419", "es", "419", "", ""},
        {"C.UTF-8", "C.UTF-8", "C", "C", "", "UTF-8", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        const KwLocale locale = KwLocale::createLocale(row.input);
        EXPECT_EQ(locale.name(5), row.full);
        EXPECT_EQ(locale.name(0), row.directory);
        EXPECT_EQ(locale.name(KwLocale::Language), row.language);
        EXPECT_EQ(locale.name(KwLocale::Territory), row.territory);
        EXPECT_EQ(locale.name(KwLocale::Codeset), row.codeset);
        EXPECT_EQ(locale.name(KwLocale::Modifier), row.modifier);
        // The full name must parse back to an equal locale, so it can be stored and read again
        // without loss.
        EXPECT_EQ(KwLocale::createLocale(locale.name(5)), locale);
    }
    EXPECT_THROW(KwLocale::createLocale("de_DE").name(6), std::out_of_range);
}

TEST(KwLocaleTest, RefusesTextsThatAreNotLocaleNames) {
    // Locale names end up as folder names, so nothing that could name another folder passes.
    for (const char* bad : {"../etc", "de_DE/..", "de DE", "d", "de_D", "de_DE.", "de_DE@",
                            "de_DE.UTF-8/x", "toolongname_DE", "\xc3\xa9s_ES", ".", "de__DE"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(KwLocale::createLocale(bad), std::invalid_argument);
    }
}

TEST(KwLocaleTest, GlobalFromSettingThenEnvironmentThenDefault) {
    // Keeps apart a variable that was unset and one that was empty, and restores that state when
    // it goes out of scope, even if an exception ends the test.
    struct SavedEnv {
        const char* name;
        std::optional<std::string> value;
        explicit SavedEnv(const char* n) : name(n) {
            if (const char* v = std::getenv(n)) {
                value = v;
            }
        }
        ~SavedEnv() {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    } lcAll("LC_ALL"), lang("LANG");

    // Clears any explicit choice, which would otherwise hide the environment variables tested
    // below.
    KwLocale::setGlobal("");
    ::setenv("LC_ALL", "it_IT.UTF-8", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(KwLocale::global().name(5), "it_IT.UTF-8");

    ::setenv("LC_ALL", "", 1);
    // An empty LC_ALL counts as not set, so LANG decides.
    EXPECT_EQ(KwLocale::global().name(5), "de_DE.UTF-8");

    ::setenv("LANG", "C.UTF-8", 1);  // the C locale chooses no language
    EXPECT_EQ(KwLocale::global().name(5), "en_US.UTF-8");
    ::unsetenv("LANG");
    ::unsetenv("LC_ALL");
    EXPECT_EQ(KwLocale::global().name(5), "en_US.UTF-8");
    // An empty name is not refused like the bad names above; here it gives the default.
    EXPECT_EQ(KwLocale::createLocale("").name(0), "en_US");

    KwLocale::setGlobal("pt-br.utf8");
    EXPECT_EQ(KwLocale::global().name(5), "pt_BR.UTF-8");
    EXPECT_THROW(KwLocale::setGlobal("../x"), std::invalid_argument);
    // A refused name leaves the earlier setting in place.
    EXPECT_EQ(KwLocale::global().name(5), "pt_BR.UTF-8");
    KwLocale::setGlobal("");
}
