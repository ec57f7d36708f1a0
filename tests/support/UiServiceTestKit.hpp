#pragma once

// Helpers for the UiService tests: the object as the host makes it, a variant whose service
// classes a test can change, a scriptable backend service, a log capture and a project folder.
//
// Header-only: it needs the module's headers, which the host's tests (sharing
// orlix_test_support) do not see.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "GlobalServiceAccessor.hpp"
#include "ProjectServiceAccessor.hpp"
#include "UiService.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "alm/IServiceConnector.hpp"
#include "alm/utils/LogOutputs.hpp"
#include "alm/utils/LoggerConfig.hpp"
#include "fl/i18n/Unicode.hpp"

namespace orlix::testing {

// A UiService made as the host's class factory makes it: owned by a shared pointer, then
// init(). Call on the main thread with the host running.
inline std::shared_ptr<dashboard::UiService> makeUiService(const std::string& session) {
    auto service = std::make_shared<dashboard::UiService>(session);
    service->init();
    return service;
}

// A UiService whose accessor table the test changes before init(): fake service classes,
// or fakes in place of real ones.
class AdjustableUiService : public dashboard::UiService {
  public:
    AdjustableUiService(const std::string& session,
                        const std::function<void(AccessorTable&)>& adjust)
        : UiService(session, adjust) {}
};

inline std::shared_ptr<dashboard::UiService> makeUiServiceWith(
    const std::string& session,
    const std::function<void(dashboard::UiService::AccessorTable&)>& adjust) {
    auto service = std::make_shared<AdjustableUiService>(session, adjust);
    service->init();
    return service;
}

// A backend service whose calls a test scripts, and whose listener hook can be told to fail
// (which makes onAny() throw before it connects anything). Events carry `projectPath`.
class FakeService : public alm::IServiceConnector {
  public:
    using Handler =
        std::function<alm::JsonType(const std::string& name, const alm::JsonType& args)>;

    explicit FakeService(ustring projectPath = u"") : IServiceConnector(std::move(projectPath)) {}

    void setHandler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void setFailOnListen(bool fail) { failOnListen_.store(fail); }

    ustring getServiceConnectorID() const override { return u"FakeService"; }
    alm::JsonType serviceCallImpl(const std::string& name, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus> /*operation*/) override {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        return handler ? handler(name, args) : alm::JsonType();
    }
    void addGenericEventListenerImpl() override {
        if (failOnListen_.load()) {
            throw std::runtime_error("FakeService refuses listeners");
        }
    }

  private:
    std::mutex mutex_;
    Handler handler_;
    std::atomic<bool> failOnListen_{false};
};

// Every log record of every domain, captured in memory from construction to destruction.
class LogCapture {
  public:
    LogCapture() : output_(std::make_shared<alm::utils::MemoryOutput>()) {
        alm::utils::LoggerConfig::shutdown();
        alm::utils::LoggerConfig::initialize().addOutput(output_);
    }
    ~LogCapture() { alm::utils::LoggerConfig::shutdown(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<alm::utils::LogRecord> records() const { return output_->records(); }
    std::vector<alm::utils::LogRecord> records(const std::string& domain) const {
        std::vector<alm::utils::LogRecord> selected;
        for (auto& record : output_->records()) {
            if (record.domain == domain) {
                selected.push_back(std::move(record));
            }
        }
        return selected;
    }
    void clear() { output_->clear(); }

  private:
    std::shared_ptr<alm::utils::MemoryOutput> output_;
};

// A fresh project folder, opened with the project factory; closed and removed at the end.
class TempProject {
  public:
    explicit TempProject(const std::string& projectJson = "") {
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() /
                  ("ui-service-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(folder_);
        if (!projectJson.empty()) {
            std::ofstream(folder_ / "project.json") << projectJson;
        }
        path_ =
            fl::i18n::ustring_to_utf8(alm::GlobalProjectFactory::get()
                                          ->openProject(fl::i18n::utf8_to_ustring(folder_.string()))
                                          .native());
    }
    ~TempProject() {
        alm::GlobalProjectFactory::get()->closeProject(fl::i18n::utf8_to_ustring(path_));
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TempProject(const TempProject&) = delete;
    TempProject& operator=(const TempProject&) = delete;

    // The project's path in native form, as the host hands it out.
    const std::string& path() const { return path_; }
    ustring hostPath() const { return fl::i18n::utf8_to_ustring(path_); }

    void close() { alm::GlobalProjectFactory::get()->closeProject(hostPath()); }
    void reopen() { alm::GlobalProjectFactory::get()->openProject(hostPath()); }

  private:
    std::filesystem::path folder_;
    std::string path_;
};

}  // namespace orlix::testing
