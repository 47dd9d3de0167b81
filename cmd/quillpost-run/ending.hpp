// The runner's end, once the job has ended. While the job runs, TERM, INT,
// HUP and QUIT are the job's (job.hpp passes them on); after it, what is left
// is the runner's own work (the entry, the check-in, the flush), and a signal
// must end it at once rather than wait: cron or systemd stopping the runner
// then still gets the job's status, and, when the entry was not written yet,
// its output on standard output as cron would have had it.
//
//   runner::EndOnSignal::arm(status, message, printIfUnwritten);
//   ... the dispatch step ...
//   runner::EndOnSignal::settle(entryWritten);  // prints the output if still due
#pragma once

#include <string_view>

#include "cmd/quillpost-run/job.hpp"

namespace runner {

// The one place where the runner's state is global: a signal handler has no
// other way to reach it.
class EndOnSignal {
 public:
  // From now on TERM, INT, HUP and QUIT end the runner with `status`, after
  // writing `fallback` to standard output when `printIfUnwritten` and the
  // entry is not settled as written. `fallback` must stay alive and unchanged
  // until the process exits. Unblocks the signals that `signals` blocked, in
  // the calling thread only: the send worker never takes them.
  static void arm(const ForwardedSignals& signals, int status, std::string_view fallback,
                  bool printIfUnwritten);

  // After the dispatch step: unless `entryWritten`, prints the fallback when
  // it is due and no handler has printed it, with the signals held off
  // meanwhile, so that it is written once and whole. A signal after it ends
  // the runner without printing anything.
  static void settle(bool entryWritten);
};

}  // namespace runner
