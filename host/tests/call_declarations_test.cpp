// The services' declared calls: each names a call its service answers (a misspelt one would
// leave the real call out of a view's reach, or declare a call that is not there), and an
// undeclared call is never a view's.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "alm/ArtifactService.hpp"
#include "alm/CallDeclarations.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "alm/GlobalProjectObserver.hpp"
#include "alm/ProjectService.hpp"
#include "alm/ProjectServicePlatform.hpp"
#include "dashboard/ReportService.hpp"
#include "fl/i18n/Unicode.hpp"
#include "metric/ConfigurationService.hpp"
#include "metric/ExecutionService.hpp"
#include "metric/data/ResultService.hpp"
#include "support/HostTest.hpp"

namespace {

using alm::IServiceConnector;
using alm::JsonType;

class CallDeclarationsTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orlix-calls-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        project_ = alm::GlobalProjectFactory::get()->openProject(
            fl::filesystem::basic_path(fl::i18n::utf8_to_ustring(root_)));
    }
    void TearDown() override {
        alm::GlobalProjectFactory::get()->closeAllProjects();
        std::filesystem::remove_all(root_);
        HostTest::TearDown();
    }

    std::shared_ptr<IServiceConnector> service(std::string_view name) const {
        const auto platform = alm::ProjectServicePlatform::get(project_);
        if (name == "ProjectFactory")
            return alm::GlobalProjectFactory::get();
        if (name == "ProjectObserver")
            return alm::GlobalProjectObserver::get();
        if (name == "ProjectService")
            return alm::ProjectService::get(platform, false);
        if (name == "ArtifactService")
            return alm::ArtifactService::get(platform, false);
        if (name == "ResultService")
            return metric::data::ResultService::get(platform, false);
        if (name == "ExecutionService")
            return metric::ExecutionService::get(platform, false);
        if (name == "ConfigurationService")
            return metric::ConfigurationService::get(project_);
        if (name == "ReportService")
            return dashboard::ReportService::get(project_);
        return nullptr;
    }

    std::string root_;
    fl::filesystem::basic_path project_;
};

TEST_F(CallDeclarationsTest, EveryDeclaredCallIsOneItsServiceAnswers) {
    ASSERT_EQ(alm::declaredServices().size(), 8u);
    for (const auto& declared : alm::declaredServices()) {
        const auto connector = service(declared.name);
        ASSERT_TRUE(connector) << declared.name;
        EXPECT_EQ(fl::i18n::ustring_to_utf8(connector->getServiceConnectorID()), declared.name);
        for (const auto& call : declared.calls) {
            SCOPED_TRACE(std::string(declared.name) + "." + std::string(call.name));
            // An unknown call answers null; a known one answers its "result", or refuses the
            // missing arguments.
            try {
                EXPECT_FALSE(
                    connector->serviceCall(std::string(call.name), JsonType::object()).is_null());
            } catch (const std::exception&) {
            }
        }
        EXPECT_TRUE(connector->serviceCall("noSuchCall", JsonType::object()).is_null());
    }
    EXPECT_TRUE(alm::isViewCall("ArtifactService", "getArtifacts"));
    EXPECT_FALSE(alm::isViewCall("ArtifactService", "addArtifact"));
    EXPECT_FALSE(alm::isViewCall("ArtifactService", "noSuchCall"));
    EXPECT_FALSE(alm::isViewCall("UiService", "getArtifacts"));
}

}  // namespace
