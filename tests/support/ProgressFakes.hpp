#pragma once
// Stand-ins for the clock and the terminal of progress reporting: time moves
// only when a test says so, and everything a bar draws is kept for reading.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Progress/BarOutput.hpp"
#include "bases/Progress/Clock.hpp"

namespace pwg::test {

class FakeClock {
  public:
    double now() const { return *time_; }
    void advance(double seconds) { *time_ += seconds; }
    // A clock value sharing this clock's time.
    MonotonicClock function() const {
        return [time = time_] { return *time; };
    }

  private:
    std::shared_ptr<double> time_ = std::make_shared<double>(1000.0);
};

class RecordingOutput : public BarOutput {
  public:
    RecordingOutput(bool terminal, std::optional<int> columns)
        : terminal_(terminal), columns_(columns) {}

    void write(std::string_view text) override {
        if (failAfter_ && writes_ >= *failAfter_) throw BarError("output closed");
        ++writes_;
        text_ += text;
    }
    bool isTerminal() const override { return terminal_; }
    std::optional<int> columns() const override { return columns_; }

    // Every write from the `count`-th on fails.
    void failAfter(int count) { failAfter_ = count; }
    const std::string& text() const { return text_; }
    int writes() const { return writes_; }

    // The lines as a terminal would show them: the text after each carriage
    // return or line end, without control sequences.
    std::vector<std::string> drawnLines() const;

  private:
    bool terminal_;
    std::optional<int> columns_;
    std::optional<int> failAfter_;
    int writes_ = 0;
    std::string text_;
};

// Columns a drawn line takes (UTF-8 code points).
std::size_t columnsOf(const std::string& line);

}  // namespace pwg::test
