#include "addons/Tunnels/ExternalTunnelClient.hpp"

#include <algorithm>
#include <thread>

#include <boost/regex.hpp>

#include "addons/Tunnels/detail/TunnelProcess.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Utils/Unicode.hpp"

namespace pwg::tunnels {

using detail::TunnelProcess;

namespace {

constexpr std::chrono::milliseconds READ_STEP{1000};
// What of the program's last line goes into the failure the user sees.
constexpr std::size_t REPORTED_OUTPUT_CHARS = 300;

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string strip(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A line of the program's output as text: well-formed UTF-8 as it is,
// anything else in the encoding it most likely has.
std::string decodeLine(const std::string& bytes) {
    if (auto text = toUnicode(bytes, {}, false)) return *text;
    std::string ascii;
    for (unsigned char c : bytes) ascii += c < 0x80 ? static_cast<char>(c) : '?';
    return ascii;
}

std::optional<std::string> textMember(const Json& entry, const char* name) {
    const auto it = entry.find(name);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::chrono::milliseconds urlTimeout(const Json& entry) {
    const auto it = entry.find("timeout");
    double seconds = DEFAULT_URL_TIMEOUT_SECONDS;
    if (it != entry.end() && it->is_number()) seconds = it->get<double>();
    seconds = std::clamp(seconds, 0.0, 24.0 * 3600);
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

ExternalTunnelClient::ExternalTunnelClient(Json config, std::uint16_t localPort,
                                           ProgramFinder findProgram)
    : config_(std::move(config)),
      localPort_(localPort),
      findProgram_(std::move(findProgram)),
      logger_(getLogger("Tunnels")) {}

ExternalTunnelClient::~ExternalTunnelClient() {
    cleanup();
}

std::vector<std::string> ExternalTunnelClient::command() const {
    const std::string binary = textMember(config_, "binary").value_or("");
    if (binary.empty()) throw ValueError("No program is configured for this tunnel");
    const auto path = findProgram_ ? findProgram_(binary) : std::nullopt;
    if (!path) throw RuntimeError("Program '" + binary + "' not found in PATH");

    std::vector<std::string> command{path->string()};
    const auto args = config_.find("args");
    if (args == config_.end()) return command;
    if (!args->is_array()) throw ValueError("'args' must be a list of texts");
    for (const auto& arg : *args) {
        if (!arg.is_string()) throw ValueError("'args' must be a list of texts");
        std::string word = arg.get<std::string>();
        replaceAll(word, "{port}", std::to_string(localPort_));
        replaceAll(word, "{localhost}", "127.0.0.1");
        command.push_back(std::move(word));
    }
    return command;
}

bool ExternalTunnelClient::connect() {
    try {
        const auto words = command();
        const boost::regex pattern(textMember(config_, "url_pattern").value_or(DEFAULT_URL_PATTERN),
                                   boost::regex::perl);
        std::shared_ptr<TunnelProcess> process;
        {
            std::lock_guard lock(mutex_);
            if (shuttingDown_) return false;
            process = TunnelProcess::start(words, STOP_GRACE);
            process_ = process;
        }
        logger_.info("Started tunnel program " + words.front() + " (process " +
                     std::to_string(process->pid()) + ")");

        const auto limit = urlTimeout(config_);
        const auto begin = std::chrono::steady_clock::now();
        for (;;) {
            const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - begin);
            if (left.count() <= 0) break;
            std::string raw;
            const auto status = process->readLine(raw, std::min(left, READ_STEP));
            if (status == TunnelProcess::ReadStatus::WOKEN) {
                std::lock_guard lock(mutex_);
                if (shuttingDown_) break;
                continue;
            }
            if (status == TunnelProcess::ReadStatus::END) failExited(*process);
            if (status == TunnelProcess::ReadStatus::TIMEOUT) {
                if (process->exitCode()) failExited(*process);
                continue;
            }
            const std::string line = strip(decodeLine(raw));
            if (line.empty()) continue;
            remember(line);
            boost::smatch match;
            bool found = false;
            try {
                found = boost::regex_search(line, match, pattern);
            } catch (const std::runtime_error& e) {
                logger_.debug("URL pattern gave up on a line: " + std::string(e.what()));
            }
            if (!found) continue;
            std::string url = match.str(0);
            while (!url.empty() && url.back() == '/') url.pop_back();
            if (url.empty()) continue;
            logger_.debug("Extracted tunnel URL: " + url);
            std::lock_guard lock(mutex_);
            if (shuttingDown_) break;
            publicUrl_ = url;
            running_ = true;
            return true;
        }
        {
            std::lock_guard lock(mutex_);
            if (!shuttingDown_)
                logger_.info("Timeout waiting for tunnel URL. Output: " + rememberedOutput());
        }
        cleanup();
        return false;
    } catch (const std::exception& e) {
        cleanup();
        throw RuntimeError("Failed to start external tunnel: " + std::string(e.what()));
    }
}

void ExternalTunnelClient::failExited(TunnelProcess& process) {
    // The output closes a moment before the program's end is known.
    const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE + READ_STEP;
    auto code = process.exitCode();
    while (!code && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        code = process.exitCode();
    }
    if (!code) {
        process.terminate();
        code = process.exitCode();
    }
    std::string message = "Tunnel process exited with code: " + std::to_string(code.value_or(-1));
    std::string last;
    {
        std::lock_guard lock(mutex_);
        logger_.info(message + ". Output: " + rememberedOutput());
        if (!output_.empty()) last = output_.back();
    }
    if (!last.empty()) {
        if (last.size() > REPORTED_OUTPUT_CHARS)
            last = last.substr(0, REPORTED_OUTPUT_CHARS) + "...";
        message += " (" + last + ")";
    }
    throw RuntimeError(message);
}

void ExternalTunnelClient::remember(const std::string& line) {
    std::lock_guard lock(mutex_);
    output_.push_back(line);
    while (output_.size() > KEPT_OUTPUT_LINES) output_.pop_front();
}

std::string ExternalTunnelClient::rememberedOutput() const {
    std::string joined;
    for (const auto& line : output_) joined += (joined.empty() ? "" : "\n") + line;
    return joined;
}

std::optional<std::string> ExternalTunnelClient::getTunnelURL() const {
    std::lock_guard lock(mutex_);
    return publicUrl_;
}

void ExternalTunnelClient::listen() {
    std::shared_ptr<TunnelProcess> process;
    {
        std::lock_guard lock(mutex_);
        process = process_;
    }
    if (!process) return;
    bool outputClosed = false;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!running_) return;
            if (outputClosed) stopped_.wait_for(lock, READ_STEP, [this] { return !running_; });
            if (!running_) return;
        }
        if (!outputClosed) {
            std::string raw;
            const auto status = process->readLine(raw, READ_STEP);
            if (status == TunnelProcess::ReadStatus::END) outputClosed = true;
            if (status == TunnelProcess::ReadStatus::LINE) {
                const std::string line = strip(decodeLine(raw));
                if (!line.empty()) {
                    logger_.debug("Tunnel program: " + line);
                    remember(line);
                }
            }
        }
        if (process->exitCode()) {
            {
                std::lock_guard lock(mutex_);
                if (!running_) return;
                running_ = false;
            }
            failExited(*process);
        }
    }
}

void ExternalTunnelClient::stop() {
    std::shared_ptr<TunnelProcess> process;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        process = process_;
    }
    stopped_.notify_all();
    if (process) process->wake();
}

void ExternalTunnelClient::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
    }
    stop();
    cleanup();
}

std::optional<int> ExternalTunnelClient::processId() const {
    std::lock_guard lock(mutex_);
    if (!process_) return std::nullopt;
    return process_->pid();
}

void ExternalTunnelClient::cleanup() {
    std::shared_ptr<TunnelProcess> process;
    {
        std::lock_guard lock(mutex_);
        process = std::move(process_);
        process_.reset();
    }
    if (!process) return;
    try {
        process->terminate();
    } catch (const std::exception& e) {
        logger_.warning("Error cleaning up tunnel process: " + std::string(e.what()));
    }
}

}  // namespace pwg::tunnels
