#include "addons/auth/Device.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "addons/auth/Cryptography.hpp"
#include "bases/Kernel/AsciiCase.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Platform.hpp"
#include "bases/Kernel/Hex.hpp"

#if defined(_WIN32)
#include <cstdio>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif
#if defined(__APPLE__)
#include <ifaddrs.h>
#include <net/if_dl.h>
#endif

namespace pwg {

namespace {

constexpr std::size_t DEVICE_ID_DIGEST_SIZE = 16;
constexpr std::size_t FALLBACK_ID_LENGTH = 16;

// Values that firmware and virtual machines put where an identifier belongs.
constexpr std::array<std::string_view, 4> PLACEHOLDERS{
    "to be filled by o.e.m.",
    "00000000-0000-0000-0000-000000000000",
    "ffffffff-ffff-ffff-ffff-ffffffffffff",
    "null",
};

std::string lower(std::string_view text) { return toLowerAscii(text); }

std::string_view trim(std::string_view text) {
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::string> checked(std::string value) {
    if (!Device::isGood(value)) return std::nullopt;
    return value;
}

// The content of a regular file below `root`; absent when missing or unreadable.
std::optional<std::string> readRegularFile(const std::filesystem::path& root,
                                           const std::string& absolute) {
    const std::filesystem::path path = root / std::filesystem::path(absolute).relative_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

std::optional<std::string> linuxValue(const Device::Sources& sources) {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        if (auto content = readRegularFile(sources.root, file))
            if (auto value = Device::machineIdValue(*content)) return value;
    }
    if (auto content = readRegularFile(sources.root, "/sys/devices/virtual/dmi/id/product_uuid"))
        if (auto value = Device::productUuidValue(*content)) return value;
    if (auto content = readRegularFile(sources.root, "/proc/cpuinfo"))
        if (auto value = Device::cpuinfoSerialValue(*content)) return value;
    return std::nullopt;
}

std::optional<std::string> windowsValue(const Device::Sources& sources) {
    const bool portable = sources.systemVersion.find("Cosmopolitan") != std::string::npos;
    const std::string reg = portable ? "/Windows/System32/reg.exe" : "reg.exe";
    const std::string wmic = portable ? "/Windows/System32/wbem/wmic.exe" : "wmic.exe";
    if (auto value = Device::regMachineGuidValue(sources.runCommand(
            {reg, "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"})))
        return value;
    if (auto value =
            Device::wmicValue(sources.runCommand({wmic, "csproduct", "get", "uuid"}), "uuid"))
        return value;
    if (auto value = Device::wmicValue(sources.runCommand({wmic, "bios", "get", "serialnumber"}),
                                       "serialnumber"))
        return value;
    if (auto value = Device::wmicValue(
            sources.runCommand({wmic, "baseboard", "get", "serialnumber"}), "serialnumber"))
        return value;
    return std::nullopt;
}

std::optional<std::string> macosValue(const Device::Sources& sources) {
    return Device::ioregPlatformUuidValue(
        sources.runCommand({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}));
}

std::optional<std::uint64_t> parseMac(std::string_view text) {
    text = trim(text);
    std::uint64_t value = 0;
    int digits = 0;
    for (char c : text) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : toLowerAscii(c) - 'a' + 10;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
        ++digits;
    }
    if (digits != 12) return std::nullopt;
    return value;
}

bool universallyAdministered(std::uint64_t address) {
    return (address & (std::uint64_t{1} << 41)) == 0;
}

// The first hardware address of the machine's interfaces (by name order, so
// the choice does not change between runs), preferring a universally
// administered one as the platform's node identifier does.
std::optional<std::uint64_t> machineMacAddress() {
    std::vector<std::uint64_t> addresses;
#if defined(__APPLE__)
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        std::vector<std::pair<std::string, std::uint64_t>> named;
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_LINK) continue;
            const auto* link = reinterpret_cast<const sockaddr_dl*>(entry->ifa_addr);
            if (link->sdl_alen != 6) continue;
            const auto* bytes = reinterpret_cast<const unsigned char*>(LLADDR(link));
            std::uint64_t value = 0;
            for (int i = 0; i < 6; ++i) value = (value << 8) | bytes[i];
            named.emplace_back(entry->ifa_name, value);
        }
        freeifaddrs(list);
        std::sort(named.begin(), named.end());
        for (const auto& [name, value] : named) addresses.push_back(value);
    }
#else
    std::error_code ec;
    std::vector<std::filesystem::path> interfaces;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec))
        interfaces.push_back(entry.path());
    std::sort(interfaces.begin(), interfaces.end());
    for (const auto& interface : interfaces) {
        std::ifstream in(interface / "address");
        std::string line;
        if (in && std::getline(in, line))
            if (auto value = parseMac(line)) addresses.push_back(*value);
    }
#endif
    std::optional<std::uint64_t> firstLocal;
    for (std::uint64_t address : addresses) {
        if (address == 0) continue;
        if (universallyAdministered(address)) return address;
        if (!firstLocal) firstLocal = address;
    }
    return firstLocal;
}

std::string randomFallbackId() {
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    return toHex(std::span<const std::uint8_t>(id.begin(), id.end())).substr(0, FALLBACK_ID_LENGTH);
}

}  // namespace

Device::Sources Device::Sources::ofThisMachine() {
    const SystemInfo info = systemInfo();
    Sources sources;
    sources.system = info.system;
    sources.systemVersion = info.version;
    sources.runCommand = &Device::runCommand;
    sources.macAddress = &machineMacAddress;
    return sources;
}

std::string Device::generateId() {
    return generateId(Sources::ofThisMachine());
}

std::string Device::generateId(const Sources& sources) {
    std::optional<std::string> value;
    try {
        if (sources.system == "Windows")
            value = windowsValue(sources);
        else if (sources.system == "Linux")
            value = linuxValue(sources);
        else if (sources.system == "Darwin")
            value = macosValue(sources);
        const bool knownSystem =
            sources.system == "Windows" || sources.system == "Linux" || sources.system == "Darwin";
        if (!value && knownSystem && sources.macAddress) value = macValue(sources.macAddress());
    } catch (const std::exception&) {
        // A source that cannot be read counts as absent; generating an id never fails.
        value.reset();
    }
    if (value) return auth::blake2bHex(*value, DEVICE_ID_DIGEST_SIZE);
    getLogger("Device").error("[DEVICE] No platform-specific ID found, using UUID fallback");
    return randomFallbackId();
}

bool Device::isGood(std::string_view value) {
    if (value.empty()) return false;
    const std::string folded = lower(value);
    return std::find(PLACEHOLDERS.begin(), PLACEHOLDERS.end(), folded) == PLACEHOLDERS.end();
}

std::optional<std::string> Device::machineIdValue(std::string_view content) {
    std::string value = lower(trim(content));
    if (value.size() != 32) return std::nullopt;
    return checked(std::move(value));
}

std::optional<std::string> Device::productUuidValue(std::string_view content) {
    return checked(lower(trim(content)));
}

std::optional<std::string> Device::cpuinfoSerialValue(std::string_view content) {
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        const std::string_view line = content.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("Serial")) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view field = line.substr(colon + 1);
        field = field.substr(0, field.find(':'));
        if (auto value = checked(lower(trim(field)))) return value;
    }
    return std::nullopt;
}

std::optional<std::string> Device::macValue(std::optional<std::uint64_t> address) {
    if (!address || *address == 0 || *address >= (std::uint64_t{1} << 48)) return std::nullopt;
    if (!universallyAdministered(*address)) return std::nullopt;
    char text[13];
    std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(*address));
    return checked(text);
}

std::optional<std::string> Device::regMachineGuidValue(std::string_view output) {
    static const std::regex pattern(R"(MachineGuid\s+REG_\w*\s+([0-9a-fA-F-]{32,36}))");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(output.begin(), output.end(), match, pattern)) return std::nullopt;
    return checked(lower(match[1].str()));
}

std::optional<std::string> Device::wmicValue(std::string_view output, std::string_view heading) {
    const std::string headingFolded = lower(heading);
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = trim(output.substr(start, end - start));
        start = end + 1;
        if (line.empty() || lower(line) == headingFolded) continue;
        return checked(lower(line));
    }
    return std::nullopt;
}

std::optional<std::string> Device::ioregPlatformUuidValue(std::string_view output) {
    static const std::regex pattern(R"rx("IOPlatformUUID" = "([^"]+)")rx");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(output.begin(), output.end(), match, pattern)) return std::nullopt;
    return checked(lower(match[1].str()));
}

std::string Device::runCommand(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return {};
#if defined(_WIN32)
    std::string commandLine;
    for (const auto& argument : arguments) commandLine += "\"" + argument + "\" ";
    commandLine += "2>NUL";
    FILE* pipe = _popen(commandLine.c_str(), "r");
    if (!pipe) return {};
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    return _pclose(pipe) == 0 ? output : std::string();
#else
    int fds[2];
    // Close-on-exec: a child another thread starts meanwhile must not hold
    // the write end, or this read would wait for that child to end.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return {};
    }
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return output;
#endif
}

}  // namespace pwg
