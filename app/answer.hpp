// What a program answers without doing its work: --help, --version, a wrong
// command line, or the sendmail front end's empty queue. One type for every
// program's command-line reader, printed by one function; and one type for
// what is wrong with a command line, whatever the reader then does with it.
//
//   if (const auto* answer = std::get_if<app::Answer>(&read)) return app::give(*answer);
#pragma once

#include <string>

namespace app {

struct Answer {
  std::string standardOutput;
  std::string standardError;
  int status = 0;
};

// Writes the answer's texts to standard output and standard error and
// returns its status, for main to return.
int give(const Answer& answer);

// One thing wrong with a command line: the option it concerns, as given
// ("--entry", "-Z"), and what is wrong with it, one line of valid UTF-8. The
// job runner reports each one as "OPTION: text" (problemLine) and leaves the
// option out; the sendmail front end stops at the first, printed after its
// own name as getopt does ("sendmail: invalid option -- 'Z'"), its text naming
// the option in sendmail's words.
struct UsageProblem {
  std::string option;
  std::string text;

  bool operator==(const UsageProblem&) const = default;
};

// "OPTION: text".
std::string problemLine(const UsageProblem& problem);

}  // namespace app
