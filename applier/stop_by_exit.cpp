// The applier image's way to stop a run, built without exceptions: the
// transaction is discarded where the fatal error is met and the process
// ends. Memory running out and the standard library's failures, which would
// otherwise throw, take the same path, so the image carries no exception
// runtime at all.
#include <cstdlib>
#include <new>
#include <utility>

#include "applier/messages.h"
#include "applier/run_guard.h"

namespace velmora::applier {
namespace {

Console* g_console = nullptr;
Transaction* g_transaction = nullptr;

// Ends the run with `text` as its fatal message. Failing again while the
// message is made (memory still short) ends it without the message.
[[noreturn]] void fail(const char* text) {
  if (Console* console = std::exchange(g_console, nullptr)) console->fatal(text);
  stop_run(kExitFatal);
}

[[noreturn]] void out_of_memory() { fail(kOutOfMemoryMessage); }
// A standard library precondition broken: a fault of the program itself,
// which the library build would end with an uncaught exception.
[[noreturn]] void internal_error() { fail(kInternalErrorMessage); }

}  // namespace

int run_guarded(Console& console, Transaction& transaction, int (*body)(void* context), void* context) {
  g_console = &console;
  g_transaction = &transaction;
  const int status = body(context);
  g_transaction = nullptr;
  g_console = nullptr;
  return status;
}

void stop_run(int status) {
  // Cleared first: should the discard itself run out of memory, the second
  // stop ends the process without discarding again.
  if (Transaction* transaction = std::exchange(g_transaction, nullptr)) transaction->discard();
  std::exit(status);
}

}  // namespace velmora::applier

// What would throw in the standard library ends the run instead, with its
// fatal message: allocation failures and the length limits of strings and
// vectors (that only a failed or absurd allocation reaches) as "out of
// memory", a broken precondition as an internal error. The delete that
// goes with this new is defined with it, so that no runtime pairs it with
// an allocator of its own (as a sanitizer's would).
void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) velmora::applier::out_of_memory();
  return block;
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace std {
void __throw_bad_alloc() { velmora::applier::out_of_memory(); }
void __throw_bad_array_new_length() { velmora::applier::out_of_memory(); }
void __throw_length_error(const char*) { velmora::applier::out_of_memory(); }
void __throw_logic_error(const char*) { velmora::applier::internal_error(); }
void __throw_out_of_range_fmt(const char*, ...) { velmora::applier::internal_error(); }
void __throw_bad_function_call() { velmora::applier::internal_error(); }
}  // namespace std
