// A section decoded ahead: on the host's workers and by the reader itself,
// every byte arrives in order however the reader takes them, and each way
// decoding stops short is told to the reader where the bytes end, never
// hanging either side; a reader that leaves early stops the worker.
#include "applier/decode_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "applier/platform/memory_platform.h"
#include "stream/writer/compact_encoder.h"

namespace velmora::applier {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Coded bytes in memory, whose reads fail from `fails_from` on.
class CodedFile final : public InputFile {
 public:
  CodedFile(Bytes bytes, std::uint64_t fails_from) : bytes_(std::move(bytes)), fails_from_(fails_from) {}
  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    if (offset >= fails_from_) return -1;
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::size_t>({size, bytes_.size() - offset, static_cast<std::size_t>(fails_from_ - offset)});
    std::memcpy(buffer, bytes_.data() + offset, n);
    return static_cast<std::int64_t>(n);
  }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  Bytes bytes_;
  std::uint64_t fails_from_;
};

// Plain bytes that code well but not to nothing: repeated runs with noise.
Bytes plain_of(std::size_t size) {
  std::mt19937 rng(7);
  Bytes plain(size);
  for (std::size_t k = 0; k < size; ++k) plain[k] = static_cast<std::uint8_t>(k % 251 < 40 ? rng() : k / 7);
  return plain;
}

// Coded quickly (the decoder reads any level alike), once per size.
stream::CodedSection coded_of(const Bytes& plain) {
  static std::map<std::size_t, stream::CodedSection> coded;
  auto [at, made] = coded.try_emplace(plain.size());
  if (made) at->second = stream::encode_section(plain, stream::LzmaSettings{.level = 1});
  return at->second;
}

enum class Damage { none, not_lzma, cut_short, read_fails };

struct Case {
  const char* name;
  std::size_t plain_size;
  bool host;  // the host's workers, else the reader decodes (in-memory platform)
  Damage damage;
  DecodeStop stop;
};

// Reads the section through DecodeAhead in pieces of random sizes; returns
// the bytes read until available() came back empty.
Bytes read_all(DecodeAhead& ahead, std::uint64_t plain_size) {
  std::mt19937 rng(11);
  Bytes read;
  while (read.size() < plain_size) {
    const auto bytes = ahead.available();
    if (bytes.empty()) break;
    const std::size_t n = std::min<std::size_t>(bytes.size(), rng() % 3 == 0 ? 1 : 1 + rng() % 70000);
    read.insert(read.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    ahead.take(n);
  }
  return read;
}

TEST(DecodeAheadTest, EveryByteArrivesOrTheReaderLearnsWhyNot) {
  const Case cases[] = {
      {"a small section, decoded by its reader", 200'000, true, Damage::none, DecodeStop::none},
      {"a large section on a worker", 5'000'000, true, Damage::none, DecodeStop::none},
      {"a large section without workers", 5'000'000, false, Damage::none, DecodeStop::none},
      {"no LZMA stream, on a worker", 5'000'000, true, Damage::not_lzma, DecodeStop::damaged},
      {"no LZMA stream, by the reader", 5'000'000, false, Damage::not_lzma, DecodeStop::damaged},
      {"coded bytes cut short, on a worker", 5'000'000, true, Damage::cut_short, DecodeStop::ends_early},
      {"coded bytes cut short, by the reader", 5'000'000, false, Damage::cut_short, DecodeStop::ends_early},
      {"a read that fails, on a worker", 5'000'000, true, Damage::read_fails, DecodeStop::read_failed},
  };
  const auto host = make_host_platform();
  MemoryPlatform memory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes plain = plain_of(c.plain_size);
    stream::CodedSection coded = coded_of(plain);
    ASSERT_EQ(coded.header.method, stream::Method::lzma);
    std::uint64_t fails_from = UINT64_MAX;
    if (c.damage == Damage::not_lzma) coded.bytes[0] = 0x80;  // a range coder starts with a 0 byte
    if (c.damage == Damage::cut_short) {
      coded.bytes.resize(coded.bytes.size() / 2);
      coded.header.coded_size = coded.bytes.size();
    }
    if (c.damage == Damage::read_fails) fails_from = coded.bytes.size() / 2;
    auto file = std::make_shared<CodedFile>(coded.bytes, fails_from);
    DecodeAhead ahead(c.host ? *host : memory, std::make_unique<SectionReader>(file, 0), coded.header);

    const Bytes read = read_all(ahead, c.plain_size);
    ASSERT_LE(read.size(), plain.size());
    if (c.damage != Damage::not_lzma) {
      EXPECT_TRUE(std::equal(read.begin(), read.end(), plain.begin()));
    }
    if (c.stop == DecodeStop::none) {
      EXPECT_EQ(read.size(), plain.size());
      EXPECT_EQ(ahead.coded_left(), 0u);
    } else {
      EXPECT_LT(read.size(), plain.size());
      EXPECT_TRUE(ahead.available().empty());  // and stays so
      EXPECT_EQ(ahead.stop(), c.stop);
    }
  }
}

TEST(DecodeAheadTest, AReaderThatLeavesEarlyStopsItsWorker) {
  const auto host = make_host_platform();
  const Bytes plain = plain_of(6'000'000);
  const stream::CodedSection coded = coded_of(plain);
  for (const std::size_t taken : {std::size_t{0}, std::size_t{100}, std::size_t{3'000'000}}) {
    SCOPED_TRACE(taken);
    auto ahead = std::make_unique<DecodeAhead>(*host, std::make_unique<SectionReader>(
                                                          std::make_shared<CodedFile>(coded.bytes, UINT64_MAX), 0),
                                               coded.header);
    for (std::size_t left = taken; left > 0;) {
      const auto bytes = ahead->available();
      const std::size_t n = std::min(left, bytes.size());
      ahead->take(n);
      left -= n;
    }
    ahead.reset();  // returns: the worker saw the reader go
  }
}

}  // namespace
}  // namespace velmora::applier
