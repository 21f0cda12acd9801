#include "bases/Progress/BarOutput.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bases/Kernel/Output.hpp"

namespace pwg {

namespace {

class StandardBarOutput : public BarOutput {
  public:
    void write(std::string_view text) override {
        errno = 0;
        // The bar goes where the human lines go: standard output may be kept
        // for the event stream.
        std::FILE* stream = humanOutput();
        const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
        if (written != text.size() || std::fflush(stream) != 0) {
            const int error = errno;
            std::clearerr(stream);
            throw BarError(std::string(stream == stdout ? "cannot write to standard output: "
                                                             : "cannot write to standard error: ") +
                           (error ? std::strerror(error) : "write failed"));
        }
    }

    bool isTerminal() const override { return ::isatty(::fileno(humanOutput())) == 1; }

    std::optional<int> columns() const override {
        winsize size{};
        if (::ioctl(::fileno(humanOutput()), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
        if (const char* text = std::getenv("COLUMNS"); text && *text) {
            char* end = nullptr;
            const long value = std::strtol(text, &end, 10);
            if (end && *end == '\0' && value > 0 && value < 100000) return static_cast<int>(value);
        }
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<BarOutput> standardBarOutput() {
    static const auto output = std::make_shared<StandardBarOutput>();
    return output;
}

}  // namespace pwg
