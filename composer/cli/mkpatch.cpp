// mkpatch: makes self-applying update programs and lists existing ones.
//
//   mkpatch compose MANIFEST --old DIR --new DIR -o PROGRAM [--memory SIZE] [--target T | --applier IMAGE]
//   mkpatch file OLD NEW -o PROGRAM [--title TEXT] [--written] [--memory SIZE] [--target T | --applier IMAGE]
//   mkpatch dir OLD_DIR NEW_DIR -o PROGRAM [--title TEXT] [--written] [--keep-removed] [--memory SIZE] [--target T | --applier IMAGE]
//   mkpatch attach PROGRAM -o PROGRAM [--target T | --applier IMAGE]
//   mkpatch list PROGRAM [--summary]
//
// Every command that makes a program also takes --sign-with CERT KEY, which
// signs the (Windows) program with osslsigncode before it gets its name.
// Those that compose take --memory SIZE, the composition's memory budget
// (default: half the physical memory); past it a diff bounds its index of
// the old file and says so.
//
// `file` and `dir` write the default form (kDefaultStreamForm) unless
// --written; `compose` the form its manifest names (the same default).
//
// Exit status 0 on success; 1 with a one-line reason on stderr otherwise
// (for `list`, also when the program breaks a rule or limit).
#include <signal.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "composer/output/applier_image.h"
#include "composer/compose/compose_stream.h"
#include "composer/compose/memory_budget.h"
#include "composer/inputs/input_file.h"
#include "composer/output/program_file.h"
#include "composer/inputs/manifest.h"
#include "composer/listing/patch_listing.h"
#include "composer/output/program_signing.h"
#include "composer/listing/stream_check.h"
#include "composer/inputs/stream_form.h"
#include "composer/inputs/tree_names.h"
#include "composer/inputs/tree_script.h"
#include "stream/reader/stream_decoder.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.0.0"
#endif

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::composer;

// --written is the way to the other form, and the help texts call compact the
// default: both follow the default, not restate it.
static_assert(kDefaultStreamForm == stream::StreamForm::compact, "--written and the help texts take compact as the default");

namespace {

// A progress bar on stderr, drawn only when stderr is a terminal.
class ProgressBar {
 public:
  ProgressBar() : enabled_(::isatty(STDERR_FILENO) == 1) {}
  ~ProgressBar() { finish(); }

  void update(const std::string& file, std::uint64_t done, std::uint64_t total) {
    if (!enabled_ || total == 0) return;
    if (file.empty()) return finish();
    const int percent = static_cast<int>(done * 100 / total);
    if (percent == last_percent_ && file == last_file_) return;
    last_percent_ = percent;
    last_file_ = file;
    const int filled = percent * 30 / 100;
    std::fprintf(stderr, "\r[%-30s] %3d%% %-32.32s", std::string(static_cast<std::size_t>(filled), '#').c_str(), percent,
                 file.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }

  void finish() {
    if (drawn_) std::fprintf(stderr, "\r%*s\r", 70, "");
    drawn_ = false;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  int last_percent_ = -1;
  std::string last_file_;
};

// The applier image given, or the one for the target where mkpatch is
// installed or built.
// Whether the program is for Windows players: --target windows, or an
// applier image given that is a Windows program.
bool for_windows(const std::string& applier, const std::string& target) {
  if (applier.empty()) return target == "windows";
  char magic[2] = {};
  std::ifstream(applier, std::ios::binary).read(magic, 2);
  return magic[0] == 'M' && magic[1] == 'Z';
}

fs::path chosen_applier(const std::string& applier, const std::string& target) {
  if (!applier.empty()) return applier;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw ComposeError("can't find where mkpatch is (" + ec.message() + "); give --applier");
  return find_applier_image(self, parse_target(target));
}

void require_applier_file(const fs::path& applier) {
  std::error_code ec;
  if (!fs::is_regular_file(applier, ec)) {
    throw ComposeError(applier.string() + ": no applier image there" + (ec ? ": " + ec.message() : std::string()));
  }
}

// `applier` and `stream` written to `output`, signed first when asked.
void write_signed_program(const fs::path& applier, std::span<const std::uint8_t> stream, const fs::path& output,
                          const std::vector<std::string>& sign_with) {
  if (sign_with.empty()) return write_program(applier, stream, output);
  const fs::path unsigned_program =
      output.parent_path() / ("." + output.filename().string() + ".unsigned-" + std::to_string(::getpid()));
  write_program(applier, stream, unsigned_program);
  sign_program(unsigned_program, output, SigningKey{sign_with.at(0), sign_with.at(1)});
}

void make_program(const Script& script, const fs::path& applier, const fs::path& output,
                  const std::vector<std::string>& sign_with) {
  require_applier_file(applier);
  ProgressBar bar;
  const auto stream = compose_stream(
      script, [&bar](const std::string& f, std::uint64_t d, std::uint64_t t) { bar.update(f, d, t); },
      [&bar](const std::string& text) {
        bar.finish();
        std::cerr << "mkpatch: " << text << '\n';
      });
  bar.finish();
  write_signed_program(applier, stream, output, sign_with);
}

// `mkpatch attach`: the stream `program` carries, behind another image. The
// stream is checked as `list` checks it; it was proved when composed.
void attach_stream(const fs::path& program, const fs::path& applier, const fs::path& output,
                   const std::vector<std::string>& sign_with) {
  require_applier_file(applier);
  const auto bytes = read_whole_file(program);
  std::span<const std::uint8_t> stream;
  std::vector<std::string> problems;
  try {
    stream = carried_stream(bytes);
    problems = check_stream(stream::decode_program(stream));
  } catch (const stream::StreamError& e) {
    throw ComposeError(program.string() + ": " + e.what());
  }
  if (!problems.empty()) {
    throw ComposeError(program.string() + ": its stream breaks " + std::to_string(problems.size()) +
                       " rule(s): " + problems.front());
  }
  write_signed_program(applier, stream, output, sign_with);
}

// `mkpatch list`: the listing on stdout; a program that breaks a rule also
// gets a line on stderr and exit status 1.
int list_program_file(const fs::path& program, bool summary) {
  const auto bytes = read_whole_file(program);
  std::vector<std::string> problems;
  try {
    problems = list_program(std::cout, bytes, summary);
  } catch (const stream::StreamError& e) {
    throw stream::StreamError(program.string() + ": " + e.what());
  }
  if (problems.empty()) return 0;
  std::cerr << "mkpatch: " << program.string() << " breaks " << problems.size() << " rule(s): " << problems.front()
            << '\n';
  return 1;
}

// Buffers the size of a file come and go during a run (the old file's index,
// the sections, the coder's tables). glibc raises its mapping threshold each
// time it unmaps one, and keeps the pages of later ones once freed; a fixed
// threshold maps each on its own and returns it at once, so the peak stays
// near what is live.
void return_freed_buffers_at_once() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

// The versions are mapped, not read: one that another program cuts short
// meanwhile ends the run here, where its lost bytes would be read, with a
// reason instead of a crash. Nothing is written under the program's name
// before the composition ends.
void report_cut_inputs() {
  struct sigaction action {};
  action.sa_handler = [](int) {
    static const char text[] = "mkpatch: an input file was cut short while it was being read\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, sizeof text - 1);
    ::_exit(1);
  };
  ::sigaction(SIGBUS, &action, nullptr);
}

// A memory size: a number of bytes, or of KiB, MiB, GiB or TiB with the
// suffix K, M, G or T (KiB, MB... alike); nothing when it is none.
std::optional<std::uint64_t> parse_memory_size(const std::string& text) {
  std::size_t used = 0;
  std::uint64_t number = 0;
  try {
    number = std::stoull(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string unit = text.substr(used);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (unit.ends_with("IB")) unit.erase(unit.size() - 2);
  else if (unit.ends_with("B")) unit.erase(unit.size() - 1);
  const std::string units = "KMGT";
  if (unit.size() > 1 || (unit.size() == 1 && units.find(unit[0]) == std::string::npos)) return std::nullopt;
  const unsigned shift = unit.empty() ? 0 : 10 * static_cast<unsigned>(units.find(unit[0]) + 1);
  if (number > (UINT64_MAX >> shift)) return std::nullopt;
  return number << shift;
}

}  // namespace

int main(int argc, char** argv) {
  return_freed_buffers_at_once();
  report_cut_inputs();
  CLI::App app{"Makes self-applying update programs (applier image + patch stream) and lists them."};
  app.set_version_flag("--version", std::string("mkpatch ") + VELMORA_VERSION);
  app.footer(
      "A patch stream takes one of two forms: compact (the default: commands, operands, differences and literal "
      "bytes in four LZMA-coded sections, with adds over approximate matches; read by this release's applier) or "
      "written (--written, or form = \"written\" in a manifest: one uncoded data section, read by every applier).");
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Print this help with every subcommand's options, and exit.");

  std::vector<std::string> sign_with;
  std::string manifest, old_dir, new_dir, applier, output, old_file, new_file, title, program, target = "linux";
  // Every subcommand that makes a program writes it to -o and takes the same
  // choice of image.
  const auto add_program_options = [&](CLI::App* command) {
    command->add_option("-o,--output", output, "The patch program to write.")->required();
    auto* target_option = command->add_option("--target", target, "The system the program runs on: linux (default) or windows; picks the installed applier image.")
                              ->check(CLI::IsMember({"linux", "windows"}));
    command->add_option("--applier", applier, "The applier image to use instead (a file).")->excludes(target_option);
    command->add_option("--sign-with", sign_with,
                        "Sign the (Windows) program with Authenticode: a certificate and its private key, PEM "
                        "files; runs osslsigncode.")
        ->expected(2)
        ->type_name("CERT KEY");
  };
  bool summary = false;
  bool written = false;
  std::string memory;
  // Every subcommand that composes takes the memory budget.
  const auto add_memory_option = [&memory](CLI::App* command) {
    command->add_option("--memory", memory,
                        "Memory the composition may take, e.g. 3G or 512M (default: half the physical memory). "
                        "Where a file's diff would need more, it indexes the old file more sparsely and says so.")
        ->type_name("SIZE")
        ->check([](const std::string& text) -> std::string {
          const auto size = parse_memory_size(text);
          if (!size) return "a size such as 3G, 512M or 1073741824";
          if (*size < kLeastMemoryBudget) return "at least 16M";
          return {};
        });
  };
  const auto add_form_option = [&written](CLI::App* command) {
    command->add_flag("--written", written,
                      "Write the written form (every applier reads it) instead of the compact form (the smallest).");
  };

  auto* compose = app.add_subcommand("compose", "Compose a patch program from a manifest; its form key chooses the stream's form (compact unless \"written\").");
  compose->add_option("MANIFEST", manifest, "The script's manifest (TOML).")->required();
  compose->add_option("--old", old_dir, "Directory of the old versions.")->required();
  compose->add_option("--new", new_dir, "Directory of the new versions.")->required();
  add_program_options(compose);
  add_memory_option(compose);

  auto* file = app.add_subcommand("file", "Make a one-file update program (compact form unless --written).");
  file->add_option("OLD", old_file, "The old version; the program rebuilds the file of its base name.")->required();
  file->add_option("NEW", new_file, "The new version.")->required();
  auto* title_option = file->add_option("--title", title, "A text the program prints first.");
  add_form_option(file);
  add_program_options(file);
  add_memory_option(file);

  std::string old_tree, new_tree;
  auto* dir = app.add_subcommand(
      "dir",
      "Make an update program for a whole directory tree (compact form unless --written): changed files patched, "
      "new ones created, files only in the old tree removed, the executable bit as in the new tree.");
  dir->add_option("OLD_DIR", old_tree, "The installation as it is.")->required();
  dir->add_option("NEW_DIR", new_tree, "The installation as the program leaves it.")->required();
  auto* dir_title_option = dir->add_option("--title", title, "A text the program prints first.");
  bool keep_removed = false;
  dir->add_flag("--keep-removed", keep_removed,
                "Leave the files only the old tree has as they are (by default the compact form removes them).");
  add_form_option(dir);
  add_program_options(dir);
  add_memory_option(dir);

  std::string carrier;
  auto* attach = app.add_subcommand(
      "attach",
      "Put the stream of a patch program behind another applier image (another system's, or a newer build's) "
      "without composing it again.");
  attach->add_option("PROGRAM", carrier, "The patch program whose stream to take.")->required();
  add_program_options(attach);

  auto* list = app.add_subcommand("list", "List a patch program's stream in either form (for the compact form each section's coded and plain size) and check its rules and limits.");
  list->add_option("PROGRAM", program, "The patch program.")->required();
  list->add_flag("--summary", summary, "Only the tables, sizes and check, without every command.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "mkpatch: " << e.what() << " (see mkpatch --help)\n";
    return 2;
  }

  try {
    const std::uint64_t budget = memory.empty() ? 0 : parse_memory_size(memory).value_or(0);
    if (*compose) {
      const Manifest read = read_manifest(manifest);
      if (for_windows(applier, target)) refuse_windows_names(read.files);
      Script script = resolve_script(read, old_dir, new_dir);
      script.memory_budget = budget;
      make_program(script, chosen_applier(applier, target), output, sign_with);
    } else if (*file) {
      Script script =
          single_file_script(old_file, new_file, *title_option ? std::optional<std::string>(title) : std::nullopt);
      if (written) script.form = stream::StreamForm::written;
      script.memory_budget = budget;
      make_program(script, chosen_applier(applier, target), output, sign_with);
    } else if (*dir) {
      TreeScript tree = tree_script(
          old_tree, new_tree,
          TreeOptions{*dir_title_option ? std::optional<std::string>(title) : std::nullopt,
                      written ? stream::StreamForm::written : kDefaultStreamForm, keep_removed,
                      for_windows(applier, target)});
      for (const std::string& warning : tree.warnings) std::cerr << "mkpatch: warning: " << warning << '\n';
      tree.script.memory_budget = budget;
      make_program(tree.script, chosen_applier(applier, target), output, sign_with);
    } else if (*attach) {
      attach_stream(carrier, chosen_applier(applier, target), output, sign_with);
    } else if (*list) {
      return list_program_file(program, summary);
    }
  } catch (const std::exception& e) {
    std::cerr << "mkpatch: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
