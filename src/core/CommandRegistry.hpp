#pragma once
// Commands that addons add to the command line after "share", in the order
// they were registered. Each brings its help text and a function that adds
// the command's own options to its parser.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

class ArgParser;

struct CommandEntry {
    std::string help;
    std::function<void(ArgParser&)> setupFunction;
};

class CommandRegistry {
  public:
    // Adds a command, or replaces the entry of a name that is there already
    // (its place in the order stays).
    void add(const std::string& name, CommandEntry entry) {
        for (auto& [existing, slot] : entries_) {
            if (existing == name) {
                slot = std::move(entry);
                return;
            }
        }
        entries_.emplace_back(name, std::move(entry));
    }

    bool contains(const std::string& name) const {
        for (const auto& entry : entries_)
            if (entry.first == name) return true;
        return false;
    }

    const std::vector<std::pair<std::string, CommandEntry>>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<std::pair<std::string, CommandEntry>> entries_;
};

}  // namespace pwg
