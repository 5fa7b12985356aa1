#include "support/ordered_pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>

#include "support/memory_ledger.h"
#include "support/temp_files.h"
#include "support/worker_threads.h"

namespace tarn {

ItemFootprint file_footprint(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return ItemFootprint{static_cast<size_t>(info.st_size), FileIdentity{info.st_dev, info.st_ino}};
}

bool short_of_resources(int error_code) {
  return error_code == ENOSPC || error_code == EDQUOT || error_code == EMFILE || error_code == ENFILE ||
         error_code == ENOMEM;
}

namespace {

enum class Step : uint8_t { Measure, Prepare, Write, Commit };

// Where an item in flight stands. An item is Preparing from its admission until its prepare
// step has ended, Writing while its write is queued or running, and Written once it waits only
// for its commit and record (also when its verdict wrote nothing).
enum class Phase : uint8_t { Preparing, Prepared, Writing, Written };

struct Slot {
  Phase phase = Phase::Preparing;
  bool retry = false;  // the last step ran short of resources beside other work
  bool granted = false;  // counted at its estimate, its prepare step not settled yet
  std::exception_ptr failure;
  ItemFootprint footprint;  // what the item counts for in flight: measured, then estimated
};

// The step of `count` items from `item` on, one after the other on one worker: many small
// items share one hand-off. A write is always of one item. A measure is of items not admitted
// yet.
struct Task {
  size_t item;
  size_t count;
  Step step;
};

// A run of prepare steps holds at most this many items and, unless it is of one item, this
// many source bytes: the smallest files go many to a hand-off, files of some size a few, and
// large ones each to a worker of its own, so that the decision of the run's first item waits
// little for the rest.
constexpr size_t kMostItemsInARun = 16;
constexpr size_t kMostBytesInARun = size_t{64} << 10;
// Measures, a look at a file each, go many more to a run.
constexpr size_t kMostMeasuresInARun = 64;
// The window: items between admission and record, per worker.
constexpr size_t kItemsPerWorker = 64;
// Where the figure of bytes in flight is read again while an item does not fit: at most this
// often, so that many small items that wait for room do not each pay for a reading.
constexpr std::chrono::milliseconds kLeastBetweenReadings{4};

// What one step came to, kept until its item's slot is updated.
struct StepOutcome {
  StepResult result = StepResult::Done;
  std::exception_ptr failure;
};

class Pipeline {
 public:
  Pipeline(size_t count, const PipelineLimits& limits, const PipelineStages& stages)
      : stages_(stages),
        count_(count),
        end_(count),
        max_items_(limits.max_items != 0 ? limits.max_items : kItemsPerWorker * limits.workers),
        max_bytes_(limits.max_bytes),
        read_max_bytes_(limits.read_max_bytes),
        last_reading_(std::chrono::steady_clock::now()),
        workers_wanted_(limits.workers),
        max_preparing_(limits.workers),
        max_writing_(limits.workers),
        measures_ahead_(stages.measure && !stages.write) {}

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // However run ends, no step runs any more once this is done.
  ~Pipeline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      tasks_.clear();
    }
    wake_.notify_all();
    room_.notify_all();
    workers_.join();
  }

  // Starts the workers, with `lock` held: `workers` for the prepare steps, and as many more when
  // there are writes, so that a write waiting on the disk does not hold up the work on the
  // processors. Where the system or the memory grants fewer than two, the run goes one by one on
  // this thread, as on one core.
  void start(std::unique_lock<std::mutex>& lock) {
    workers_.start(stages_.write ? 2 * workers_wanted_ : workers_wanted_, [this] { work(); });
    if (workers_.size() < 2) {
      stop_workers(lock);
      closing_ = false;
    }
    one_by_one_ = workers_.empty();
    // A prepare step may wait for room that only later writes and records give back: where the
    // workers are fewer than asked for, one of them at least never takes a prepare step, or every
    // worker could wait for room while the writes that would give it back wait for a worker.
    max_preparing_ = stages_.write ? std::clamp<size_t>(workers_.size() - 1, 1, workers_wanted_) : workers_wanted_;
  }

  // Has the workers end and waits for them, with `lock` held and let go meanwhile. closing_ stays
  // set until the caller clears it.
  void stop_workers(std::unique_lock<std::mutex>& lock) {
    closing_ = true;
    wake_.notify_all();
    lock.unlock();
    workers_.join();
    lock.lock();
  }

  void start_workers() {
    std::unique_lock<std::mutex> lock(mutex_);
    start(lock);
  }

  size_t run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (first_ < end_) {
      // Once the item that ran alone is recorded, the run goes back to every worker.
      if (one_by_one_ && alone_until_ != 0 && first_ >= alone_until_ && window_.empty()) {
        alone_until_ = 0;
        closing_ = false;
        start(lock);
      }
      admit(lock);
      if (first_ < decided_ && window_.front().phase == Phase::Written) {
        record_from_first(lock);
      } else if (decided_ < std::min(admitted_, end_) && slot(decided_).phase == Phase::Prepared) {
        decide_next(lock);
      } else if (one_by_one_) {
        // Every item in flight that is neither prepared nor written has its step queued.
        run_step(lock, tasks_.begin());
      } else {
        progress_.wait(lock);
      }
    }
    return end_;
  }

 private:
  Slot& slot(size_t item) { return window_[item - first_]; }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      std::deque<Task>::iterator next;
      wake_.wait(lock, [&] {
        if (closing_) return true;
        next = std::find_if(tasks_.begin(), tasks_.end(), [this](const Task& task) {
          return task.step == Step::Write ? writing_ < max_writing_ : preparing_ < max_preparing_;
        });
        return next != tasks_.end();
      });
      if (closing_) return;
      // Each worker woken wakes the next while work is queued, which spares the calling thread,
      // the one every item passes through, the cost of waking them all.
      if (tasks_.size() > 1) wake_.notify_one();
      if (next->step == Step::Measure) {
        measure_ahead(lock, next);
      } else {
        run_step(lock, next);
      }
    }
  }

  // Measures items before their admission, on a worker. One whose measure throws is measured
  // again when it is admitted, on the calling thread, where what it throws ends the run.
  void measure_ahead(std::unique_lock<std::mutex>& lock, std::deque<Task>::iterator next) {
    const Task task = *next;
    tasks_.erase(next);
    ++executing_;
    ++preparing_;
    lock.unlock();
    std::optional<ItemFootprint> footprints[kMostMeasuresInARun];
    for (size_t k = 0; k < task.count; ++k) {
      try {
        footprints[k] = stages_.measure(task.item + k);
      } catch (...) {
      }
    }
    lock.lock();
    --executing_;
    --preparing_;
    for (size_t k = 0; k < task.count; ++k) {
      const size_t item = task.item + k;
      // Not when this thread has measured and admitted the item meanwhile.
      if (item >= admitted_ && item - admitted_ < ahead_.size()) ahead_[item - admitted_] = footprints[k];
    }
    if (executing_ == 0) progress_.notify_one();
  }

  // Runs the task's steps, item after item. A step that throws or runs short of resources ends
  // the run of steps: the items after it in the run stay unprepared, and its decision sends
  // them back or ends the run before they are decided.
  void run_step(std::unique_lock<std::mutex>& lock, std::deque<Task>::iterator next) {
    const Task task = *next;
    const bool alone = one_by_one_;
    tasks_.erase(next);
    ++executing_;
    ++(task.step == Step::Prepare ? preparing_ : writing_);
    lock.unlock();
    StepOutcome outcomes[kMostItemsInARun];
    size_t ran = 0;
    size_t settled = 0;  // the items of the task whose slots tell their outcome
    while (ran < task.count) {
      StepOutcome& outcome = outcomes[ran];
      const size_t item = task.item + ran++;
      try {
        if (task.step == Step::Prepare && stages_.estimate) {
          const size_t peak = stages_.estimate(item);
          lock.lock();
          // The items before it in the task are settled first: the room it waits for may come
          // only once they are recorded.
          settle(task, outcomes, settled, ran - 1, alone);
          settled = ran - 1;
          const Room room = alone ? Room::Granted : wait_for_room(lock, item, peak);
          lock.unlock();
          if (room == Room::Abandoned) break;
        }
        outcome.result = task.step == Step::Prepare ? stages_.prepare(item) : stages_.write(item);
      } catch (...) {
        outcome.failure = std::current_exception();
      }
      if (outcome.failure || outcome.result == StepResult::ShortOfResources) break;
    }
    lock.lock();
    --executing_;
    --(task.step == Step::Prepare ? preparing_ : writing_);
    settle(task, outcomes, settled, ran, alone);
  }

  // Tells the slots of the task's items from `from` to `to` their outcomes.
  void settle(const Task& task, const StepOutcome* outcomes, size_t from, size_t to, bool alone) {
    // The calling thread waits only for the item it decides or records next, or for every
    // step to end; waking it for any other step would only make it contend for the lock.
    bool awaited = executing_ == 0;
    bool room_given_back = false;
    for (size_t k = from; k < to; ++k) {
      const size_t item = task.item + k;
      Slot& done = slot(item);
      if (done.granted) {
        done.granted = false;
        --granted_preparing_;
        room_given_back = true;
      }
      done.failure = outcomes[k].failure;
      done.retry = !alone && outcomes[k].result == StepResult::ShortOfResources;
      done.phase = task.step == Step::Prepare ? Phase::Prepared : Phase::Written;
      awaited = awaited || item == decided_ || item == first_;
      // A write that threw ends the run at its item: no write after it starts any more.
      if (done.failure && task.step == Step::Write) end_at(item + 1);
    }
    if (awaited) progress_.notify_one();
    if (room_given_back && !waiting_.empty()) room_.notify_all();
  }

  // The run ends after the items before `end`: nothing of theirs is queued any more.
  void end_at(size_t end) {
    end_ = std::min(end_, end);
    room_.notify_all();
    std::erase_if(tasks_, [&](const Task& task) { return task.item >= end; });
    for (Task& task : tasks_) task.count = std::min(task.count, end - task.item);
  }

  enum class Room : uint8_t { Granted, Abandoned };

  // Waits until the estimated peak of `item` fits beside what is in flight, with no earlier item
  // waiting, and counts it in place of the item's measured bytes. The estimate sets the pace
  // only: once the items before it are recorded and no other item is in its prepare step, the
  // item starts whatever its estimate, and the memory account judges what it takes. Abandoned:
  // the run ends before the item (a stop, a fault, a retry of an earlier item, or the end of the
  // run), and its steps are unused.
  Room wait_for_room(std::unique_lock<std::mutex>& lock, size_t item, size_t peak) {
    // What the machine leaves changes as the run goes (what recorded items keep, other work): the
    // figure is read again once an eighth of it has been let in since it was taken.
    if (read_max_bytes_ && !reading_ && admitted_since_reading_ + peak > max_bytes_ / 8) read_again(lock);
    // Most items fit at once, with none waiting before them.
    if (waiting_.empty() && !closing_ && item < end_ && fits_beside_others(item, peak)) {
      grant(item, peak);
      return Room::Granted;
    }
    waiting_.insert(item);
    Room room = Room::Abandoned;
    for (;;) {
      if (closing_ || item >= end_) break;
      const bool first_waiting = *waiting_.begin() == item;
      const bool nothing_before = item == first_ && granted_preparing_ == 0;
      if (first_waiting && (nothing_before || fits_beside_others(item, peak))) {
        grant(item, peak);
        room = Room::Granted;
        break;
      }
      const bool stale = std::chrono::steady_clock::now() - last_reading_ >= kLeastBetweenReadings;
      if (first_waiting && read_max_bytes_ && !reading_ && stale) {
        read_again(lock);
        continue;
      }
      room_.wait_for(lock, kLeastBetweenReadings);
    }
    waiting_.erase(item);
    if (!waiting_.empty()) room_.notify_all();
    return room;
  }

  // Whether `peak` fits beside the other items in flight, or nothing else is in flight.
  bool fits_beside_others(size_t item, size_t peak) const {
    const size_t others = bytes_in_flight_ - window_[item - first_].footprint.bytes;
    return others + peak <= max_bytes_ || others == 0;
  }

  // Takes the figure again for a waiting item; one worker at a time.
  void read_again(std::unique_lock<std::mutex>& lock) {
    reading_ = true;
    take_max_bytes(&lock);
    reading_ = false;
  }

  // Counts the item at its estimated peak in place of its measured bytes.
  void grant(size_t item, size_t peak) {
    Slot& granted = slot(item);
    bytes_in_flight_ = bytes_in_flight_ - granted.footprint.bytes + peak;
    admitted_since_reading_ += peak - std::min(peak, granted.footprint.bytes);
    granted.footprint.bytes = peak;
    granted.granted = true;
    ++granted_preparing_;
  }

  // A step of `item` ran short of resources beside other work: that ends the parallel run. Once
  // the steps that run have ended, the workers end and give back their stacks, and every item
  // after `item` is sent back, whatever its steps had done. From then on every step runs on this
  // thread with nothing else in flight, as on one thread: `step` of `item` runs again with all
  // the room the process has, and no later item can run short for want of what another holds.
  void retry_alone(std::unique_lock<std::mutex>& lock, size_t item, Step step) {
    end_at(item + 1);
    progress_.wait(lock, [&] { return executing_ == 0; });
    stop_workers(lock);
    one_by_one_ = true;
    alone_until_ = item + 1;
    for (; admitted_ > item + 1; --admitted_) {
      if (window_.back().phase != Phase::Preparing && stages_.forget) stages_.forget(admitted_ - 1);
      bytes_in_flight_ -= window_.back().footprint.bytes;
      window_.pop_back();
    }
    // The items sent back are decided again, and a stop or a fault among them comes again.
    end_ = count_;
    decided_ = std::min(decided_, item + 1);
    next_footprint_.reset();
    ahead_.clear();
    Slot& again = slot(item);
    again.retry = false;
    if (step == Step::Prepare) {
      again.phase = Phase::Preparing;
      tasks_.push_back(Task{item, 1, Step::Prepare});
    } else if (step == Step::Write) {
      again.phase = Phase::Writing;
      tasks_.push_front(Task{item, 1, Step::Write});
    }
    // A commit runs again as the item's record comes up, which it now is.
  }

  // Takes max_bytes_ from read_max_bytes_, with the lock released around the reading.
  void take_max_bytes(std::unique_lock<std::mutex>* lock = nullptr) {
    const size_t in_flight = bytes_in_flight_;
    if (lock != nullptr) lock->unlock();
    const size_t max_bytes = read_max_bytes_(in_flight);
    if (lock != nullptr) lock->lock();
    max_bytes_ = max_bytes;
    admitted_since_reading_ = 0;
    last_reading_ = std::chrono::steady_clock::now();
  }

  // Whether the item of `bytes` fits beside what is in flight; where it does not, or much has
  // come in since the figure was taken, it is taken again first.
  bool fits(std::unique_lock<std::mutex>& lock, size_t bytes) {
    if (window_.empty()) return true;
    if (bytes_in_flight_ + bytes <= max_bytes_) {
      if (!read_max_bytes_ || admitted_since_reading_ + bytes <= max_bytes_ / 8) return true;
    } else if (!read_max_bytes_ || std::chrono::steady_clock::now() - last_reading_ < kLeastBetweenReadings) {
      return false;
    }
    // One reading at a time: while a worker takes it, the figure as it stands decides.
    if (!reading_) read_again(lock);
    return bytes_in_flight_ + bytes <= max_bytes_;
  }

  // Admits items in order while the count and the bytes allow, and while no item in flight
  // reads the same file; one by one, only when nothing is in flight. Items come in by the
  // half window, so that the workers take them in runs rather than each alone. A measure that
  // throws ends the run at its item.
  void admit(std::unique_lock<std::mutex>& lock) {
    if (one_by_one_) {
      if (window_.empty() && admitted_ < end_) {
        push_item(ItemFootprint{});
        tasks_.push_back(Task{admitted_ - 1, 1, Step::Prepare});
      }
      return;
    }
    if (window_.size() > max_items_ / 2) return;
    const size_t from = admitted_;
    std::exception_ptr failure;
    while (admitted_ < end_ && window_.size() < max_items_) {
      if (!next_footprint_ && !ahead_.empty() && ahead_.front()) next_footprint_ = ahead_.front();
      if (!next_footprint_) {
        lock.unlock();
        ItemFootprint footprint;
        try {
          if (stages_.measure) footprint = stages_.measure(admitted_);
        } catch (...) {
          failure = std::current_exception();
        }
        lock.lock();
        // A step that threw meanwhile may have ended the run before this item.
        if (failure || admitted_ >= end_) break;
        next_footprint_ = footprint;
      }
      const ItemFootprint& next = *next_footprint_;
      if (!fits(lock, next.bytes)) break;
      if (next.file && std::any_of(window_.begin(), window_.end(),
                                   [&](const Slot& other) { return other.footprint.file == next.file; })) {
        break;
      }
      push_item(next);
      admitted_since_reading_ += next.bytes;
      next_footprint_.reset();
      if (!ahead_.empty()) ahead_.pop_front();
    }
    const size_t queued = tasks_.size();
    queue_prepare_steps(from, admitted_);
    if (failure && admitted_ < end_) {
      // The item comes in as prepared with what its measure threw, which ends the run at it.
      push_item(ItemFootprint{});
      window_.back().phase = Phase::Prepared;
      window_.back().failure = std::move(failure);
      end_at(admitted_);
    }
    queue_measures_ahead();
    if (tasks_.size() > queued) wake_.notify_one();
  }

  // Where the steps write nothing, nothing the run does changes what a measure finds: the
  // workers measure the items up to a window past the admitted ones, which spares this thread,
  // the one that every item passes through, a look at each file.
  void queue_measures_ahead() {
    if (!measures_ahead_) return;
    const size_t to = std::min(end_, admitted_ + max_items_);
    size_t item = admitted_ + ahead_.size();
    if (item >= to) return;
    ahead_.resize(to - admitted_);
    for (; item < to; item += kMostMeasuresInARun) {
      tasks_.push_back(Task{item, std::min(kMostMeasuresInARun, to - item), Step::Measure});
    }
  }

  void push_item(const ItemFootprint& footprint) {
    window_.push_back(Slot{Phase::Preparing, false, false, nullptr, footprint});
    bytes_in_flight_ += footprint.bytes;
    ++admitted_;
  }

  // Queues the prepare steps of the items from `from` to `to` in runs of consecutive items.
  void queue_prepare_steps(size_t from, size_t to) {
    for (size_t item = from; item < to;) {
      size_t count = 1;
      size_t bytes = slot(item).footprint.bytes;
      while (item + count < to && count < kMostItemsInARun &&
             bytes + slot(item + count).footprint.bytes <= kMostBytesInARun) {
        bytes += slot(item + count).footprint.bytes;
        ++count;
      }
      tasks_.push_back(Task{item, count, Step::Prepare});
      item += count;
    }
  }

  void decide_next(std::unique_lock<std::mutex>& lock) {
    const size_t item = decided_;
    if (slot(item).retry) {
      // Once the writes of the items before it have run.
      retry_alone(lock, item, Step::Prepare);
      return;
    }
    if (!slot(item).failure) {
      lock.unlock();
      std::exception_ptr failure;
      Verdict verdict = Verdict::Record;
      try {
        if (stages_.decide) verdict = stages_.decide(item);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      // A step of an earlier item that threw meanwhile ended the run before this one: its
      // verdict is unused, and nothing of it is queued.
      if (item >= end_) return;
      slot(item).failure = failure;
      if (!failure) {
        ++decided_;
        switch (verdict) {
          case Verdict::Write:
            slot(item).phase = Phase::Writing;
            tasks_.push_back(Task{item, 1, Step::Write});
            wake_.notify_one();
            break;
          case Verdict::Record:
            slot(item).phase = Phase::Written;
            break;
          case Verdict::Stop:
            // Nothing past a stop is decided, written or recorded; what is running ends unused.
            decided_ = item;
            end_at(item);
            break;
        }
        return;
      }
    }
    // Thrown when its record comes up, after the records of the items before it.
    decided_ = item + 1;
    slot(item).phase = Phase::Written;
    end_at(item + 1);
  }

  // Commits and records the first item, with the written items after it up to one that failed
  // or is to run again: all in one stretch without the lock, with a termination signal held off
  // from the first commit to the end, where the stretch's commits are made durable.
  void record_from_first(std::unique_lock<std::mutex>& lock) {
    if (window_.front().failure) std::rethrow_exception(window_.front().failure);
    if (window_.front().retry) {
      retry_alone(lock, first_, Step::Write);
      return;
    }
    size_t count = 1;
    while (first_ + count < std::min(decided_, end_) && window_[count].phase == Phase::Written &&
           !window_[count].failure && !window_[count].retry) {
      ++count;
    }
    const bool alone = one_by_one_;
    lock.unlock();
    size_t recorded = 0;
    bool short_of_resources = false;
    std::exception_ptr failure;
    {
      const auto termination_held = temp_files::hold_off_termination();
      try {
        for (; recorded < count; ++recorded) {
          const size_t item = first_ + recorded;
          if (stages_.commit && stages_.commit(item) == StepResult::ShortOfResources && !alone) {
            short_of_resources = true;
            break;
          }
          stages_.record(item);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (stages_.make_durable) stages_.make_durable();
    }
    lock.lock();
    forget_recorded(recorded);
    if (failure) std::rethrow_exception(failure);
    if (short_of_resources) retry_alone(lock, first_, Step::Commit);
  }

  // The first `count` items in the window have their records: they leave it.
  void forget_recorded(size_t count) {
    for (size_t k = 0; k < count; ++k) {
      bytes_in_flight_ -= window_.front().footprint.bytes;
      window_.pop_front();
    }
    first_ += count;
    if (!waiting_.empty()) room_.notify_all();
    // The item that waits for admission is measured again: a name it shares a file with may
    // have been replaced meanwhile, and the file's identity with it.
    next_footprint_.reset();
  }

  const PipelineStages& stages_;
  const size_t count_;
  size_t end_;  // the items that get a record: all, or those before a stop or a fault
  const size_t max_items_;
  size_t max_bytes_;
  const std::function<size_t(size_t)> read_max_bytes_;
  size_t admitted_since_reading_ = 0;  // source bytes
  std::chrono::steady_clock::time_point last_reading_;
  // Prepare steps and write steps each have up to `workers` threads, so that writes waiting on
  // the disk never hold every thread while the processors have work, and prepare steps never
  // hold every thread the run has (see start()).
  const size_t workers_wanted_;
  size_t max_preparing_;
  const size_t max_writing_;

  std::mutex mutex_;
  std::condition_variable wake_;      // for the workers: a task, or the end
  std::condition_variable progress_;  // for the calling thread: a step has ended
  std::condition_variable room_;      // for the workers whose items wait for room: it may have come
  std::set<size_t> waiting_;          // the items that wait for room
  size_t granted_preparing_ = 0;      // items counted at their estimate whose prepare is not settled
  bool reading_ = false;              // a worker takes max_bytes_ from read_max_bytes_ now
  std::deque<Task> tasks_;
  size_t executing_ = 0;  // steps running on the workers
  size_t preparing_ = 0;  // prepare steps among them
  size_t writing_ = 0;    // write steps among them
  bool closing_ = false;
  // Every step on the calling thread, each item admitted once nothing else is in flight.
  bool one_by_one_ = true;
  // Where an item runs again alone: the items up to this one run one by one, then the workers
  // start again. 0: none.
  size_t alone_until_ = 0;

  std::deque<Slot> window_;  // items first_ to admitted_ - 1
  size_t first_ = 0;         // the next item to record
  size_t decided_ = 0;       // the next item to decide
  size_t admitted_ = 0;      // the next item to admit
  size_t bytes_in_flight_ = 0;
  // Measured for item admitted_, which waits for admission, since the last record.
  std::optional<ItemFootprint> next_footprint_;
  // Where the workers measure ahead: the items from admitted_ on that have a measure queued, and
  // its footprint once done.
  const bool measures_ahead_;
  std::deque<std::optional<ItemFootprint>> ahead_;

  WorkerThreads workers_;  // last: started once everything above is in place
};

}  // namespace

size_t run_ordered_pipeline(size_t count, const PipelineLimits& limits, const PipelineStages& stages) {
  memory_ledger::start();
  PipelineLimits within = limits;
  within.workers = std::min(limits.workers, count);
  Pipeline pipeline(count, within, stages);
  if (within.workers > 1) pipeline.start_workers();
  return pipeline.run();
}

}  // namespace tarn
