// What the diffs of one composition are told: where their progress and
// notices go, and what their index of an old file may take.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "composer/diff/diff.h"

namespace velmora::composer {

// Called with the file being diffed (empty once all are done), work done and
// total work.
using ComposeProgress = std::function<void(const std::string& file, std::uint64_t done, std::uint64_t total)>;
// Called with a sentence for the publisher: how a file's diff kept within
// the memory budget ("game.pak: bounded mode: ...").
using ComposeNotice = std::function<void(const std::string& text)>;

struct Composing {
  const ComposeProgress& progress;
  const ComposeNotice& notice;
  std::uint64_t index_bytes = 0;  // the memory budget's share for an old file's index

  // The progress of the diff of the file `name`.
  diff::DiffProgress progress_of(const std::string& name) const {
    if (!progress) return {};
    return [this, name](std::uint64_t done, std::uint64_t total) { progress(name, done, total); };
  }
  // The budget of the diff of the file `name`, its notices named after it.
  diff::DiffBudget budget_of(const std::string& name) const {
    diff::DiffBudget budget{index_bytes, {}};
    if (notice) budget.notice = [this, name](const std::string& text) { notice(name + ": " + text); };
    return budget;
  }
  // Tells the progress that every diff is done.
  void all_done() const {
    if (progress) progress("", 1, 1);
  }
};

}  // namespace velmora::composer
