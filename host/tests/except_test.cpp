/*
 * Checks that a project exception can be caught both as a user exception and as std::exception,
 * and that a message text comes from a catalog entry with its numbered placeholders filled, or
 * from the identifier and arguments when there is no entry.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "alm/ProjectExceptions.hpp"
#include "foundation/core/except/Exception.hpp"

namespace except = foundation::core::except;

TEST(HostException, InvalidServiceArgumentIsAUserExceptionAndAStdException) {
    using Error =
        except::Exception<alm::project_except::InvalidServiceArgument, std::exception, void>;
    try {
        throw Error(alm::project_except::InvalidServiceArgument("projectPath"));
    } catch (const except::IUserException& e) {
        EXPECT_EQ(e.GetID(), "alm:project_except:InvalidServiceArgument");
        EXPECT_STREQ(e.what(), "The service call argument 'projectPath' is missing.");
        EXPECT_EQ(e.GetUnicodeMessageTxt(), u"The service call argument 'projectPath' is missing.");
    }
    EXPECT_THROW(throw Error(alm::project_except::InvalidServiceArgument("x")), std::exception);
}

TEST(HostException, CatalogFillsOnlyKnownPlaceholders) {
    // Two arguments are given, so {0} and {1} are filled; {2} has no argument, {x} is no number
    // and the last brace is not closed, so these stay as written.
    except::MessageCatalog::add("test:catalog", "Two", "{0} and {1}, not {2} nor {x} nor {");
    except::MessageId id("test:catalog", "Two", {"a", "b"});
    EXPECT_EQ(id.text(), "a and b, not {2} nor {x} nor {");
}

TEST(HostException, MessageWithoutCatalogTextShowsItsIdentifierAndArguments) {
    except::MessageId id("test:catalog", "Unknown", {"arg"});
    EXPECT_EQ(id.text(), "test:catalog:Unknown arg");
}
