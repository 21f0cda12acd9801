#pragma once
// The machine's stable identifier. It never leaves the machine: it keys the
// credential file, and only a hash of it (the public device id) is sent.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pwg {

class Device {
  public:
    // What generateId reads the machine through; the defaults are the real
    // machine, tests substitute a directory tree and recorded command output.
    struct Sources {
        std::string system;                // "Linux", "Windows", "Darwin", ...
        std::string systemVersion;         // contains "Cosmopolitan" on the portable build
        std::filesystem::path root = "/";  // files are read below it
        // Standard output of a command, empty when it cannot run or fails.
        std::function<std::string(const std::vector<std::string>& arguments)> runCommand;
        // The platform's node identifier (48-bit hardware address), if any.
        std::function<std::optional<std::uint64_t>()> macAddress;

        static Sources ofThisMachine();
    };

    // 32 lowercase hex characters (BLAKE2b-128 of the first usable source
    // value), or 16 random hex characters when no source is usable.
    static std::string generateId();
    static std::string generateId(const Sources& sources);

    // The value check: not empty and not a known placeholder.
    static bool isGood(std::string_view value);

    // Parsing of each source's raw text; absent when it gives no usable value.
    static std::optional<std::string> machineIdValue(std::string_view content);
    static std::optional<std::string> productUuidValue(std::string_view content);
    static std::optional<std::string> cpuinfoSerialValue(std::string_view content);
    static std::optional<std::string> macValue(std::optional<std::uint64_t> address);
    static std::optional<std::string> regMachineGuidValue(std::string_view output);
    static std::optional<std::string> wmicValue(std::string_view output, std::string_view heading);
    static std::optional<std::string> ioregPlatformUuidValue(std::string_view output);

    // Runs a program (looked up on the search path) and answers its standard
    // output; empty when it cannot be started or ends with a non-zero status.
    static std::string runCommand(const std::vector<std::string>& arguments);
};

}  // namespace pwg
