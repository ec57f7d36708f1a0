#pragma once

// The server side of one dashboard session.
//
// Host code creates a UiService for a session text and calls init(); from then on the
// session's front-end requests reach handleMessage(), which routes each to the backend
// service its service class names (the accessor table) and answers with the service's reply
// ("REST" requests) or at once with a host operation's id (all others, whose outcome follows
// as an "operationResult" event). The UiService forwards the generic events of the
// project-independent services, and of a project's services while the front end subscribes
// to that project, and it is a service connector itself ("UIService") for the front end's
// own calls.
//
// Ownership: always owned through std::shared_ptr (the host binding holds one). Nothing that
// init() connects keeps it alive: the connected handlers hold it weakly and lock it only for
// the duration of one call, so a request being dispatched when the host releases the object
// finishes first, and the object is then destroyed on the dispatching thread.
//
// Threads:
// - construction, init(), the host methods and the own calls except "cancelOperations" run on
//   the host's main thread; actionFutures is touched only there, and projectSubscriptions
//   changes only there. A project closed on another thread marks that path's entry stale at
//   once (under projectSubscriptionsMutex, the one member other threads touch) and passes the
//   removal to the main thread; a subscribe that meets a stale entry replaces it, and the
//   queued removal takes only the entry it marked, so a project reopened and subscribed to
//   before the removal runs stays subscribed.
// - handleMessage() runs on the message service's delivery thread; it reads only the accessor
//   table, which never changes after construction.
// - "cancelOperations", onServiceReply(), onOperationReply() and sendEventToFrontEnd() may run
//   on any thread and touch no UiService member.

#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ActionFuture.hpp"
#include "FrontEndMessages.hpp"
#include "alm/IServiceConnector.hpp"
#include "alm/JsonType.hpp"
#include "alm/OperationStatus.hpp"
#include "alm/utils/Logger.hpp"
#include "fl/filesystem/basic_path.hpp"
#include "fl/ustring.hpp"
#include "ocos/factory/full/Wrappable.hpp"

namespace dashboard {

class UiService : public ocos::factory::full::StdShareable, public alm::IServiceConnector {
  public:
    // Finds the backend service that answers a request of one service class.
    class IProjectAccessor {
      public:
        virtual ~IProjectAccessor() = default;
        // The service for this request, or null when none applies. `payload` is the parsed
        // "servicePayload".
        virtual std::shared_ptr<alm::IServiceConnector> getConnector(
            const FrontEndMessage& message, const alm::JsonType& payload) = 0;
        // Whether the service belongs to a project (found through "projectPath").
        virtual bool isProjectScoped() const = 0;
    };

    using AccessorTable = std::unordered_map<std::string, std::unique_ptr<IProjectAccessor>>;

    // What an analysis of a project artifact is to be run with.
    struct AnalysisOptions {
        std::string ModelReferencesSimulationMode;
        bool AnalyzeLibraries = false;

        alm::JsonType to_json() const;
    };

    // Builds the fields and the accessor table; connects nothing (see init()).
    explicit UiService(const std::string& session);
    ~UiService() override;

    UiService(const UiService&) = delete;
    UiService& operator=(const UiService&) = delete;

    // Connects the object: project-closed notifications, the front-end message service, the
    // project-independent services' events and the session's message handler. Call once, on
    // the main thread, after the object is owned by a std::shared_ptr. Throws what the host
    // calls throw; the destructor then disconnects what was connected.
    void init();

    // The accessor table of the ten service classes the front end can address.
    AccessorTable makeAccessors();

    const std::string& getSession() const noexcept { return session; }

    // Runs the host function "dashboard.UiService.internalOpenDashboard" with the session text
    // and returns once it has run; throws the cmddistributor::RuntimeException it ended with.
    // Main thread: the wait keeps running main-thread work, so the queued function can run.
    void openDashboard();

    // Host class.
    int getSharingType() const override { return 0; }
    std::string getFullyQualifiedOcosTypeName() const override {
        return "dashboard.internal.UiService";
    }

    // Service connector "UIService".
    ustring getServiceConnectorID() const override { return u"UIService"; }
    alm::JsonType serviceCallImpl(const std::string& name, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus> operationStatus) override;
    // "cancelOperations" runs on any thread, every other call on the main thread.
    void scheduleServiceCall(std::shared_ptr<alm::IServiceConnector> self, const std::string& name,
                             const alm::JsonType& args, ServiceCallback callback,
                             std::shared_ptr<alm::OperationStatus> operationStatus) override;

    // Actions and state queries for the front end; each returns its pending future at once.
    // Main thread.
    virtual std::shared_ptr<ActionFuture> executeAction(const ustring& actionId,
                                                        const ustring& resolveEvent,
                                                        const ustring& sessionId, double timeout,
                                                        const ustring& arguments);
    virtual std::shared_ptr<ActionFuture> registerActionFuture(const ustring& resolveEvent,
                                                               const ustring& sessionId,
                                                               double timeout);
    virtual std::shared_ptr<ActionFuture> getState(const ustring& stateString,
                                                   const ustring& sessionId, double timeout);

    // One front-end request of this session. Throws the JSON parse error when
    // "servicePayload" is not JSON; every later failure becomes an error reply.
    MessageHandlerResponse handleMessage(const FrontEndMessage& message);

    // Own calls.
    void subscribeToProjectEvents(const std::string& projectPath);
    void unsubscribeToProjectEvents(const std::string& projectPath);
    void handleProjectClosed(const fl::filesystem::basic_path& path);
    void logFrontEndMessage(const std::string& classOrDomain, const std::string& logLevel,
                            const std::string& message);
    AnalysisOptions getAnalysisOptions(const std::string& projectPath,
                                       const std::string& artifactId,
                                       const std::string& artifactClass);
    // Completes the oldest pending future of (sessionId, eventName) created before
    // `timestamp` (milliseconds since the Unix epoch); purges expired entries of that key on
    // the way. Always answers JSON null.
    alm::JsonType frontEndUiEvent(const ustring& sessionId, const ustring& eventName,
                                  std::uint64_t timestamp, const ustring& value);
    // True when every id named a live operation that this call cancelled. Throws
    // "invalid uuid string" at the first malformed id; ids before it stay cancelled.
    static bool cancelOperations(const std::vector<std::string>& ids);

    // The one way out for events: adds "projectPath" to the payload and publishes the event;
    // dropped when there is no front-end message service.
    static void sendEventToFrontEnd(const ustring& eventName, const ustring& projectPath,
                                    alm::JsonType& payload);

  protected:
    // For tests: the table made by makeAccessors(), then changed by `adjustAccessors` (to add a
    // service class or replace one with a fake).
    UiService(const std::string& session,
              const std::function<void(AccessorTable&)>& adjustAccessors);

  private:
    using ActionFutureKey = std::pair<ustring, ustring>;  // session, resolve event

    // One subscribed project path. `generation` tells a fresh entry from the one a close
    // marked; `stale` is set by that close, on whatever thread it was seen.
    struct ProjectSubscription {
        std::vector<boost::signals2::connection> connections;
        std::uint64_t generation = 0;
        bool stale = false;
    };

    void registerFuture(const ustring& sessionId, const ustring& resolveEvent,
                        const std::shared_ptr<ActionFuture>& future);
    // Any thread: marks the entry of `projectPath` stale; its generation, or none without one.
    std::optional<std::uint64_t> markSubscriptionStale(const std::string& projectPath);
    // Main thread: removes the entry of `projectPath` if it is still that generation.
    void removeSubscription(const std::string& projectPath,
                            std::optional<std::uint64_t> generation);

    alm::utils::Logger logger;
    std::string session;
    std::vector<boost::signals2::connection> globalEventConnections;
    std::unordered_map<std::string, ProjectSubscription> projectSubscriptions;
    mutable std::mutex projectSubscriptionsMutex;
    std::uint64_t lastSubscriptionGeneration = 0;  // main thread
    boost::signals2::connection messageHandlerConnection;
    boost::signals2::connection projectClosedConnection;
    AccessorTable accessors;
    std::multimap<ActionFutureKey, std::weak_ptr<ActionFuture>> actionFutures;
    // Pairs the destructor's unregistration with a registration that init() really made.
    bool registeredWithMessageService = false;
};

// The error object of a caught exception: "id", "msg" and "what" for a host user exception,
// "what" for any other host or standard exception, "Unknown unhandled exception" otherwise.
alm::JsonType makeErrorObject(const std::exception_ptr& error);

// Completes a "REST" request's reply promise with the service's outcome (dropped when the
// promise's future was cancelled or completed meanwhile).
void onServiceReply(std::uint64_t messageId, PromiseWrapper<ReplyPromise> promise,
                    alm::IServiceConnector::ServiceResponse&& response);

// Sends the "operationResult" event of an operation request.
void onOperationReply(std::uint64_t messageId, const boost::uuids::uuid& operationId,
                      alm::IServiceConnector::ServiceResponse&& response);

}  // namespace dashboard
