// Sentry envelopes: the value the reporting client builds (a header and typed
// items, each with the rate-limit category it counts against) and the bytes
// the transport sends for it (the format is described in envelope.cpp).
//
//   base::Result<Envelope> envelope = itemEnvelope(event, kEventItem, kErrorCategory, &dsn);
//   base::Result<std::string> bytes = serializeEnvelope(*envelope, now);
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/failure.hpp"
#include "transport/dsn.hpp"

namespace transport {

// The rate-limit categories of the items quillpost sends, as the service
// names them in X-Sentry-Rate-Limits.
inline constexpr std::string_view kErrorCategory = "error";      // events
inline constexpr std::string_view kMonitorCategory = "monitor";  // check-ins

// The item types quillpost sends.
inline constexpr std::string_view kEventItem = "event";
inline constexpr std::string_view kCheckInItem = "check_in";

struct EnvelopeItem {
  std::string type;        // the item header's "type": "event", "check_in"
  std::string category;    // the rate-limit category the item counts against
  nlohmann::json payload;  // a JSON object, written as compact JSON when sent
};

struct Envelope {
  nlohmann::json header;  // the envelope header, a JSON object without sent_at
  std::vector<EnvelopeItem> items;
};

// The envelope of the one item `payload` (a finished event or check-in
// payload) of `type` and `category`, for the service that `dsn` names (null:
// the header names no DSN and no public key). Its header names the payload's
// event_id, the client (the payload's sdk name and version, else quillpost's),
// the DSN and the trace: the payload's contexts.trace.trace_id, the DSN's
// public key, the payload's release and environment, each left out when
// missing. Fails with "envelope: the event is not a JSON object" when
// `payload` is not an object.
[[nodiscard]] base::Result<Envelope> itemEnvelope(nlohmann::json payload, std::string_view type,
                                                  std::string_view category, const Dsn* dsn);

// The bytes of `envelope` sent at `sentAt`: its header with sent_at, then each
// item. Fails when a payload cannot be written; running out of memory throws
// std::bad_alloc, which the caller catches.
[[nodiscard]] base::Result<std::string> serializeEnvelope(const Envelope& envelope,
                                                          absl::Time sentAt);

// The bytes of the envelope of one event (type "event", category "error") for
// `dsn`, sent at `sentAt`: itemEnvelope, then serializeEnvelope. Fails as they do.
[[nodiscard]] base::Result<std::string> buildEnvelope(const nlohmann::json& event, const Dsn& dsn,
                                                      absl::Time sentAt);

}  // namespace transport
