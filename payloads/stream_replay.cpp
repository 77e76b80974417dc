/*
 * Applies a decoded stream's commands, in their order, to the files in the map. At most one target
 * and one source are open at a time: data commands append to the target, from the stream's literal
 * bytes or from the source at the cursor, and closetarget checks the result before it enters the
 * map. A failed check throws and ends the run, leaving in place what earlier commands did to the
 * map.
 */
#include "payloads/stream_replay.h"

#include <optional>

#include "applier/stream_format.h"
#include "common/crc32.h"

namespace velmora {

using stream::Command;

namespace {

class Replay {
 public:
  Replay(const DecodedStream& stream, FileMap& files) : stream_(stream), files_(files) {}

  void run() {
    for (const DecodedCommand& c : stream_.commands) execute(c);
  }

 private:
  [[noreturn]] static void fail(const std::string& message) { throw StreamError(message); }

  void execute(const DecodedCommand& c) {
    switch (static_cast<Command>(c.code)) {
      case Command::end:
      case Command::print:
      case Command::checkspace: return;
      case Command::findsource:
        if (c.count > stream::kMaxFindsourceNames) fail("too many files in findsource");
        // String 0 is the message to fail with; the names to look for start at 1.
        for (std::size_t k = 1; k < c.strings().size(); ++k)
          if (!files_.contains(c.strings()[k])) fail(c.strings()[0]);
        return;
      case Command::checksource: check_source(c); return;
      case Command::opentarget:
        if (target_) fail("target already open");
        target_.emplace();
        target_name_ = c.strings()[0];
        return;
      case Command::closetarget: close_target(c); return;
      case Command::opensource: {
        if (source_) fail("source already open");
        const auto it = files_.find(c.strings()[0]);
        if (it == files_.end()) fail("couldn't open " + c.strings()[0]);
        source_ = it->second;
        cursor_ = 0;
        return;
      }
      case Command::closesource:
        if (!source_) fail("source not open");
        source_.reset();
        return;
      case Command::movefile: {
        auto it = files_.find(c.strings()[0]);
        if (it == files_.end()) fail("movefile: no file " + c.strings()[0]);
        // The content is taken out before the erase, so moving a file to its own name keeps it. A
        // file already under the new name is replaced.
        std::vector<std::uint8_t> content = std::move(it->second);
        files_.erase(it);
        files_[c.strings()[1]] = std::move(content);
        return;
      }
      default: data_command(c); return;
    }
  }

  // A missing file counts as size 0 and checksum 0. The operands are the old size and checksum,
  // then the new ones: matching the old pair passes, and matching the new pair only changes the
  // message of the failure.
  void check_source(const DecodedCommand& c) {
    const auto it = files_.find(c.strings()[0]);
    const std::uint32_t size = it == files_.end() ? 0 : static_cast<std::uint32_t>(it->second.size());
    const std::uint32_t crc = it == files_.end() ? 0 : crc32(it->second);
    if (size == c.longs()[0] && crc == c.longs()[1]) return;
    if (size == c.longs()[2] && crc == c.longs()[3]) fail("file is already patched");
    fail("unable to patch '" + c.strings()[0] + "' file is different");
  }

  void close_target(const DecodedCommand& c) {
    if (!target_) fail("target not open");
    if (target_->size() != c.longs()[0] || crc32(*target_) != c.longs()[1]) fail("checksum failure on " + target_name_);
    files_[target_name_] = std::move(*target_);
    // A moved-from optional still holds a value, so without the reset the next opentarget would
    // fail as already open.
    target_.reset();
  }

  void data_command(const DecodedCommand& c) {
    const DataKind kind = data_kind(c.code);
    if ((kind == DataKind::insert || kind == DataKind::copy || kind == DataKind::replace) && !target_)
      fail(std::string(command_name(c.code)) + " without a target");
    if (kind != DataKind::insert && !source_) fail(std::string(command_name(c.code)) + " without a source");
    switch (kind) {
      case DataKind::insert:
      case DataKind::replace: {
        // The literals stand in for as many source bytes, so the cursor steps over those: a
        // replace of 3 at position 10 leaves it at 13.
        if (kind == DataKind::replace) move(c.count);
        const auto* bytes = stream_.data.data() + c.literal_offset;
        target_->insert(target_->end(), bytes, bytes + c.count);
        return;
      }
      case DataKind::copy:
        // A copy may end exactly at the source's end: from 90 in a source of 100 bytes, 10 pass
        // and 11 throw.
        if (cursor_ + c.count > source_->size()) fail("copy past the end of the source");
        target_->insert(target_->end(), source_->begin() + static_cast<std::ptrdiff_t>(cursor_),
                        source_->begin() + static_cast<std::ptrdiff_t>(cursor_ + c.count));
        cursor_ += c.count;
        return;
      case DataKind::skip:
      case DataKind::back: move(seek_distance(c)); return;
      case DataKind::none: fail("unknown patch command");
    }
  }

  void move(std::int64_t distance) {
    // Signed, so that 5 moved by -8 shows as -3 and is refused instead of wrapping to a huge
    // position.
    const std::int64_t to = static_cast<std::int64_t>(cursor_) + distance;
    if (to < 0) fail("source position moved before the start");
    cursor_ = static_cast<std::uint64_t>(to);
  }

  const DecodedStream& stream_;
  FileMap& files_;
  std::optional<std::vector<std::uint8_t>> target_;
  std::string target_name_;
  std::optional<std::vector<std::uint8_t>> source_;  // a copy: a block may replace the file it reads
  std::uint64_t cursor_ = 0;
};

}  // namespace

void replay(const DecodedStream& stream, FileMap& files) { Replay(stream, files).run(); }

}  // namespace velmora
