// pwg-delay-relay: holds every UDP datagram for a fixed delay in each
// direction, for WebRTC benchmarks (see DelayRelay.hpp).
//
//   pwg-delay-relay [--listen ADDR] [--delay-ms D] [--queue-mib N] [--rate-mbit R]
//                   [--no-realtime]
//
// Prints "CONTROL <port>" once the control port listens on ADDR, then answers
// GET /relay?host=H&port=P with {"port": R} and GET /stats with the counters
// {"forward", "backward", "deepest", "pending", "dropped"}: datagrams queued
// each way, the deepest queue, what is held now, and what was lost (queue
// full, or a send the system refused).
//
// --rate-mbit makes each direction of a relayed port a link of R Mbit/s, so
// that a sender's bursts reach the other end spaced as by a real bottleneck;
// without it the relay keeps the bursts as they came (as netem's delay does).
//
// It asks for real-time scheduling (SCHED_FIFO) unless --no-realtime: on a
// busy machine an ordinary process wakes milliseconds late, which would add
// that much to the delay it is meant to hold constant.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "DelayRelay.hpp"

namespace {

template <typename Number>
bool parseNumber(const std::string& text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "10.231.0.2";
    double delayMs = 10.0;
    unsigned queueMib = 64;
    double rateMbit = 0;
    bool realtime = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << "usage: pwg-delay-relay [--listen ADDR] [--delay-ms D] [--queue-mib N]"
                         " [--rate-mbit R] [--no-realtime]\n";
            return 0;
        }
        if (option == "--no-realtime") {
            realtime = false;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "pwg-delay-relay: missing value for " << option << "\n";
            return 2;
        }
        const std::string value = argv[++i];
        bool valid = true;
        if (option == "--listen") {
            listen = value;
        } else if (option == "--delay-ms") {
            valid = parseNumber(value, delayMs) && std::isfinite(delayMs) && delayMs >= 0 &&
                    delayMs <= 60'000;
        } else if (option == "--rate-mbit") {
            valid = parseNumber(value, rateMbit) && std::isfinite(rateMbit) && rateMbit > 0;
        } else if (option == "--queue-mib") {
            valid = parseNumber(value, queueMib) && queueMib >= 1 && queueMib <= 4095;
        } else {
            std::cerr << "pwg-delay-relay: unknown option " << option << "\n";
            return 2;
        }
        if (!valid) {
            std::cerr << "pwg-delay-relay: bad value for " << option << ": " << value << "\n";
            return 2;
        }
    }
    const auto address = SocketAddress::parse(listen, 0);
    if (!address) {
        std::cerr << "pwg-delay-relay: --listen must be an IPv4 or IPv6 address: " << listen
                  << "\n";
        return 2;
    }
    // Wake-ups on time: the default slack of 50 us would add to every delay.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    signal(SIGPIPE, SIG_IGN);
    if (realtime) {
        const sched_param priority{.sched_priority = 10};
        if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
            std::cerr << "pwg-delay-relay: no real-time priority (" << std::strerror(errno)
                      << "): on a busy machine the delays will stretch\n";
        }
    }
    try {
        DelayRelay relay({.listen = *address,
                          .delayNs = std::llround(delayMs * 1e6),
                          .queueBytes = std::size_t{queueMib} << 20,
                          .rateBitsPerSecond = rateMbit * 1e6});
        std::printf("CONTROL %u\n", unsigned{relay.controlPort()});
        std::fflush(stdout);
        relay.run();
    } catch (const std::system_error& error) {
        std::cerr << "pwg-delay-relay: cannot relay on " << listen << ": " << error.what() << "\n";
        return 1;
    }
}
