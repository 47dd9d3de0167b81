/*
 * Prints a prepared reply, output text before error text, and leaves ending the process to the
 * caller.
 */
#include "app/answer.hpp"

#include <unistd.h>

#include "diag/logline.hpp"

namespace app {

int give(const Answer& answer) {
  diag::writeAll(STDOUT_FILENO, answer.standardOutput);
  diag::writeAll(STDERR_FILENO, answer.standardError);
  return answer.status;
}

std::string problemLine(const UsageProblem& problem) {
  return problem.option + ": " + problem.text;
}

}  // namespace app
