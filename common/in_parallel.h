// Two pieces of work at once, on this thread and one more.
#pragma once

#include <exception>
#include <thread>
#include <utility>

namespace velmora {

// Runs `here` on this thread and `beside` on a second one, and returns once
// both are done. Rethrows the first one's exception if either throws (the
// other still runs to its end).
template <class Here, class Beside>
void in_parallel(Here&& here, Beside&& beside) {
  std::exception_ptr failed_beside;
  std::thread second([&] {
    try {
      beside();
    } catch (...) {
      failed_beside = std::current_exception();
    }
  });
  try {
    here();
  } catch (...) {
    second.join();
    throw;
  }
  second.join();
  if (failed_beside) std::rethrow_exception(failed_beside);
}

}  // namespace velmora
