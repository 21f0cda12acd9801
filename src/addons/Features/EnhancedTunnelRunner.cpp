#include "addons/Features/EnhancedTunnelRunner.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "bases/Bore/BoreClient.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Tunnel/ConnectTo.hpp"
#include "bases/Tunnel/ReachabilityProbe.hpp"
#include "bases/Tunnel/TunnelSecret.hpp"

namespace pwg::features {

namespace {

// How often a waiting probe looks for Ctrl+C.
constexpr std::chrono::milliseconds POLL_STEP{50};

const Logger& selectionLogger() {
    static const Logger logger = getLogger("Tunnel");
    return logger;
}

std::string textMember(const Json& entry, const char* name) {
    if (!entry.is_object()) return {};
    const auto it = entry.find(name);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string entryDomain(const Json& entry) {
    std::string domain = textMember(entry, "domain");
    return domain.empty() ? textMember(entry, "url") : domain;
}

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Connects `fd` (non-blocking) to `address` before `deadline`: true once
// connected, false on refusal, error or time-out.
bool connectBefore(int fd, const addrinfo& address, std::chrono::steady_clock::time_point deadline) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    while (true) {
        if (interrupt::onInterruptThread()) interrupt::raiseIfRequested();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::min(left, POLL_STEP).count()));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
}

}  // namespace

namespace {

// A name lookup that the caller can stop waiting for: getaddrinfo cannot be
// cancelled, so it runs on a thread of its own that owns its result and
// frees it when nobody waits any more.
struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    addrinfo* addresses = nullptr;
};

using Addresses = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

Addresses lookUp(const std::string& host, std::uint16_t port,
                 std::chrono::steady_clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, service = std::to_string(port)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) found = nullptr;
        std::lock_guard guard(lookup->lock);
        if (lookup->abandoned) {
            if (found) ::freeaddrinfo(found);
        } else {
            lookup->addresses = found;
        }
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock guard(lookup->lock);
    struct Abandon {
        Lookup& lookup;
        ~Abandon() { lookup.abandoned = true; }
    } abandon{*lookup};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const bool finished =
        interrupt::onInterruptThread()
            ? interrupt::waitFor(lookup->done, guard, left, [&] { return lookup->finished; })
            : lookup->done.wait_for(guard, left, [&] { return lookup->finished; });
    Addresses addresses(finished ? std::exchange(lookup->addresses, nullptr) : nullptr,
                        ::freeaddrinfo);
    return addresses;
}

}  // namespace

std::optional<double> getLatency(const std::string& host, std::uint16_t port,
                                 std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    const ConnectTarget target = resolveConnectTo(host, port);
    if (target.host.empty()) return std::nullopt;
    const Addresses addresses = lookUp(target.host, target.port, deadline);
    for (const addrinfo* address = addresses.get(); address; address = address->ai_next) {
        Socket socket{::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                               address->ai_protocol)};
        if (socket.fd < 0) continue;
        if (connectBefore(socket.fd, *address, deadline)) {
            ::shutdown(socket.fd, SHUT_RD);
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return std::nullopt;
}

bool validateAndConnect(Json& entry) {
    const std::string domain = entryDomain(entry);
    if (domain.empty() || !entry.contains("secret") || !entry["secret"].is_string()) return false;
    try {
        probeTunnelServer(domain, REACHABILITY_PROBE_TIMEOUT);
    } catch (const Error& e) {
        selectionLogger().debug("Tunnel server " + domain + " did not answer: " + e.what());
        return false;
    }
    entry["secret"] = decryptXOR(entry["secret"].get<std::string>());
    if (textMember(entry, "domain").empty()) entry["domain"] = domain;
    return true;
}

namespace {

// What the first pass's threads share. Each test writes only its own entry;
// the choice is made once, under the lock.
struct FirstPass {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t next = 0;  // the next test not yet started
    std::size_t finished = 0;
    bool cancelled = false;
    std::optional<std::size_t> chosen;
    std::exception_ptr failure;
};

void runTest(FirstPass& pass, std::vector<Json>& entries, std::size_t index,
             double latencyThreshold, const TunnelProbes& probes) {
    Json& entry = entries[index];
    {
        std::lock_guard guard(pass.lock);
        if (pass.chosen) return;
    }
    const auto latency = probes.latency(textMember(entry, "url"));
    if (latency) entry["latency"] = *latency;
    if (!latency || *latency > latencyThreshold) return;
    {
        std::lock_guard guard(pass.lock);
        if (pass.chosen) return;
    }
    if (!probes.validate(entry)) return;
    std::lock_guard guard(pass.lock);
    if (!pass.chosen) pass.chosen = index;
}

void worker(FirstPass& pass, std::vector<Json>& entries, double latencyThreshold,
            const TunnelProbes& probes) {
    interrupt::InterruptibleWorker interruptible;
    while (true) {
        std::size_t index = 0;
        {
            std::lock_guard guard(pass.lock);
            if (pass.cancelled || pass.next >= entries.size()) return;
            index = pass.next++;
        }
        std::exception_ptr failure;
        try {
            runTest(pass, entries, index, latencyThreshold, probes);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard guard(pass.lock);
        ++pass.finished;
        if (failure && !pass.failure) pass.failure = failure;
        pass.changed.notify_all();
    }
}

}  // namespace

Json selectTunnel(std::vector<Json>& entries, double latencyThreshold, const TunnelProbes& probes) {
    FirstPass pass;
    {
        std::vector<std::jthread> pool;
        const std::size_t threads = std::min(MAX_PARALLEL_PROBES, entries.size());
        // Joins the pool however the wait ends: tests already running finish,
        // the others never start.
        struct Cancel {
            FirstPass& pass;
            std::vector<std::jthread>& pool;
            ~Cancel() {
                {
                    std::lock_guard guard(pass.lock);
                    pass.cancelled = true;
                }
                pool.clear();
            }
        } cancel{pass, pool};
        for (std::size_t i = 0; i < threads; ++i)
            pool.emplace_back([&] { worker(pass, entries, latencyThreshold, probes); });
        std::unique_lock guard(pass.lock);
        interrupt::waitFor(pass.changed, guard, std::chrono::hours(24), [&] {
            return pass.chosen || pass.failure || pass.finished == entries.size();
        });
    }
    interrupt::raiseIfRequested();
    if (pass.failure) std::rethrow_exception(pass.failure);
    if (pass.chosen) return entries[*pass.chosen];

    std::vector<std::size_t> measured;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].is_object() && entries[i].contains("latency")) measured.push_back(i);
    if (measured.empty()) throw ConnectionError(NO_TUNNEL_SERVER_MESSAGE);
    std::stable_sort(measured.begin(), measured.end(), [&](std::size_t a, std::size_t b) {
        return entries[a]["latency"].get<double>() < entries[b]["latency"].get<double>();
    });
    for (const std::size_t i : measured)
        if (probes.validate(entries[i])) return entries[i];
    throw ConnectionError(NO_TUNNEL_SERVER_MESSAGE);
}

std::vector<Json> fetchTunnelList(std::uint64_t size) {
    const Json reply = SettingsGetter::getInstance().getAPIHandler()->get(
        "tunnels?size=" + std::to_string(size), {}, DEFAULT_NAMESPACE, {});
    if (reply.is_object() && reply.contains("message")) {
        const Json& message = reply["message"];
        throw ConnectionError(message.is_string() ? message.get<std::string>() : message.dump());
    }
    if (!reply.is_array())
        throw ConnectionError("The service's tunnel list is not a list: " + reply.dump());
    if (reply.empty()) throw ConnectionError(EMPTY_TUNNEL_LIST_MESSAGE);
    return {reply.begin(), reply.end()};
}

EnhancedTunnelRunner::EnhancedTunnelRunner(std::unique_ptr<TunnelRunner> base)
    : TunnelRunnerDecorator(std::move(base)) {}

Json EnhancedTunnelRunner::getTunnelAndSecret(std::uint64_t size, double latencyThreshold) {
    auto entries = fetchTunnelList(size);
    logger_.debug("The service offers " + std::to_string(entries.size()) + " tunnel server(s)");
    Json chosen = selectTunnel(entries, latencyThreshold);
    for (const Json& entry : entries) {
        const auto latency = entry.is_object() ? entry.find("latency") : entry.end();
        logger_.debug("Tunnel server " + textMember(entry, "url") + ": " +
                      (entry.is_object() && latency != entry.end()
                           ? std::to_string(latency->get<double>()) + " ms"
                           : std::string("not measured or unreachable")));
    }
    logger_.info("Tunnel server chosen: " + textMember(chosen, "domain"));
    return chosen;
}

std::shared_ptr<TunnelClient> EnhancedTunnelRunner::createClient(
    std::uint16_t port, const TunnelClientOptions& options) {
    try {
        const Json entry = getTunnelAndSecret(fileSize());
        return std::make_shared<BoreClient>("127.0.0.1", port, textMember(entry, "domain"), 0,
                                            textMember(entry, "secret"), options.bufferSize);
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        logger_.warning(std::string("Server tunnel selection failed, using builtin: ") + e.what());
    }
    return TunnelRunnerDecorator::createClient(port, options);
}

TunnelRunnerClass enhancedTunnelRunnerClass(TunnelRunnerClass base) {
    return [base = std::move(base)](std::uint64_t fileSize) -> std::unique_ptr<TunnelRunner> {
        return std::make_unique<EnhancedTunnelRunner>(base(fileSize));
    };
}

}  // namespace pwg::features
