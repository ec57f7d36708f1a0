#pragma once

#include <memory>

#include "alm/IServiceConnector.hpp"
#include "alm/ProjectServicePlatform.hpp"

// Common base of the stand-in project-scoped services: the project's data and its path as the
// services' project path (passed to every generic event handler).
//
// Lookups: each service's static get(platform, create) gives the open project's instance, or
// null when the platform is null or its project has closed. `create` says whether the lookup
// may create the service when the platform has none yet; the stand-in platform creates every
// service when the project opens, so both values give the same service.
//
// Thread safety: calls run on any thread (the framework's default); the project's data has its
// own lock, and events are emitted outside it.
namespace alm {

class ProjectScopedService : public IServiceConnector {
  public:
    ProjectScopedService(const ProjectServicePlatform& platform);

  protected:
    // Records the event in the project's journal, with the members of `more` beside the
    // payload's, then emits it: what a page shows is kept for the pages that come later.
    void emitJournaled(const std::string& name, JsonType payload,
                       const JsonType& more = JsonType::object());

    const std::shared_ptr<detail::ProjectData> data_;
};

}  // namespace alm
