// What a program answers without doing its work: --help, --version, a wrong
// command line, or the sendmail front end's empty queue. One type for every
// program's command-line reader, printed by one function.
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

}  // namespace app
