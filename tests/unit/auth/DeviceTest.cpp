#include "addons/auth/Device.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "addons/auth/Cryptography.hpp"
#include "bases/Kernel/Logger.hpp"

namespace pwg {
namespace {

namespace fs = std::filesystem;

class RecordingHandler : public LogHandler {
  public:
    void handle(const LogRecord& record) override { messages.push_back(record.message); }
    std::vector<std::string> messages;
};

std::string idOf(const std::string& value) {
    return auth::blake2bHex(value, 16);
}

// A Linux machine laid out under a temporary root, with a chosen MAC address.
class LinuxMachine {
  public:
    LinuxMachine() {
        root = fs::temp_directory_path() /
               ("pwg-device-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~LinuxMachine() { fs::remove_all(root); }

    void write(const std::string& absolute, const std::string& content) {
        const fs::path path = root / fs::path(absolute).relative_path();
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    Device::Sources sources(std::optional<std::uint64_t> mac = std::nullopt) const {
        Device::Sources s;
        s.system = "Linux";
        s.root = root;
        s.runCommand = [](const std::vector<std::string>&) { return std::string(); };
        s.macAddress = [mac] { return mac; };
        return s;
    }

    fs::path root;
    static inline int counter = 0;
};

TEST(DeviceTest, LinuxSourcesAreTriedInOrderAndPlaceholdersFallThrough) {
    const std::string machineId = "0123456789abcdef0123456789abcdef";
    const std::string uuid = "4c4c4544-0042-3510-8052-b3c04f4e3232";
    const std::uint64_t universalMac = 0x001a2b3c4d5eULL;
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string expectedValue;
    } cases[] = {
        {"machine id, trimmed and lower-cased",
         {{"/etc/machine-id", "  0123456789ABCDEF0123456789ABCDEF\n"},
          {"/var/lib/dbus/machine-id", "ffffffffffffffffffffffffffffffff\n"}},
         machineId},
        {"31 characters skipped, dbus copy used",
         {{"/etc/machine-id", machineId.substr(1) + "\n"},
          {"/var/lib/dbus/machine-id", machineId + "\n"}},
         machineId},
        {"33 characters skipped, DMI used",
         {{"/etc/machine-id", machineId + "0\n"},
          {"/sys/devices/virtual/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B3C04F4E3232\n"}},
         uuid},
        {"32 zeros are a usable machine id",
         {{"/etc/machine-id", std::string(32, '0') + "\n"}},
         std::string(32, '0')},
        {"zero DMI UUID falls through to the board serial",
         {{"/sys/devices/virtual/dmi/id/product_uuid", "00000000-0000-0000-0000-000000000000\n"},
          {"/proc/cpuinfo", "processor\t: 0\nSerial\t\t: 10000000ABCDEF01\nmodel\t: x\n"}},
         "10000000abcdef01"},
        {"a placeholder serial lets the search go on",
         {{"/proc/cpuinfo", "Serial : To Be Filled By O.E.M.\nSerial : 00c0ffee:rev\n"}},
         "00c0ffee"},
        {"nothing on disk: the MAC address",
         {{"/proc/cpuinfo", "processor : 0\n"}},
         "001a2b3c4d5e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinuxMachine machine;
        for (const auto& [path, content] : c.files) machine.write(path, content);
        EXPECT_EQ(Device::generateId(machine.sources(universalMac)), idOf(c.expectedValue));
    }
}

TEST(DeviceTest, MachineIdThatIsADirectoryIsNotAFile) {
    LinuxMachine machine;
    fs::create_directories(machine.root / "etc/machine-id");
    machine.write("/var/lib/dbus/machine-id", "abcdefabcdefabcdefabcdefabcdefab");
    EXPECT_EQ(Device::generateId(machine.sources()), idOf("abcdefabcdefabcdefabcdefabcdefab"));
}

TEST(DeviceTest, MacAddressRuleOnTheLocallyAdministeredBit) {
    const struct {
        std::optional<std::uint64_t> address;
        std::optional<std::string> value;
    } cases[] = {
        {0x001a2b3c4d5eULL, "001a2b3c4d5e"},
        {0x000000000001ULL, "000000000001"},
        {0x021a2b3c4d5eULL, std::nullopt},
        {0x061a2b3c4d5eULL, std::nullopt},
        {0x011a2b3c4d5eULL, "011a2b3c4d5e"},  // multicast bit alone does not matter
        {0, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address ? *c.address : 0);
        EXPECT_EQ(Device::macValue(c.address), c.value);
    }
}

TEST(DeviceTest, WithoutUsableSourceEachCallGivesAnotherRandomIdAndLogsIt) {
    ::setenv("PWG_LOG_LEVEL", "DEBUG", 1);
    auto recorder = std::make_shared<RecordingHandler>();
    getLogger("Device").named().addHandler(recorder);

    LinuxMachine machine;
    machine.write("/sys/devices/virtual/dmi/id/product_uuid",
                  "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
    const auto sources = machine.sources(0x021a2b3c4d5eULL);
    const std::string first = Device::generateId(sources);
    const std::string second = Device::generateId(sources);
    Device::Sources other = sources;
    other.system = "Haiku";
    other.macAddress = [] { return std::optional<std::uint64_t>(0x001a2b3c4d5eULL); };
    const std::string third = Device::generateId(other);
    for (const std::string& id : {first, second, third}) {
        EXPECT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(first, second);
    EXPECT_EQ(recorder->messages,
              std::vector<std::string>(3,
                                       "[DEVICE] No platform-specific ID found, using UUID "
                                       "fallback"));
}

TEST(DeviceTest, ThisMachineGivesTheSameIdOnEveryCall) {
    const std::string first = Device::generateId();
    if (first.size() == 16) GTEST_SKIP() << "no hardware identifier on this machine";
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(Device::generateId(), first);
}

// Recorded outputs of the Windows and macOS commands.
constexpr const char* REG_OUTPUT =
    "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
    "    MachineGuid    REG_SZ    6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B\r\n\r\n";
constexpr const char* WMIC_UUID_OUTPUT =
    "UUID                                  \r\r\n4C4C4544-0042-3510-8052-B3C04F4E3232  "
    "\r\r\n\r\r\n";
constexpr const char* WMIC_HEADING_ONLY = "SerialNumber  \r\r\n\r\r\n";
constexpr const char* IOREG_OUTPUT =
    "+-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000110>\n"
    "    {\n"
    "      \"IOPlatformSerialNumber\" = \"C02XXXXXXX\"\n"
    "      \"IOPlatformUUID\" = \"A1B2C3D4-E5F6-7081-92A3-B4C5D6E7F809\"\n"
    "    }\n";

TEST(DeviceTest, WindowsAndMacOutputsAreParsed) {
    EXPECT_EQ(Device::regMachineGuidValue(REG_OUTPUT), "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    std::string lowerReg = REG_OUTPUT;
    const std::string upperGuid = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
    lowerReg.replace(lowerReg.find(upperGuid), upperGuid.size(),
                     "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    ASSERT_NE(lowerReg, REG_OUTPUT);
    EXPECT_EQ(Device::regMachineGuidValue(lowerReg), Device::regMachineGuidValue(REG_OUTPUT));
    EXPECT_EQ(Device::regMachineGuidValue("ERROR: The system was unable to find the value.\r\n"),
              std::nullopt);
    EXPECT_EQ(Device::regMachineGuidValue("MachineGuid REG_SZ 1234"), std::nullopt);

    EXPECT_EQ(Device::wmicValue(WMIC_UUID_OUTPUT, "uuid"), "4c4c4544-0042-3510-8052-b3c04f4e3232");
    EXPECT_EQ(Device::wmicValue(WMIC_HEADING_ONLY, "serialnumber"), std::nullopt);
    EXPECT_EQ(Device::wmicValue("SerialNumber\r\r\nTo be filled by O.E.M.\r\r\n", "serialnumber"),
              std::nullopt);
    EXPECT_EQ(Device::wmicValue("", "uuid"), std::nullopt);

    EXPECT_EQ(Device::ioregPlatformUuidValue(IOREG_OUTPUT), "a1b2c3d4-e5f6-7081-92a3-b4c5d6e7f809");
    EXPECT_EQ(Device::ioregPlatformUuidValue("\"IOPlatformUUID\" = \"\""), std::nullopt);
}

TEST(DeviceTest, WindowsSourcesRunInOrderWithPortablePaths) {
    std::vector<std::vector<std::string>> calls;
    std::map<std::string, std::string> outputs;
    Device::Sources sources;
    sources.system = "Windows";
    sources.runCommand = [&](const std::vector<std::string>& arguments) {
        calls.push_back(arguments);
        const std::string key = arguments.size() > 1 ? arguments[1] : "";
        return outputs.count(key) ? outputs[key] : std::string();
    };
    sources.macAddress = [] { return std::optional<std::uint64_t>(0x001a2b3c4d5eULL); };

    outputs["bios"] = WMIC_HEADING_ONLY;
    outputs["baseboard"] = "SerialNumber\r\r\nBSN-12345\r\r\n";
    EXPECT_EQ(Device::generateId(sources), idOf("bsn-12345"));
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"reg.exe", "query",
                                                  "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v",
                                                  "MachineGuid"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"wmic.exe", "csproduct", "get", "uuid"}));
    EXPECT_EQ(calls[2], (std::vector<std::string>{"wmic.exe", "bios", "get", "serialnumber"}));
    EXPECT_EQ(calls[3], (std::vector<std::string>{"wmic.exe", "baseboard", "get", "serialnumber"}));

    calls.clear();
    outputs.clear();
    sources.systemVersion = "Cosmopolitan 3.0 MODE=x86_64";
    outputs["query"] = REG_OUTPUT;
    EXPECT_EQ(Device::generateId(sources), idOf("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], "/Windows/System32/reg.exe");

    calls.clear();
    outputs.clear();
    EXPECT_EQ(Device::generateId(sources), idOf("001a2b3c4d5e"));
    EXPECT_EQ(calls[1][0], "/Windows/System32/wbem/wmic.exe");
}

TEST(DeviceTest, MacSourceIsIoregThenTheMacAddress) {
    Device::Sources sources;
    sources.system = "Darwin";
    std::string output = IOREG_OUTPUT;
    sources.runCommand = [&](const std::vector<std::string>& arguments) {
        EXPECT_EQ(arguments, (std::vector<std::string>{"/usr/sbin/ioreg", "-rd1", "-c",
                                                       "IOPlatformExpertDevice"}));
        return output;
    };
    sources.macAddress = [] { return std::optional<std::uint64_t>(0x001a2b3c4d5eULL); };
    EXPECT_EQ(Device::generateId(sources), idOf("a1b2c3d4-e5f6-7081-92a3-b4c5d6e7f809"));
    output.clear();
    EXPECT_EQ(Device::generateId(sources), idOf("001a2b3c4d5e"));
}

TEST(DeviceTest, RunCommandKeepsStandardOutputOfSuccessfulCommandsOnly) {
    EXPECT_EQ(Device::runCommand({"sh", "-c", "echo out; echo err >&2"}), "out\n");
    EXPECT_EQ(Device::runCommand({"sh", "-c", "echo partial; exit 3"}), "");
    EXPECT_EQ(Device::runCommand({"pwg-no-such-program-anywhere"}), "");
}

}  // namespace
}  // namespace pwg
