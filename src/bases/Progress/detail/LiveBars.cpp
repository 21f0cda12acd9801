#include "bases/Progress/detail/LiveBars.hpp"

#include <algorithm>
#include <vector>

#include "bases/Kernel/Output.hpp"
#include "bases/Progress/TerminalBar.hpp"

namespace pwg::detail {

namespace {

constexpr const char* CLEAR_LINE = "\r\x1b[K";

class LiveBars : public LiveLine {
  public:
    void clearLine() override {
        if (!shown_) return;
        try {
            shown_->output().write(CLEAR_LINE);
        } catch (const BarError&) {
            // The bar finds out itself at its next drawing.
        }
    }

    void redrawLine() override {
        if (!shown_ || shown_->lastLine().empty()) return;
        try {
            shown_->output().write("\r" + shown_->lastLine() + "\x1b[K");
        } catch (const BarError&) {
        }
    }

    void add(TerminalBar* bar) {
        bars_.push_back(bar);
        shown_ = bar;
        setLiveLine(this);
    }

    void remove(TerminalBar* bar) {
        bars_.erase(std::remove(bars_.begin(), bars_.end(), bar), bars_.end());
        if (bars_.empty()) {
            shown_ = nullptr;
            if (liveLine() == this) setLiveLine(nullptr);
            return;
        }
        if (shown_ == bar) {
            shown_ = bars_.back();
            redrawLine();
        }
    }

    void show(TerminalBar* bar) {
        if (std::find(bars_.begin(), bars_.end(), bar) != bars_.end()) shown_ = bar;
    }

  private:
    std::vector<TerminalBar*> bars_;
    TerminalBar* shown_ = nullptr;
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
void setShownBar(TerminalBar* bar) {
    liveBars().show(bar);
}

}  // namespace pwg::detail
