// One LZMA-coded section of a compact stream decoded ahead of its reader:
// on a worker thread of its own where the platform gives one, so that on
// two cores the decoder runs while the applier reads, adds and writes. The
// decoded bytes wait in a ring of fixed size that the worker fills and the
// reader empties (one writer, one reader; each waits for the other only
// when the ring is full or empty). Without a worker the reader decodes into
// the ring itself, as it needs the bytes.
//
// The worker only decodes: it reads the section's coded bytes and nothing
// else, and what goes wrong (damage, a failed read) it leaves for the reader
// to report where the bytes stop. It never ends the run itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "applier/patch_reader.h"
#include "applier/platform/platform.h"
#include "stream/format/compact_format.h"
#include "stream/format/lzma_section_decoder.h"

namespace velmora::applier {

// Why the decoded bytes stop short of the section's plain size.
enum class DecodeStop : std::uint8_t { none, damaged, ends_early, read_failed };

class DecodeAhead {
 public:
  // Decodes the section `header` describes from the coded bytes `coded`
  // gives. A section of kWorkerFrom plain bytes or more gets a worker when
  // `platform` has one to give.
  DecodeAhead(Platform& platform, std::unique_ptr<SectionReader> coded, const stream::SectionHeader& header);
  // Stops the worker (at its next step) and joins it.
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // The decoded bytes from the reader's position on, waiting for or making
  // some when there are none; empty when decoding stopped (stop() says why)
  // or every plain byte was taken.
  std::span<const std::uint8_t> available();
  // Consumes the first `count` of the bytes available() gave.
  void take(std::size_t count);
  // Why decoding stopped short, once available() came back empty.
  DecodeStop stop() const { return stop_.load(std::memory_order_acquire); }
  // Coded bytes the decoder left unread, once every plain byte was taken.
  std::uint64_t coded_left() const { return coded_left_; }

  // Sections this large are decoded on a worker: smaller ones (a large
  // pair's codes and operands) take a moment, and each worker holds a ring.
  static constexpr std::uint64_t kWorkerFrom = 4u << 20;

 private:
  // The worker's loop: decodes while the ring has room and sleeps while it
  // is full, until decoding ends or the reader goes.
  static void work(void* self);
  // Decodes into the ring's free room: on the worker until it is full, for
  // the reader until some bytes are there. False once decoding ended (every
  // plain byte decoded, or stopped).
  bool decode_step();
  // Ends decoding for `why` and wakes the reader; false.
  bool finish(DecodeStop why);
  // Whether half the ring or more is free.
  bool half_empty() const { return decoded_.load() - taken_.load() <= ring_.size() / 2; }
  // Wakes the side that sleeps on `waiting`, if it does.
  void wake(std::atomic<std::uint32_t>& waiting);

  Platform& platform_;
  std::unique_ptr<SectionReader> coded_;
  stream::LzmaSectionDecoder decoder_;
  std::uint64_t plain_to_decode_;
  std::uint64_t coded_left_;
  std::vector<std::uint8_t> ring_;
  // Bytes decoded into the ring, and bytes taken from it, since the start.
  std::atomic<std::uint64_t> decoded_{0};
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<DecodeStop> stop_{DecodeStop::none};
  std::atomic<bool> finished_{false};  // decoding ended (stop_ says how)
  std::atomic<bool> quit_{false};      // the reader is gone: the worker stops
  // 1 while the reader (or the worker) sleeps until the other side moves.
  std::atomic<std::uint32_t> reader_waiting_{0};
  std::atomic<std::uint32_t> worker_waiting_{0};
  bool on_worker_ = false;  // set before the worker starts
  std::unique_ptr<Worker> worker_;
};

}  // namespace velmora::applier
