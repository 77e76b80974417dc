// The front end's files on the disk, through stdio; creating and removing a
// file differ between platforms (program_files_*.cpp).
#include <algorithm>
#include <cstdio>

#include "common/dos_name.h"
#include "frontend/file_services.h"
#include "frontend/program_files.h"

namespace velmora {
namespace {

class DiskNewFile final : public FileServices::NewFile {
 public:
  // Takes `file` over and gives it a buffer of its own: glibc ignores the
  // size when it allocates the buffer itself.
  explicit DiskNewFile(std::FILE* file) : file_(file), buffer_(std::make_unique<char[]>(kStreamBufferSize)) {
    // setvbuf must come before any other operation on the stream, so `file` has to arrive unused.
    std::setvbuf(file_, buffer_.get(), _IOFBF, kStreamBufferSize);
  }
  ~DiskNewFile() override {
    if (file_ != nullptr) std::fclose(file_);  // before the buffer goes
  }
  DiskNewFile(const DiskNewFile&) = delete;
  DiskNewFile& operator=(const DiskNewFile&) = delete;

  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i)
      if (std::putc(bytes[i], file_) == EOF) return false;
    return true;
  }
  bool Close() override {
    const bool closed = std::fclose(file_) == 0;
    // fclose gives up the stream even when it fails, so the destructor must not close it again.
    file_ = nullptr;
    return closed;
  }

 private:
  std::FILE* file_;
  std::unique_ptr<char[]> buffer_;
};

class DiskFileServices final : public FileServices {
 public:
  std::string InstallationName(std::string_view dos_name) override { return resolve_dos_name(dos_name); }

  std::optional<std::int64_t> FileLength(const char* name) override {
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return std::nullopt;
    // Stays -1 when the seek fails, and ftell returns -1 on failure, so one test covers both; an
    // empty file gives 0, not nothing.
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
    std::fclose(file);
    if (length < 0) return std::nullopt;
    return length;
  }

  std::optional<std::string> ReadFile(const char* name, std::size_t most) override {
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return std::nullopt;
    std::string content;
    char block[4096];
    std::size_t got;
    // Each read asks for no more than is still wanted: with `most` 5000 and a longer file, 4096
    // bytes and then 904. With `most` 0 nothing is read and the result is an empty string.
    while (content.size() < most &&
           (got = std::fread(block, 1, std::min(sizeof block, most - content.size()), file)) > 0)
      content.append(block, got);
    // The loop also ends on a read error, which only ferror tells from the end of the file, and it
    // must be asked before fclose. Bytes read before an error are dropped.
    const bool read = !std::ferror(file);
    std::fclose(file);
    if (!read) return std::nullopt;
    return content;
  }

  std::unique_ptr<NewFile> CreateNewFile(const char* name, bool executable) override {
    std::FILE* file = velmora::CreateNewFile(name, executable);
    if (file == nullptr) return nullptr;
    return std::make_unique<DiskNewFile>(file);
  }

  // The qualified name reaches the platform's function; plain RemoveFile would be this method
  // calling itself.
  void RemoveFile(const char* name) override { velmora::RemoveFile(name); }
};

}  // namespace

std::unique_ptr<FileServices> CreateDiskFileServices() { return std::make_unique<DiskFileServices>(); }

}  // namespace velmora
