// Feeds arbitrary patch streams to the applier's interpreter. Every input
// must end with exit status 0, or 255 after a fatal message: no crash, no
// hang, no leak. Files are written only under relative names inside the
// scratch directory the fuzzer starts in, and are removed after each input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "applier/applier.h"
#include "applier/recording_platform.h"

namespace {

namespace fs = std::filesystem;
using velmora::applier::OutputFile;
using velmora::applier::RecordingPlatform;

// Writes beyond a cap are dropped (writes are never examined), so inputs full
// of long copies stay fast without changing what the interpreter does.
class CappedOutput final : public OutputFile {
 public:
  explicit CappedOutput(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}
  void write(const void* data, std::size_t size) override {
    if (written_ + size > kCap) return;
    written_ += size;
    file_->write(data, size);
  }
  void close() override { file_->close(); }

 private:
  static constexpr std::size_t kCap = 1 << 20;
  std::unique_ptr<OutputFile> file_;
  std::size_t written_ = 0;
};

class FuzzPlatform final : public RecordingPlatform {
 public:
  using RecordingPlatform::RecordingPlatform;
  std::unique_ptr<OutputFile> create_for_writing(std::string_view name) override {
    auto file = RecordingPlatform::create_for_writing(name);
    return file ? std::make_unique<CappedOutput>(std::move(file)) : nullptr;
  }
};

fs::path& scratch() {
  static fs::path dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/applier_fuzz_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  scratch() = pattern;
  fs::current_path(scratch());
  std::atexit([] { fs::remove_all(scratch()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& entry : fs::directory_iterator(scratch())) fs::remove_all(entry.path());
  // A few files for the stream's names to find.
  std::ofstream("old.txt") << "0123456789";
  fs::create_directory("dir");
  std::ofstream("patch.bin", std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  FuzzPlatform platform("patch.bin");
  platform.confine_to_current_directory();
  platform.set_free_space(1'000'000);
  const int status = velmora::applier::run_applier(platform);
  if (status != 0 && status != 255) std::abort();
  if (status == 255 && (platform.err.empty() || platform.err.back() != '\n')) std::abort();
  if (status == 0 && !platform.out.ends_with("\npatch successfully applied\n")) std::abort();
  return 0;
}
