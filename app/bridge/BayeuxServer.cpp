#include "bridge/BayeuxServer.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "bridge/BridgeLog.hpp"
#include "bridge/DescriptorBudget.hpp"
#include "bridge/ServerContext.hpp"
#include "bridge/bayeux/BusBridge.hpp"
#include "bridge/dashboard/RequestTracker.hpp"
#include "bridge/transport/AccessPolicy.hpp"
#include "bridge/transport/BasePath.hpp"
#include "bridge/transport/ClientAddress.hpp"
#include "bridge/transport/HttpConnection.hpp"
#include "bridge/transport/TlsContext.hpp"
#include "connector/message_service/MessageService.hpp"

namespace orlix::bridge {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bounds start()'s wait for the bus client; past it start() throws instead of hanging.
constexpr auto kBusWait = std::chrono::seconds(5);
// The wait doubles from the first value up to the last: 50, 100, 200, 400, 800, then 1000 ms for
// each further failure.
constexpr std::chrono::milliseconds kFirstAcceptBackoff{50};
constexpr std::chrono::milliseconds kLastAcceptBackoff{1000};
// How long past the stop's last bound stop() waits for the server's thread before it stops the
// thread's loop, dropping what is still queued there.
constexpr std::chrono::seconds kStopSlack{2};

asio::ip::address parseAddress(const std::string& text) {
    boost::system::error_code error;
    // The error-code overload keeps Boost's own exception out, so that a bad address reaches
    // start()'s caller as std::invalid_argument like the other bad options.
    const auto address = asio::ip::make_address(text, error);
    if (error) {
        throw std::invalid_argument("BayeuxServer: '" + text + "' is no IPv4 or IPv6 address.");
    }
    return address;
}

// "ADDRESS:PORT", an IPv6 address in brackets.
std::string authorityOf(const asio::ip::address& address, std::uint16_t port) {
    const auto name = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return name + ":" + std::to_string(port);
}

// Throws boost::system::system_error at the first step that fails and may leave the acceptor open;
// the caller closes it before trying again. Both options must be set between open() and bind() to
// have an effect on the binding.
void listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    // "::" serves IPv4 too, so that the link's 127.0.0.1 reaches it.
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        acceptor.set_option(asio::ip::v6_only(false));
    }
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
}

// Listens at `address` and `port`, or at the next ports while they are busy, `retries` times
// at most. Returns the port bound.
std::uint16_t listenMovingPastBusyPorts(tcp::acceptor& acceptor, const asio::ip::address& address,
                                        std::uint16_t port, std::size_t retries) {
    for (;;) {
        try {
            listen(acceptor, tcp::endpoint(address, port));
            // Asked of the socket, not taken from `port`, because port 0 lets the system choose.
            return acceptor.local_endpoint().port();
        } catch (const boost::system::system_error& error) {
            boost::system::error_code ignored;
            // The failed attempt may have opened the acceptor, and open() refuses one that is
            // already open, so the next round needs it closed.
            acceptor.close(ignored);
            const bool busy = error.code() == asio::error::address_in_use;
            // Only a busy port is worth moving on from. Port 0 has no next port, and 65535 + 1
            // would wrap to 0, which means any free port. With port 8080 and 2 retries the loop
            // tries 8080, 8081 and 8082, then throws naming 8082.
            if (!busy || retries == 0 || port == 0 || port == 65535) {
                // Rethrown as a std::system_error in the system category, so that callers can
                // compare it with std::errc::address_in_use without knowing Boost.
                throw std::system_error(error.code().value(), std::system_category(),
                                        "cannot listen on " + authorityOf(address, port));
            }
            logBridgeWarning("Port " + std::to_string(port) + " is busy; trying " +
                             std::to_string(port + 1));
            --retries;
            ++port;
        }
    }
}

// Lowers the page and pending-connection bounds to what the process's descriptors allow
// (logged when it does), so that past them a connection is answered, not left unaccepted.
void fitBoundsToDescriptors(BayeuxServerOptions& options) {
    const auto limit = softDescriptorLimit();
    // With no limit known, the configured bounds stay as they are.
    if (!limit) {
        return;
    }
    const auto budget = DescriptorBudget::fit(*limit, descriptorsInUse(),
                                              options.maxPendingConnections, options.maxPages);
    if (budget.pages == options.maxPages && budget.pending == options.maxPendingConnections) {
        return;
    }
    logBridgeWarning("The process may open " + std::to_string(*limit) +
                     " descriptors: serving at most " + std::to_string(budget.pages) +
                     " pages (of " + std::to_string(options.maxPages) + ") and " +
                     std::to_string(budget.pending) + " connections not yet pages (of " +
                     std::to_string(options.maxPendingConnections) + ")");
    options.maxPages = budget.pages;
    options.maxPendingConnections = budget.pending;
    // The per-address bound may not exceed the total: with a total lowered to 40, a per-address
    // bound of 64 becomes 40; with a total of 200 it stays 64.
    options.maxPendingPerAddress = std::min(options.maxPendingPerAddress, budget.pending);
}

}  // namespace

struct BayeuxServer::Impl {
    Impl(BayeuxServerOptions serverOptions, std::shared_ptr<GrantCheck> viewGrants)
        : options(std::move(serverOptions)), grants(std::move(viewGrants)) {
        if (options.instanceId.empty()) {
            options.instanceId = boost::uuids::to_string(boost::uuids::random_generator()());
        }
    }

    // Keeps one accept pending at a time: each completion either ends the chain, hands it to the
    // back-off timer or arms the next accept. Capturing `this` bare relies on stop() joining the
    // thread before Impl is destroyed.
    void doAccept() {
        acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            // A completion may already be queued, with success, when the listener closes. The
            // is_open() check ends the chain for that case too, and the socket just accepted
            // closes with the handler.
            if (error == asio::error::operation_aborted || !acceptor.is_open()) {
                return;
            }
            // connection_aborted concerns only the one peer that left before it was accepted, so
            // the next accept is armed at once, without back-off.
            if (error && error != asio::error::connection_aborted) {
                retryAcceptLater(error);
                return;
            }
            if (!error) {
                serve(std::move(socket));
            }
            doAccept();
        });
    }

    void serve(tcp::socket socket) {
        // The first success ends a burst. With 7 failures in all and 4 of them before the burst,
        // the log reports 3 failed attempts.
        if (acceptBackoff.count() > 0) {
            logBridgeInfo("Accepting connections again after " +
                          std::to_string(failedAccepts.load() - failuresBeforeBurst) +
                          " failed attempts");
            acceptBackoff = {};
        }
        // Replies are small and answer requests: sending them at once matters more than
        // filling segments.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto peer = peerAddressOf(socket);
        if (!peer) {
            return;  // gone already; the socket closes here
        }
        // The stream type is fixed here for the connection's whole life; from start() on both
        // kinds take the same path.
        if (tls) {
            start(std::make_shared<HttpConnection<TlsStream>>(TlsStream(std::move(socket), *tls),
                                                              context->io, context),
                  *peer);
        } else {
            start(std::make_shared<HttpConnection<PlainStream>>(PlainStream(std::move(socket)),
                                                                context->io, context),
                  *peer);
        }
    }

    template <class Stream>
    void start(const std::shared_ptr<HttpConnection<Stream>>& connection,
               const asio::ip::address& peer) {
        // Admission comes first, so that the connection is known to the context, under its peer's
        // address, before it does any work.
        context->admitPending(connection, peer);
        connection->run();
    }

    // Out of descriptors (or memory) every retry fails at once: wait, longer each time, and
    // log only the first failure of a burst.
    void retryAcceptLater(boost::system::error_code error) {
        if (acceptBackoff.count() == 0) {
            logBridgeWarning("Accepting a connection failed (" + error.message() +
                             "); retrying with back-off");
            // Taken before the increment below, so that the difference in serve() counts this
            // first failure as well.
            failuresBeforeBurst = failedAccepts.load();
            acceptBackoff = kFirstAcceptBackoff;
        } else {
            acceptBackoff = std::min(acceptBackoff * 2, kLastAcceptBackoff);
        }
        ++failedAccepts;
        acceptRetry.expires_after(acceptBackoff);
        acceptRetry.async_wait([this](boost::system::error_code error) {
            // closeListener() cancels this wait, which arrives as an error; the is_open() check
            // covers an expiry that was already queued when the cancel came.
            if (!error && acceptor.is_open()) {
                doAccept();
            }
        });
    }

    using Clock = std::chrono::steady_clock;

    // The stop, on the server's thread: the pages' sessions end, their sockets drain until
    // `graceEnd`, get their close frame, and what is still open at `closeEnd` is torn down.
    void beginStop(Clock::time_point graceEnd, Clock::time_point closeEnd) {
        closeListener();
        context->refusals->flush();
        context->bridge->close();
        // What a page's session still had queued goes to its socket, its own messages first.
        context->endAllSessions();
        stopTimer.expires_at(graceEnd);
        stopTimer.async_wait([this, closeEnd](boost::system::error_code error) {
            if (error || stopEnded) {
                return;
            }
            // Armed first: the close may end the last connection at once.
            stopTimer.expires_at(closeEnd);
            stopTimer.async_wait([this](boost::system::error_code lateError) {
                if (!lateError && !stopEnded) {
                    tearDownTheRest();
                }
            });
            context->graceOverAll();
        });
        context->goAwayAll([this] { endStop(); });
    }

    void tearDownTheRest() {
        // Read before abortAll(), which brings the number down.
        if (const auto open = context->connectionCount.load(); open > 0) {
            logBridgeWarning("Tore down " + std::to_string(open) +
                             " connections still open at the end of the stop");
        }
        context->abortAll();
        endStop();
    }

    // Running it again changes nothing: the flag is already set, the timer has nothing to cancel
    // and the work guard is already gone.
    void endStop() {
        stopEnded = true;
        stopTimer.cancel();
        // With every socket closed and the timer cancelled, run() returns once the aborted
        // operations have completed.
        work.reset();
    }

    // Joins the server's thread; past `bound` its loop is stopped, so that a thread far behind
    // cannot hold the stop.
    void joinBy(Clock::time_point bound) {
        if (loopEnded.wait_until(bound) != std::future_status::ready) {
            logBridgeError(
                "The server's thread was still busy at the end of the stop: what it had queued is "
                "dropped");
            io->stop();
        }
        thread.join();
    }

    void closeListener() {
        boost::system::error_code ignored;
        // Closing completes the pending accept with operation_aborted, which doAccept() takes as
        // the end of its chain. The retry timer is cancelled too, since during a back-off no
        // accept is pending.
        acceptor.close(ignored);
        acceptRetry.cancel();
    }

    // An exception from a handler leaves run() but does not stop the io_context, so run() can be
    // entered again without a restart and the remaining handlers go on. A normal return means the
    // loop is out of work or was stopped, and ends the thread.
    void runLoop() {
        for (;;) {
            try {
                io->run();
                return;
            } catch (const std::exception& e) {
                logBridgeError(std::string("A server task threw: ") + e.what());
            } catch (...) {
                logBridgeError("A server task threw a non-standard exception");
            }
        }
    }

    BayeuxServerOptions options;
    const std::shared_ptr<GrantCheck> grants;
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
    tcp::acceptor acceptor{*io};
    asio::steady_timer acceptRetry{*io};
    std::chrono::milliseconds acceptBackoff{0};  // 0: not in a burst of failures
    std::atomic<std::size_t> failedAccepts{0};
    std::size_t failuresBeforeBurst = 0;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::steady_timer stopTimer{*io};
    bool stopEnded = false;
    std::future<void> loopEnded;
    std::shared_ptr<ServerContext> context;
    std::shared_ptr<asio::ssl::context> tls;  // null: plain HTTP
    const std::shared_ptr<DashboardSessions> dashboardSessions =
        std::make_shared<DashboardSessions>();
    // Read on the io thread (the health route, the pages), set from any thread.
    const std::shared_ptr<StopMark> stop = std::make_shared<StopMark>();
    std::thread thread;
    std::uint16_t port = 0;
    bool started = false;
    bool stopped = false;
};

BayeuxServer::BayeuxServer(BayeuxServerOptions options, std::shared_ptr<GrantCheck> grants)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(grants))) {}

BayeuxServer::~BayeuxServer() {
    // Does nothing if start() never succeeded or stop() has already run.
    stop();
}

std::uint16_t BayeuxServer::start() {
    auto& impl = *impl_;
    if (impl.started) {
        throw std::logic_error("BayeuxServer: start() may be called once.");
    }
    const auto& options = impl.options;
    if (options.token.empty()) {
        throw std::invalid_argument("BayeuxServer: the token must not be empty.");
    }
    if (options.maxQueuedBytes == 0 || options.maxFrameBytes == 0 ||
        options.maxMessagesPerFrame == 0 || options.maxNesting == 0 || options.maxPages == 0 ||
        options.maxSubscriptionsPerPage == 0 || options.maxRequestsInFlight == 0 ||
        options.maxOperationsInFlight == 0 || options.maxPendingConnections == 0 ||
        options.maxPendingPerAddress == 0 || options.connectTimeout.count() < 0 ||
        options.maxInterval.count() <= 0 || options.requestLifetime.count() <= 0 ||
        options.requestPatience.count() <= 0 || options.stopGrace.count() < 0 ||
        options.stopCloseBound.count() < 0 || options.refusalLogInterval.count() <= 0 ||
        options.maxTokenRefusalsPerConnection == 0 || options.tokenRefusalDelay.count() < 0 ||
        options.tokenRefusalInterval.count() <= 0 || options.maxRefusingAddresses == 0 ||
        options.guessInterval.count() < 0) {
        throw std::invalid_argument("BayeuxServer: limits and intervals must be positive.");
    }
    if (!BasePath::parse(options.basePath)) {
        throw std::invalid_argument("BayeuxServer: the base path '" + options.basePath +
                                    "' is not /SEGMENT/…/ of letters, digits and -._~.");
    }
    if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
        throw std::invalid_argument(
            "BayeuxServer: a TLS certificate needs its key, and a key its certificate.");
    }
    if (!options.tlsCertificate.empty()) {
        impl.tls = makeTlsContext(options.tlsCertificate, options.tlsKey);
    }
    [[maybe_unused]] const auto proxies = parseTrustedProxies(options.trustedProxies);
    fitBoundsToDescriptors(impl.options);
    const auto address = parseAddress(options.address);
    // Refuses malformed allowed hosts and origins before anything is bound.
    [[maybe_unused]] const AccessPolicy checked(address, options.port, options.allowedHosts,
                                                options.allowedOrigins);
    impl.port =
        listenMovingPastBusyPorts(impl.acceptor, address, options.port, options.portRetries);

    auto busFuture = connector::message_service::createMessageService(options.busClientName, {});
    if (!busFuture.waitFor(kBusWait)) {
        throw std::runtime_error("BayeuxServer: the message bus is not running.");
    }
    auto bus = busFuture.get();

    auto metrics = std::make_shared<BridgeMetrics>();
    auto tracker = std::make_shared<RequestTracker>(
        kReplyChannel, kPublishChannel,
        RequestTracker::Limits{options.maxRequestsInFlight, options.requestLifetime,
                               options.requestPatience, options.maxOperationsInFlight},
        metrics, impl.dashboardSessions);
    auto bridge = std::make_shared<BusBridge>(impl.io, std::move(bus), tracker);
    impl.context = std::make_shared<ServerContext>(
        *impl.io, options,
        AccessPolicy(address, impl.port, options.allowedHosts, options.allowedOrigins),
        authorityOf(address, impl.port), bridge, std::move(tracker), std::move(metrics),
        impl.dashboardSessions, impl.stop, impl.grants);

    impl.started = true;
    impl.doAccept();
    impl.work.emplace(impl.io->get_executor());
    std::promise<void> loopEnds;
    impl.loopEnded = loopEnds.get_future();
    impl.thread = std::thread([&impl, loopEnds = std::move(loopEnds)]() mutable {
        impl.runLoop();
        loopEnds.set_value();
    });
    // Not as a link: the page needs the token, which only the program prints.
    logBridgeInfo("Listening on " + authorityOf(address, impl.port) + (impl.tls ? " (TLS)" : ""));
    return impl.port;
}

void BayeuxServer::stop() {
    auto& impl = *impl_;
    if (!impl.started || impl.stopped) {
        return;
    }
    impl.stopped = true;
    // Counted from here, not from when the server's thread gets round to it.
    const auto graceEnd = Impl::Clock::now() + impl.options.stopGrace;
    const auto closeEnd = graceEnd + impl.options.stopCloseBound;
    impl.stop->advance(StopState::Running);
    impl.context->bridge->broadcastUntil(graceEnd);
    asio::post(*impl.io, [&impl, graceEnd, closeEnd] { impl.beginStop(graceEnd, closeEnd); });
    impl.joinBy(closeEnd + kStopSlack);
}

void BayeuxServer::grantsChanged() {
    auto& impl = *impl_;
    if (!impl.started || impl.stop->load() == StopState::Running) {
        return;
    }
    asio::post(*impl.io, [context = std::weak_ptr<ServerContext>(impl.context)] {
        if (const auto held = context.lock()) {
            held->reviewGrants();
        }
    });
}

void BayeuxServer::markStopping() {
    impl_->stop->advance(StopState::Announced);
}

void BayeuxServer::announceDashboardSession(std::string session) {
    impl_->dashboardSessions->announce(std::move(session));
}

const std::string& BayeuxServer::instanceId() const {
    return impl_->options.instanceId;
}

std::uint16_t BayeuxServer::port() const {
    // 0 until start() has bound a port.
    return impl_->port;
}

std::size_t BayeuxServer::connectionCount() const {
    // The context exists only after a successful start(); before that the count is 0.
    return impl_->context ? impl_->context->connectionCount.load() : 0;
}

std::size_t BayeuxServer::failedAccepts() const {
    return impl_->failedAccepts.load();
}

std::size_t BayeuxServer::clientCount() const {
    return impl_->context ? impl_->context->sessionCount.load() : 0;
}

}  // namespace orlix::bridge
