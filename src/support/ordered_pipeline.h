// Many items taken through read → work → decide → write → commit and record, the work and the
// writes on several threads, the decisions, commits and records on the calling thread in the
// items' order, so that the outcome is that of handling one item after the other.
//
//   PipelineStages stages;
//   stages.measure = [&](size_t i) { return ItemFootprint{size_of(i), identity_of(i)}; };
//   stages.prepare = [&](size_t i) { results[i] = compute(i); return StepResult::Done; };
//   stages.record = [&](size_t i) { store(std::move(results[i])); };
//   run_ordered_pipeline(items.size(), PipelineLimits{available_cores(), 0, budget}, stages);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace tarn {

// Which file an item reads: items naming the same file are never in flight together.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What an item will hold from its admission to its record: at first what its measure tells, and
// from its estimate on (where the stages have one) what that tells.
struct ItemFootprint {
  size_t bytes = 0;
  std::optional<FileIdentity> file;
};

// A footprint of the file at `path` (following links); an empty one when it cannot be looked at
// or is no regular file.
ItemFootprint file_footprint(const char* path);

// Whether a failure with this errno may come from other work in flight holding what was wanted:
// disk space or quota (ENOSPC, EDQUOT), descriptors (EMFILE, ENFILE) or memory (ENOMEM).
bool short_of_resources(int error_code);

enum class StepResult : uint8_t {
  Done,
  // The step failed for want of something that other items in flight may have been holding
  // (memory, disk space, descriptors), and left the outcome it gives when nothing else is in
  // flight, with nothing shown yet. Where other items were in flight, that outcome is not taken:
  // every later item is sent back, and the step runs once more alone, once the steps in flight
  // have ended; once the item is recorded, the run goes back to every worker. Where nothing else
  // was in flight, it is the item's outcome.
  ShortOfResources,
};

enum class Verdict : uint8_t {
  Write,   // the write step runs, then the commit and the record
  Record,  // nothing to write: straight to the commit and the record
  Stop,    // this item and every later one get no commit and no record
};

struct PipelineLimits {
  size_t workers = 1;
  // Items between their admission and their record; 0 means 64 per worker.
  size_t max_items = 0;
  // Source bytes in flight. An item larger than this is admitted only when nothing else is in
  // flight, and nothing is admitted beside it.
  size_t max_bytes = size_t{64} << 20;
  // When set, max_bytes is taken from it again as the run goes, since what the machine leaves
  // changes: once an eighth of the last figure has been admitted since it was taken, and when an
  // item does not fit (at most every few milliseconds). Given the bytes in flight then, which is
  // all the run's items may be holding. Called on any thread, one call at a time.
  std::function<size_t(size_t)> read_max_bytes;
};

// The steps of one item i. `prepare` and `write` run on any thread and must touch only item i's
// own data. `measure`, `decide`, `commit`, `make_durable`, `record` and `forget` run on the
// calling thread, `decide`, `commit` and `record` in ascending order of i.
struct PipelineStages {
  // Before prepare, and again after each record while the item waits for admission (what it
  // reads can be replaced meanwhile); not when the run goes one by one. Empty: nothing is measured.
  std::function<ItemFootprint(size_t)> measure;
  // Runs on the worker just before prepare, and tells what the item will hold at its peak, in the
  // units of max_bytes (an estimate from the text it has read, say), in place of its measured
  // bytes. The estimate sets the pace only: the item's prepare starts once it fits beside what is
  // in flight with no earlier item waiting, or once the items before it are recorded and no other
  // item is in its prepare step, whatever it says. Empty: the measured bytes stand.
  std::function<size_t(size_t)> estimate;
  std::function<StepResult(size_t)> prepare;
  std::function<Verdict(size_t)> decide;  // empty: always Verdict::Record
  // Makes the item's outcome ready without showing it (a new file written beside the old one).
  std::function<StepResult(size_t)> write;
  // Shows the outcome that write made ready (the new file put in the old one's place). The commit
  // and the record of an item are one step as far as a termination signal goes (see
  // temp_files::TerminationHold): the process ends after an item's record, before the next
  // commit, never between an item's commit and its record unless the record cannot be written
  // within about a second. Empty: nothing to commit.
  std::function<StepResult(size_t)> commit;
  // Makes the commits since its last call durable: commits come in stretches of consecutive
  // items, and this ends each stretch, so that many can share one sync. Empty: nothing to do.
  std::function<void()> make_durable;
  std::function<void(size_t)> record;
  // Drops what estimate(i), prepare(i) and write(i) left, when a retry of an earlier item sends
  // item i back; its steps run again later. Empty: nothing to drop.
  std::function<void(size_t)> forget;
};

// Takes items 0 to count - 1 through the stages and returns how many were recorded: `count`, or
// the index of the item whose verdict was Stop. An exception thrown by a step, on any thread, is
// thrown again from here at that item's place in the order, once no step runs any more: the items
// before it are committed and recorded, no item after it is. Steps of later items that had
// started, or that workers took up before the throw was known, may still have run; what they
// left is not forgotten, only unused. With one worker, and for an item that runs again alone,
// every step runs on the calling thread, item by item.
size_t run_ordered_pipeline(size_t count, const PipelineLimits& limits, const PipelineStages& stages);

}  // namespace tarn
