// The names of signals, the two ways quillpost shows them: the full name that
// the runner writes into its entries and events ("SIGTERM"), and the short
// name that systemd uses in its unit properties and texts ("TERM"). Neither
// depends on the locale.
//
//   signalFullName(SIGTERM) == "SIGTERM";  signalShortName(SIGTERM) == "TERM"
#pragma once

#include <string>

namespace base {

// "SIGTERM", or "signal N" for a number without a name (a real-time signal,
// a number no signal has).
std::string signalFullName(int signal);

// "TERM", as systemd names signals, or the number itself ("40") for a number
// without a name.
std::string signalShortName(int signal);

}  // namespace base
