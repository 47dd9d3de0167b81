/*
 * Ends the process on a signal with a status set beforehand, printing a fallback text at most
 * once. arm() stores both in globals, installs endNow() and unblocks the signals; settle() later
 * prints the text if it is still due. Each claims the printing by exchanging gPrint to false.
 */
#include "cmd/quillpost-run/ending.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace runner {
namespace {

constexpr std::array kEndingSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Written before the handlers are installed, read only by them.
int gStatus = 0;
const char* gFallback = nullptr;
std::size_t gFallbackSize = 0;
std::atomic<bool> gPrint{false};

// Writes the fallback; async-signal-safe.
void printFallback() {
  const char* data = gFallback;
  std::size_t left = gFallbackSize;
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void endNow(int) {
  // _exit() runs no exit handlers and flushes no stdio buffers, neither of which is
  // async-signal-safe.
  if (gPrint.exchange(false)) printFallback();
  ::_exit(gStatus);
}

sigset_t endingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

void EndOnSignal::arm(const ForwardedSignals& signals, int status, std::string_view fallback,
                      bool printIfUnwritten) {
  gStatus = status;
  gFallback = fallback.data();
  gFallbackSize = fallback.size();
  gPrint = printIfUnwritten;
  struct sigaction action = {};
  action.sa_handler = endNow;
  // Holds off further signals while endNow() runs, so a second one cannot cut its printing short.
  sigfillset(&action.sa_mask);
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : kEndingSignals) {
    sigaction(signal, &action, nullptr);
    // Only those the runner itself blocked: a signal its caller blocked stays so.
    if (sigismember(&signals.blocked(), signal) && !sigismember(&signals.original(), signal)) {
      sigaddset(&ending, signal);
    }
  }
  // Comes last: a signal already pending is delivered here and needs the globals and the handler
  // in place.
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

void EndOnSignal::settle(bool entryWritten) {
  const sigset_t ending = endingSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &ending, &previous);
  // The exchange stands first so that the flag is cleared even when the entry was written.
  if (gPrint.exchange(false) && !entryWritten) printFallback();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace runner
