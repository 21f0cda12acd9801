#include "bases/Progress/detail/LiveBars.hpp"

#include <algorithm>
#include <vector>

#include "bases/Kernel/Output.hpp"
#include "bases/Progress/TerminalBar.hpp"

namespace pwg::detail {

namespace {

constexpr const char* CLEAR_TO_END = "\x1b[K";
constexpr const char* CLEAR_BELOW = "\x1b[J";

class LiveBars : public LiveLine {
  public:
    void clearLine() override {
        if (drawnRows_ == 0 || bars_.empty()) return;
        write(bars_.back(), toTop() + (drawnRows_ > 1 ? CLEAR_BELOW : CLEAR_TO_END));
        drawnRows_ = 0;
    }

    void redrawLine() override {
        try {
            draw();
        } catch (const BarError&) {
            // The bar finds out itself at its next drawing.
        }
    }

    // Throws BarError when the output refuses.
    void draw() {
        if (bars_.empty()) return;
        std::string text = drawnRows_ > 0 ? toTop() : "\r";
        for (std::size_t i = 0; i < bars_.size(); ++i)
            text += (i > 0 ? "\n" : "") + bars_[i]->lastLine() + CLEAR_TO_END;
        bars_.back()->output().write(text);
        drawnRows_ = bars_.size();
    }

    void add(TerminalBar* bar) {
        // The new line goes below the block already drawn.
        if (drawnRows_ > 0) write(bar, "\n");
        bars_.push_back(bar);
        if (drawnRows_ > 0) ++drawnRows_;
        setLiveLine(this);
    }

    void remove(TerminalBar* bar) { retire(bar, std::nullopt); }

    void retire(TerminalBar* bar, const std::optional<std::string>& finalLine) {
        if (std::find(bars_.begin(), bars_.end(), bar) == bars_.end()) return;
        const bool single = drawnRows_ <= 1;
        std::string text;
        if (drawnRows_ > 0) text = toTop() + (single ? CLEAR_TO_END : CLEAR_BELOW);
        if (finalLine) text += *finalLine + CLEAR_TO_END + "\n";
        write(bar, text);
        drawnRows_ = 0;
        bars_.erase(std::remove(bars_.begin(), bars_.end(), bar), bars_.end());
        if (bars_.empty()) {
            if (liveLine() == this) setLiveLine(nullptr);
            return;
        }
        redrawLine();
    }

    void writeAbove(TerminalBar* bar, const std::string& text) {
        clearLine();
        write(bar, "\r" + text + "\n");
        redrawLine();
    }

  private:
    // From the end of the block's last line to the start of its first.
    std::string toTop() const {
        std::string text = "\r";
        if (drawnRows_ > 1) text += "\x1b[" + std::to_string(drawnRows_ - 1) + "A";
        return text;
    }

    bool write(TerminalBar* bar, const std::string& text) {
        try {
            bar->output().write(text);
            return true;
        } catch (const BarError&) {
            // The bar finds out itself at its next drawing.
            return false;
        }
    }

    std::vector<TerminalBar*> bars_;
    std::size_t drawnRows_ = 0;
};

LiveBars& liveBars() {
    static auto* bars = new LiveBars();
    return *bars;
}

}  // namespace

void addLiveBar(TerminalBar* bar) {
    liveBars().add(bar);
}
void removeLiveBar(TerminalBar* bar) {
    liveBars().remove(bar);
}
void drawLiveBars(TerminalBar* /*bar*/) {
    liveBars().draw();
}
void retireLiveBar(TerminalBar* bar, const std::optional<std::string>& finalLine) {
    liveBars().retire(bar, finalLine);
}
void writeAboveLiveBars(TerminalBar* bar, const std::string& text) {
    liveBars().writeAbove(bar, text);
}

}  // namespace pwg::detail
