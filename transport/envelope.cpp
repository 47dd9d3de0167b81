// The envelope, as quillpost writes it: a header line, then for each item a
// header line and the payload, each JSON and each payload exactly as many bytes
// as its item header says.
//
//   {"dsn":DSN,"event_id":ID,"sdk":{"name":NAME,"version":VERSION},
//    "sent_at":"2026-03-01T14:05:09.123456Z",
//    "trace":{"environment":ENV,"public_key":KEY,"release":RELEASE,"trace_id":TRACE}}\n
//   {"length":N,"type":"event"}\n
//   EVENT\n
//
// The envelope header (one line, shown wrapped) names the event, the moment of
// sending, the DSN the envelope is for, the client, and the trace the payload
// belongs to: `trace_id` from the payload's contexts.trace, `public_key` from the
// DSN, `release` and `environment` from the payload (each left out when the
// payload has none). A check-in has no event_id, so its header has none. Each
// item header gives the type ("event" or "check_in") and N, the length in
// bytes of the payload, compact JSON in UTF-8. Object keys are written in
// sorted order. The final line feed is optional in the format and always
// written here.
#include "transport/envelope.hpp"

#include <new>

#include "base/time_text.hpp"
#include "transport/identity.hpp"

namespace transport {
namespace {

using nlohmann::json;

// The text at `key` of `object`, when it is one.
const json* stringAt(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

std::string dump(const json& value) {
  // Invalid UTF-8 cannot reach here through the client, which cleans every
  // text; should it, it is replaced rather than thrown about.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

base::Result<Envelope> itemEnvelope(json payload, std::string_view type, std::string_view category,
                                    const Dsn* dsn) {
  if (!payload.is_object()) {
    return std::unexpected(base::Failure("envelope: the event is not a JSON object"));
  }
  try {
    json header = json::object();
    if (const json* id = stringAt(payload, "event_id")) header["event_id"] = *id;
    if (dsn != nullptr) header["dsn"] = dsn->text;

    json sdk = {{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}};
    if (const auto it = payload.find("sdk"); it != payload.end()) {
      if (const json* name = stringAt(*it, "name")) sdk["name"] = *name;
      if (const json* version = stringAt(*it, "version")) sdk["version"] = *version;
    }
    header["sdk"] = std::move(sdk);

    json trace = json::object();
    if (dsn != nullptr) trace["public_key"] = dsn->publicKey;
    if (const auto contexts = payload.find("contexts");
        contexts != payload.end() && contexts->is_object()) {
      if (const auto context = contexts->find("trace"); context != contexts->end()) {
        if (const json* traceId = stringAt(*context, "trace_id")) trace["trace_id"] = *traceId;
      }
    }
    if (const json* release = stringAt(payload, "release")) trace["release"] = *release;
    if (const json* environment = stringAt(payload, "environment"))
      trace["environment"] = *environment;
    header["trace"] = std::move(trace);

    Envelope envelope{.header = std::move(header), .items = {}};
    envelope.items.push_back({.type = std::string(type),
                              .category = std::string(category),
                              .payload = std::move(payload)});
    return envelope;
  } catch (const json::exception& error) {
    return std::unexpected(base::Failure(std::string("envelope: ") + error.what()));
  }
}

base::Result<std::string> serializeEnvelope(const Envelope& envelope, absl::Time sentAt) {
  try {
    json header = envelope.header;
    header["sent_at"] = base::formatRfc3339(sentAt, 0, base::Fraction::kMicroseconds);
    std::string bytes = dump(header);
    bytes += '\n';
    for (const EnvelopeItem& item : envelope.items) {
      const std::string payload = dump(item.payload);
      bytes += dump(json{{"type", item.type}, {"length", payload.size()}});
      bytes += '\n';
      bytes += payload;
      bytes += '\n';
    }
    return bytes;
  } catch (const json::exception& error) {
    return std::unexpected(base::Failure(std::string("envelope: ") + error.what()));
  }
}

base::Result<std::string> buildEnvelope(const json& event, const Dsn& dsn, absl::Time sentAt) {
  base::Result<Envelope> envelope = itemEnvelope(event, kEventItem, kErrorCategory, &dsn);
  if (!envelope) return std::unexpected(envelope.error());
  return serializeEnvelope(*envelope, sentAt);
}

}  // namespace transport
