/*
 * Decodes one section into a ring that one side fills and the other drains. decoded_ and taken_
 * count bytes since the start and never go back: their difference is what waits in the ring, and
 * either one modulo the ring size is a position in it. The reader alternates available() and
 * take(), while decode_step() runs on the worker or, without one, inside available(). A side that
 * must wait raises its flag, looks at the counters again and only then sleeps, so a change in
 * between is not missed.
 */
#include "applier/decode_ahead.h"

#include <algorithm>
#include <cstring>

namespace velmora::applier {
namespace {

// A worker's ring holds a few of the decoder's steps; a section decoded by
// its reader needs only one step's room.
constexpr std::size_t kWorkerRing = 512u << 10;
constexpr std::size_t kReaderRing = 64u << 10;

}  // namespace

DecodeAhead::DecodeAhead(Platform& platform, std::unique_ptr<SectionReader> coded, const stream::SectionHeader& header)
    : platform_(platform), coded_(std::move(coded)), decoder_(header), plain_to_decode_(header.plain_size),
      coded_left_(header.coded_size) {
  const bool ahead = header.plain_size >= kWorkerFrom;
  // An empty section still gets one byte, and a small one no more than it needs: 10,000 plain
  // bytes make a 10,000-byte ring.
  ring_.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(header.plain_size, 1, ahead ? kWorkerRing : kReaderRing)));
  // Set before the thread starts, because decode_step() reads it there; it changes below only when
  // there is no thread.
  on_worker_ = ahead;
  if (ahead) worker_ = platform_.start_worker(&DecodeAhead::work, this);
  if (!worker_) on_worker_ = false;
}

DecodeAhead::~DecodeAhead() {
  // quit_ goes up before the flag is read, so a worker about to sleep either sees it or is woken.
  quit_.store(true);
  wake(worker_waiting_);
  worker_.reset();
}

void DecodeAhead::work(void* self) {
  auto& d = *static_cast<DecodeAhead*>(self);
  while (!d.quit_.load(std::memory_order_relaxed) && d.decode_step()) {
    // The ring is full: sleep until the reader has emptied half of it, so
    // that each wake is worth a long step.
    d.worker_waiting_.store(1);
    if (!d.half_empty() && !d.quit_.load()) d.platform_.wait_while(d.worker_waiting_, 1);
    d.worker_waiting_.store(0);
  }
}

bool DecodeAhead::decode_step() {
  for (;;) {
    if (plain_to_decode_ == 0) return finish(DecodeStop::none);
    const std::uint64_t decoded = decoded_.load(std::memory_order_relaxed);
    const std::size_t room = ring_.size() - static_cast<std::size_t>(decoded - taken_.load(std::memory_order_acquire));
    if (room == 0) return true;
    const auto at = static_cast<std::size_t>(decoded % ring_.size());
    // One step stops at the ring's end: in a ring of 65,536 with 130,000 decoded and 100,000
    // taken, room is 35,536 but `at` is 64,464, so want is 1,072.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(std::min(room, ring_.size() - at), plain_to_decode_));
    std::span<const std::uint8_t> coded;
    if (coded_left_ > 0) {
      coded = coded_->available();
      if (coded.empty()) return finish(DecodeStop::read_failed);
      coded = coded.first(static_cast<std::size_t>(std::min<std::uint64_t>(coded.size(), coded_left_)));
    }
    const auto step = decoder_.step(coded, want);
    if (step.damaged) return finish(DecodeStop::damaged);
    coded_->take(step.coded_used);
    coded_left_ -= step.coded_used;
    // A step that neither takes nor gives a byte would repeat for ever.
    if (step.plain.empty() && step.coded_used == 0) return finish(DecodeStop::ends_early);
    std::memcpy(ring_.data() + at, step.plain.data(), step.plain.size());
    plain_to_decode_ -= step.plain.size();
    // Stored after the copy, so the reader never sees a count whose bytes are not yet in the ring.
    decoded_.store(decoded + step.plain.size());
    if (reader_waiting_.load() != 0) wake(reader_waiting_);
    // A reader decoding for itself stops at the first bytes.
    if (!on_worker_ && !step.plain.empty()) return true;
  }
}

bool DecodeAhead::finish(DecodeStop why) {
  // The reason goes in before finished_, so a reader that sees the end also finds why.
  stop_.store(why);
  finished_.store(true);
  wake(reader_waiting_);
  return false;
}

void DecodeAhead::wake(std::atomic<std::uint32_t>& waiting) {
  if (waiting.exchange(0) != 0) platform_.wake(waiting);
}

std::span<const std::uint8_t> DecodeAhead::available() {
  const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t decoded = decoded_.load(std::memory_order_acquire);
    if (decoded != taken) {
      const auto at = static_cast<std::size_t>(taken % ring_.size());
      return std::span<const std::uint8_t>(ring_.data() + at,
                                           static_cast<std::size_t>(std::min<std::uint64_t>(decoded - taken, ring_.size() - at)));
    }
    if (finished_.load()) {
      // The last bytes may have come with the end.
      if (decoded_.load() != taken) continue;
      return {};
    }
    if (!on_worker_) {
      // The ring is empty here, so this brings bytes or sets finished_; the loop then looks again.
      decode_step();
      continue;
    }
    reader_waiting_.store(1);
    if (decoded_.load() == taken && !finished_.load()) platform_.wait_while(reader_waiting_, 1);
    reader_waiting_.store(0);
  }
}

void DecodeAhead::take(std::size_t count) {
  taken_.store(taken_.load(std::memory_order_relaxed) + count);
  if (worker_waiting_.load() != 0 && half_empty()) wake(worker_waiting_);
}

}  // namespace velmora::applier
