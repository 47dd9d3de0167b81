// Placeholder: replaced by the DSN parser.
#include "reporting/dsn.hpp"

namespace reporting {
std::string Dsn::envelopeUrl() const { return ""; }
std::string Dsn::authHeader(std::string_view, std::string_view) const { return ""; }
diag::Result<Dsn> parseDsn(std::string_view) {
  return std::unexpected(diag::Failure("[Sentry] DsnParseError: invalid url"));
}
}  // namespace reporting
