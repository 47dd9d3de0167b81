// A service manager held in memory, in place of sd-bus: the timers given,
// and the state of each unit named (others "not-found").
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quillpost-status/unit_source.hpp"

namespace status {

class MemoryUnits : public UnitSource {
 public:
  MemoryUnits(std::vector<TimerUnit> timers, std::map<std::string, UnitState> units)
      : timers_(std::move(timers)), units_(std::move(units)) {}

  base::Result<std::vector<TimerUnit>> timers() override { return timers_; }

  base::Result<UnitState> unitState(const std::string& name) override {
    const auto found = units_.find(name);
    if (found == units_.end()) {
      UnitState missing;
      missing.loadState = "not-found";
      missing.activeState = "inactive";
      return missing;
    }
    return found->second;
  }

 private:
  std::vector<TimerUnit> timers_;
  std::map<std::string, UnitState> units_;
};

}  // namespace status
