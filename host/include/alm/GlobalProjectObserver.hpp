#pragma once

#include <boost/signals2/signal.hpp>
#include <functional>
#include <memory>

#include "alm/CallDeclarations.hpp"
#include "alm/IServiceConnector.hpp"
#include "fl/filesystem/basic_path.hpp"

// The process-wide project observer ("ProjectObserver"): tells listeners about projects opening
// and closing.
//
// onProjectClosed() handlers run when a project has closed, on the closing thread, with the
// project's path in native form; by then the project's lookups already return null. The
// observer also emits the generic events "projectOpened" {"projectPath", "name"} and
// "projectClosed" {"projectPath"} (project path: empty, the observer belongs to no project).
//
// onLayoutFileChosen() handlers run when a project gets a layout file of its own (its first
// saved layout) and when a project that has one opens, on that thread, with the project's
// path and the file's, so that whoever serves the project's layouts can use that file.
//
// Service calls (any thread): "getOpenProjects", "isProjectOpen"; unknown names answer null.
//
// Thread safety: every member may be called from any thread. A handler that throws stops that
// notification and the error is logged; the project stays closed.
namespace alm {

class GlobalProjectObserver : public IServiceConnector {
  public:
    using ProjectClosedHandler = std::function<void(const fl::filesystem::basic_path&)>;
    using LayoutFileHandler = std::function<void(const fl::filesystem::basic_path& project,
                                                 const fl::filesystem::basic_path& file)>;

    static std::shared_ptr<GlobalProjectObserver> get();

    ustring getServiceConnectorID() const override { return u"ProjectObserver"; }
    // Its calls, and which of them a view page may make (alm/CallDeclarations.hpp).
    static std::span<const DeclaredCall> declaredCalls();
    JsonType serviceCallImpl(const std::string& name, const JsonType& args,
                             std::shared_ptr<OperationStatus> operationStatus) override;

    boost::signals2::connection onProjectClosed(const ProjectClosedHandler& handler);
    boost::signals2::connection onLayoutFileChosen(const LayoutFileHandler& handler);

    // Called by the project factory.
    void notifyProjectOpened(const fl::filesystem::basic_path& path, const std::string& name);
    void notifyProjectClosed(const fl::filesystem::basic_path& path);
    // Called by the project factory and the configuration service.
    void notifyLayoutFileChosen(const fl::filesystem::basic_path& project,
                                const fl::filesystem::basic_path& file);

    GlobalProjectObserver() = default;

  private:
    boost::signals2::signal<void(const fl::filesystem::basic_path&)> projectClosed_;
    boost::signals2::signal<void(const fl::filesystem::basic_path&,
                                 const fl::filesystem::basic_path&)>
        layoutFileChosen_;
};

}  // namespace alm
