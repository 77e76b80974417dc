/*
 * Passes file calls on to a real host platform after checking their names, so the applier can run
 * on real files within set limits. A refused name looks like an ordinary failure: opening gives
 * null, and making or replacing does nothing.
 */
#include "applier/recording_platform.h"

#include "common/dos_name.h"

namespace velmora::applier {

RecordingPlatform::RecordingPlatform(std::string program_path)
    : program_path_(std::move(program_path)), host_(make_host_platform()) {}

bool RecordingPlatform::allowed(std::string_view name) const {
  // The program file is exempt, but only when spelled exactly as given.
  if (!confined_ || name == program_path_) return true;
  const std::string host = dos_to_host_separators(name);
  if (host.empty() || host.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = host.find('/', start);
    // Compares whole parts, so "a/../b" is refused while "a..b" passes. For the last part, substr
    // cuts the oversized length to the end.
    if (host.substr(start, slash - start) == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::unique_ptr<InputFile> RecordingPlatform::open_for_reading(std::string_view name) {
  return allowed(name) ? host_->open_for_reading(name) : nullptr;
}

std::unique_ptr<OutputFile> RecordingPlatform::create_for_writing(std::string_view name) {
  return allowed(name) ? host_->create_for_writing(name) : nullptr;
}

void RecordingPlatform::make_directory(std::string_view name) {
  if (allowed(name)) host_->make_directory(name);
}

void RecordingPlatform::replace_file(std::string_view from, std::string_view to) {
  if (allowed(from) && allowed(to)) host_->replace_file(from, to);
}

std::optional<std::uint64_t> RecordingPlatform::free_space() {
  return free_space_set_ ? free_space_ : host_->free_space();
}

}  // namespace velmora::applier
