#include "applier/source.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "applier/input_bytes.h"

namespace velmora::applier {
namespace {
constexpr std::size_t kSourceBlock = 64 * 1024;
constexpr std::uint8_t kOutsideFile = 0xFF;
// out[k] = a[k] + b[k] mod 256, eight bytes at a time: the low seven bits of
// each byte add without carrying into the next, the top bits by xor.
void add_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t* out) {
  constexpr std::uint64_t kLow7 = 0x7F7F'7F7F'7F7F'7F7FULL;
  std::size_t k = 0;
  for (; k + 8 <= a.size(); k += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + k, 8);
    std::memcpy(&y, b.data() + k, 8);
    const std::uint64_t sum = ((x & kLow7) + (y & kLow7)) ^ ((x ^ y) & ~kLow7);
    std::memcpy(out + k, &sum, 8);
  }
  for (; k < a.size(); ++k) out[k] = static_cast<std::uint8_t>(a[k] + b[k]);
}

// A block starts at the 4 KiB boundary below the position that first needs
// it and is read as far as the bytes asked for reach; a later read beyond
// them reads the rest of the block. A diff's short copies from all over the
// file read only their own pages, runs of copies read whole blocks.
constexpr std::int64_t kPage = 4096;

std::int64_t page_above(std::int64_t position) { return (position + kPage - 1) & ~(kPage - 1); }

}  // namespace

Source::Source(std::unique_ptr<InputFile> file)
    : file_(std::move(file)), size_(file_->size()), buffer_(kSourceBlock * std::tuple_size_v<decltype(blocks_)>) {}

void Source::copy_to(Target& target, std::uint64_t count) {
  while (count > 0) {
    const auto bytes = bytes_at_position(count);
    target.write(bytes);
    position_ += static_cast<std::int64_t>(bytes.size());
    count -= bytes.size();
  }
}

Source::Block& Source::block_at(std::int64_t position, std::uint64_t count) {
  Block* oldest = &blocks_[0];
  Block* block = nullptr;
  // Most reads are served by the block the last one was.
  if (Block& last = blocks_[last_];
      last.at >= 0 && position >= last.at && position < last.at + static_cast<std::int64_t>(last.size)) {
    last.used = ++uses_;
    return last;
  }
  for (Block& b : blocks_) {
    if (b.at >= 0 && position >= b.at && position < b.at + static_cast<std::int64_t>(kSourceBlock)) block = &b;
    if (b.used < oldest->used) oldest = &b;
  }
  if (!block) {
    block = oldest;
    block->at = position & ~(kPage - 1);
    block->size = 0;
  }
  block->used = ++uses_;
  last_ = static_cast<std::size_t>(block - blocks_.data());
  const std::int64_t end = block->at + static_cast<std::int64_t>(block->size);
  if (position >= end) {
    // A block begun reads the pages asked for; read on, it reads to its end.
    const std::int64_t block_end = block->at + static_cast<std::int64_t>(kSourceBlock);
    const std::int64_t wanted = position + static_cast<std::int64_t>(std::min<std::uint64_t>(count, kSourceBlock));
    const std::int64_t until = block->size == 0 ? std::min(page_above(wanted), block_end) : block_end;
    const std::int64_t got = file_->read_at(static_cast<std::uint64_t>(end), block_bytes(*block) + block->size,
                                            static_cast<std::size_t>(until - end));
    if (got > 0) block->size += static_cast<std::size_t>(got);
  }
  return *block;
}

std::span<const std::uint8_t> Source::bytes_at(std::int64_t position, std::uint64_t count) {
  static const std::vector<std::uint8_t> outside(4096, kOutsideFile);
  const auto size = static_cast<std::int64_t>(size_);
  std::uint64_t limit = outside.size();
  if (position < 0) limit = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(-position));
  if (position >= 0 && position < size) {
    Block& block = block_at(position, count);
    const auto offset = static_cast<std::size_t>(position - block.at);
    // A failed or short read: the file shrank or broke.
    if (offset >= block.size) {
      block.at = -1;
      return std::span(outside).first(1);
    }
    return std::span<const std::uint8_t>(block_bytes(block) + offset, std::min<std::uint64_t>(count, block.size - offset));
  }
  return std::span(outside).first(static_cast<std::size_t>(std::min(count, limit)));
}

void Source::add_to(Target& target, std::span<const std::uint8_t> differences) {
  std::array<std::uint8_t, 4096> sum;
  while (!differences.empty()) {
    const auto source = bytes_at_position(std::min<std::size_t>(differences.size(), sum.size()));
    add_bytes(source, differences.first(source.size()), sum.data());
    target.write(std::span<const std::uint8_t>(sum.data(), source.size()));
    position_ += static_cast<std::int64_t>(source.size());
    differences = differences.subspan(source.size());
  }
}

namespace {

// A predicted piece: this many bytes, and the lookahead behind them.
constexpr std::size_t kCodePiece = 4096;

}  // namespace

bool Source::map_code(std::vector<stream::code::Shift> map) {
  InputBytes bytes(*file_);
  view_ = stream::code::read_program_view(bytes);
  map_ = stream::code::AddressMap(std::move(map));
  return view_.has_value();
}

void Source::begin_code(std::uint64_t count) {
  predictor_.reset();
  predicted_at_ = predicted_end_ = 0;
  if (position_ < 0) return;
  const auto begin = static_cast<std::uint64_t>(position_);
  code_end_ = begin + count;
  predictor_.emplace(*view_, map_, begin, code_end_);
  old_piece_.resize(kCodePiece + stream::code::CodePredictor::kLookahead);
  predicted_.resize(old_piece_.size());
}

void Source::predict_piece() {
  const std::uint64_t at = predictor_->next();
  std::size_t have = 0;
  // The piece and its lookahead, or the rest of the add.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(old_piece_.size(), code_end_ - at));
  while (have < want) {
    const auto bytes = bytes_at(static_cast<std::int64_t>(at + have), want - have);
    std::copy(bytes.begin(), bytes.end(), old_piece_.begin() + static_cast<std::ptrdiff_t>(have));
    have += bytes.size();
  }
  predicted_at_ = 0;
  predicted_end_ = predictor_->predict(std::span(old_piece_).first(want), predicted_.data());
}

void Source::add_code_to(Target& target, std::span<const std::uint8_t> differences) {
  if (!predictor_) return add_to(target, differences);
  std::array<std::uint8_t, kCodePiece> sum;
  while (!differences.empty()) {
    if (predicted_at_ == predicted_end_) predict_piece();
    const std::size_t n = std::min({differences.size(), predicted_end_ - predicted_at_, sum.size()});
    add_bytes(std::span(predicted_).subspan(predicted_at_, n), differences.first(n), sum.data());
    target.write(std::span<const std::uint8_t>(sum.data(), n));
    predicted_at_ += n;
    position_ += static_cast<std::int64_t>(n);
    differences = differences.subspan(n);
  }
}

}  // namespace velmora::applier
