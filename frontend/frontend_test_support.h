// Fixtures shared by the front end's tests: a scratch folder to run in, a
// message box and a console that record what they are given, files of
// given sizes, and a lowered file size limit standing in for a full disk.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/console_sink.h"
#include "frontend/modal_message_box.h"
#include "payloads/update_payload.h"

namespace velmora::testing {

namespace fs = std::filesystem;

// A fresh folder that is the current directory for the test's duration.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    do dir_ = fs::temp_directory_path() / ("velmora_frontend_" + std::to_string(random()));
    while (!fs::create_directory(dir_));
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_, previous_;
};

struct ShownMessage {
  std::string caption, text;
  bool operator==(const ShownMessage&) const = default;
};

// Records every box instead of showing it; `on_show` runs while the box
// would be on the screen.
class RecordingMessageBox final : public ModalMessageBox {
 public:
  void Show(const std::string& caption, const std::string& text) override {
    shown.push_back({caption, text});
    if (on_show) on_show();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const ShownMessage& m : shown) out.push_back(m.text);
    return out;
  }
  std::vector<ShownMessage> shown;
  std::function<void()> on_show;
};

class RecordingConsole final : public ConsoleSink {
 public:
  void ProgramStarted() override {
    ++starts;
    text += "<start>";
  }
  void Write(std::string_view output) override { text += output; }
  void Idle() override { ++idles; }
  int starts = 0;
  int idles = 0;
  std::string text;
};

// A payload over bytes the test owns; the bytes and count must outlive it.
struct TestPayload {
  explicit TestPayload(std::vector<std::uint8_t> b)
      : bytes(std::move(b)), count(static_cast<std::int32_t>(bytes.size())) {}
  explicit TestPayload(std::string_view text) : TestPayload(std::vector<std::uint8_t>(text.begin(), text.end())) {}
  TestPayload(const TestPayload&) = delete;
  TestPayload& operator=(const TestPayload&) = delete;
  UpdatePayload payload() const { return {bytes.data(), &count}; }

  std::vector<std::uint8_t> bytes;
  std::int32_t count;
};

#ifndef _WIN32
// Lowers the largest file this process may write; writes beyond it fail as
// on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_handler_;
};

#endif

// A file of `size` bytes (sparse, so large sizes cost nothing).
inline void MakeFileOfSize(const fs::path& path, std::uintmax_t size) {
  std::ofstream(path, std::ios::binary).put('x');
  fs::resize_file(path, size);
}

inline std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velmora::testing
