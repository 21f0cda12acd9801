// Choosing a tunnel server from the service's list: the first-come pass
// under the latency threshold, the pass by rising latency, and the latency
// probe itself against real loopback sockets.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "addons/Features/EnhancedTunnelRunner.hpp"
#include "bases/Kernel/Errors.hpp"

using namespace pwg;
using namespace pwg::features;

namespace {

// A server as the table describes it: its measured latency (absent: the
// latency probe fails) and whether it answers HTTPS.
struct Server {
    // nullopt makes the latency probe report failure for this server.
    std::optional<double> latency;
    bool answers = true;
};

// The probes may run on several threads at once, so both lists are appended under the mutex; they
// keep hosts in call order.
struct Probed {
    std::mutex lock;
    std::vector<std::string> measured;
    std::vector<std::string> validated;
};

// Each host becomes an entry with a url and a string secret, the two fields the Reachability test
// shows an entry needs.
std::vector<Json> listOf(const std::vector<std::string>& hosts) {
    std::vector<Json> entries;
    for (const auto& host : hosts) entries.push_back({{"url", host}, {"secret", "x"}});
    return entries;
}

// Both probes read the table through at(), so a host missing from the table throws
// std::out_of_range. servers and probed are captured by reference and must outlive the returned
// probes.
TunnelProbes probesFor(const std::map<std::string, Server>& servers, Probed& probed) {
    TunnelProbes probes;
    probes.latency = [&servers, &probed](const std::string& host) {
        std::lock_guard guard(probed.lock);
        probed.measured.push_back(host);
        return servers.at(host).latency;
    };
    probes.validate = [&servers, &probed](Json& entry) {
        const std::string host = entry["url"].get<std::string>();
        {
            std::lock_guard guard(probed.lock);
            probed.validated.push_back(host);
        }
        // A domain is written only for a server that answers, so an entry that fails validation
        // keeps no domain.
        if (!servers.at(host).answers) return false;
        entry["domain"] = host;
        return true;
    };
    return probes;
}

struct SelectionCase {
    const char* name;
    std::map<std::string, Server> servers;
    std::vector<std::string> list;
    std::optional<std::string> chosen;              // absent: no server can be used
    std::vector<std::string> validatedInOrder = {};  // checked when the order is fixed
};

class Selection : public testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, ChoosesByThresholdThenLatency) {
    const SelectionCase& c = GetParam();
    Probed probed;
    auto entries = listOf(c.list);
    const auto probes = probesFor(c.servers, probed);
    // With no server expected, selectTunnel must throw a ConnectionError carrying
    // NO_TUNNEL_SERVER_MESSAGE rather than return an entry.
    if (!c.chosen) {
        try {
            selectTunnel(entries, LATENCY_THRESHOLD_MS, probes);
            FAIL() << "a server was chosen";
        } catch (const ConnectionError& e) {
            EXPECT_STREQ(e.what(), NO_TUNNEL_SERVER_MESSAGE);
        }
    } else {
        const Json chosen = selectTunnel(entries, LATENCY_THRESHOLD_MS, probes);
        EXPECT_EQ(chosen["url"], *c.chosen);
    }
    if (!c.validatedInOrder.empty()) {
        EXPECT_EQ(probed.validated, c.validatedInOrder);
    }
    // A server whose latency is unknown is never probed for HTTPS.
    for (const auto& host : probed.validated) EXPECT_TRUE(c.servers.at(host).latency) << host;
    // Every measured latency is kept in its own entry.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // selectTunnel leaves the entries in list order, so entry i still belongs to c.list[i].
        const auto& server = c.servers.at(c.list[i]);
        if (entries[i].contains("latency")) {
            EXPECT_EQ(entries[i]["latency"], *server.latency);
        }
    }
}

// Traced case: in NearServerFailingHttpsFallsToNextByLatency, near (5 ms) fails HTTPS in the
// threshold pass, then the rising-latency pass tries near again and then mid (50 ms), so near is
// validated twice. In EqualLatenciesKeepListOrder, a, c and d all measure 60 ms; a fails and c
// wins before d.
INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    testing::Values(
        SelectionCase{"NearestUnderThresholdNeedsNoSecondPass",
                      {{"far", {80.0}}, {"near", {12.0}}},
                      {"far", "near"},
                      "near",
                      {"near"}},
        SelectionCase{"NoneUnderThresholdProbedByRisingLatency",
                      {{"a", {80.0, true}}, {"b", {55.0, false}}, {"c", {70.0, true}}},
                      {"a", "b", "c"},
                      "c",
                      {"b", "c"}},
        SelectionCase{"EqualLatenciesKeepListOrder",
                      {{"a", {60.0, false}}, {"b", {90.0}}, {"c", {60.0}}, {"d", {60.0}}},
                      {"a", "b", "c", "d"},
                      "c",
                      {"a", "c"}},
        SelectionCase{"NearServerFailingHttpsFallsToNextByLatency",
                      {{"near", {5.0, false}}, {"mid", {50.0}}, {"far", {300.0}}},
                      {"near", "mid", "far"},
                      "mid",
                      {"near", "near", "mid"}},
        SelectionCase{"UnmeasuredServerNeverChosen",
                      {{"dark", {std::nullopt, true}}, {"slow", {400.0}}},
                      {"dark", "slow"},
                      "slow",
                      {"slow"}},
        SelectionCase{"AllUnmeasured",
                      {{"a", {std::nullopt}}, {"b", {std::nullopt}}},
                      {"a", "b"},
                      std::nullopt},
        SelectionCase{"NoneAnswers",
                      {{"a", {10.0, false}}, {"b", {90.0, false}}},
                      {"a", "b"},
                      std::nullopt},
        SelectionCase{"ThresholdIsInclusive",
                      {{"edge", {40.0}}, {"near", {39.0, false}}},
                      {"edge", "near"},
                      "edge"}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST(Selection, FirstComeIsChosenAndUnstartedTestsAreDropped) {
    // Twenty servers under the threshold: the first to pass its HTTPS probe
    // wins, and no test starts once it has, so far fewer than twenty are
    // measured; tests already past their measurement may still probe.
    std::vector<std::string> hosts;
    std::map<std::string, Server> servers;
    for (int i = 0; i < 20; ++i) {
        hosts.push_back("s" + std::to_string(i));
        servers[hosts.back()] = {1.0 + i};
    }
    std::atomic<int> running{0}, mostAtOnce{0};
    Probed probed;
    auto probes = probesFor(servers, probed);
    const auto measure = probes.latency;
    // Each measurement counts the probes running at that moment, and the 20 ms sleep makes them
    // overlap, so mostAtOnce records how many really ran in parallel.
    probes.latency = [&](const std::string& host) {
        const int now = ++running;
        // The peak is raised only while now is above it; a failed compare_exchange_weak reloads
        // seen and retries.
        for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
        return measure(host);
    };
    auto entries = listOf(hosts);
    const Json chosen = selectTunnel(entries, LATENCY_THRESHOLD_MS, probes);
    ASSERT_FALSE(probed.validated.empty());
    EXPECT_LE(probed.validated.size(), MAX_PARALLEL_PROBES);
    EXPECT_NE(std::find(probed.validated.begin(), probed.validated.end(), chosen["url"]),
              probed.validated.end());
    EXPECT_LE(mostAtOnce.load(), static_cast<int>(MAX_PARALLEL_PROBES));
    // Fewer than twenty measurements shows that tests not yet started were dropped once a server
    // had won.
    EXPECT_LT(probed.measured.size(), hosts.size());
}

// An exception from the latency probe comes out of selectTunnel unchanged; it is not counted as an
// unmeasured server.
TEST(Selection, ProbeFailurePassesOn) {
    TunnelProbes probes;
    probes.latency = [](const std::string&) -> std::optional<double> {
        throw RuntimeError("resolver broke");
    };
    auto entries = listOf({"a"});
    EXPECT_THROW(selectTunnel(entries, LATENCY_THRESHOLD_MS, probes), RuntimeError);
}

// A missing secret, a missing url, or a secret that is not a string each make validateAndConnect
// return false.
TEST(Reachability, EntryWithoutSecretOrHostIsUnusable) {
    for (Json entry : {Json{{"url", "tunnel.invalid"}}, Json{{"secret", "x"}},
                       Json{{"url", "tunnel.invalid"}, {"secret", 5}}}) {
        EXPECT_FALSE(validateAndConnect(entry)) << entry.dump();
    }
}

// A listening socket on a free loopback port, and a port nobody listens on.
struct LoopbackListener {
    // Binding port 0 lets the system choose a free port, which getsockname then reads back into
    // address.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    LoopbackListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        port = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(fd); }
};

TEST(Latency, MeasuresAnOpenPortAndNothingForAClosedOne) {
    LoopbackListener open;
    const auto latency = getLatency("127.0.0.1", open.port, std::chrono::seconds(5));
    ASSERT_TRUE(latency);
    EXPECT_GE(*latency, 0.0);
    EXPECT_LT(*latency, 5000.0);

    std::uint16_t closedPort = 0;
    {
        // The listener closes at the end of the block, leaving a port that was free a moment ago
        // and now has nothing listening on it.
        LoopbackListener closed;
        closedPort = closed.port;
    }
    EXPECT_FALSE(getLatency("127.0.0.1", closedPort, std::chrono::seconds(5)));
    // Names under .invalid never resolve, so the probe has nothing to measure.
    EXPECT_FALSE(getLatency("name.invalid", 443, std::chrono::seconds(5)));
}

// PWG_CONNECT_TO maps far.pwg.test:443 to the loopback listener's port, so the default-port probe
// reaches a real socket.
TEST(Latency, FollowsConnectTo) {
    LoopbackListener open;
    ::setenv("PWG_CONNECT_TO", ("far.pwg.test:443:127.0.0.1:" + std::to_string(open.port)).c_str(),
             1);
    const auto latency = getLatency("far.pwg.test");
    ::unsetenv("PWG_CONNECT_TO");
    EXPECT_TRUE(latency);
}

}  // namespace
