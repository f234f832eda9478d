#pragma once
// The quarantine records. Message mirrors one row of quarantine_messages;
// StoreRequest is the metadata handed in with a held message.
#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/json/record.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::quarantine {

namespace json = platform::json;

inline constexpr std::string_view kStatusQuarantined = "quarantined";
inline constexpr std::string_view kStatusReleased = "released";
inline constexpr std::string_view kStatusDiscarded = "discarded";

struct Message {
  int64_t ID = 0;
  std::optional<int64_t> DomainID;
  std::string BlobID;  // SHA-256 of the raw bytes, 64 lower-case hex digits
  platform::Time ReceivedAt;
  std::string Sender;     // envelope sender as handed in
  std::string Recipient;  // envelope recipient as handed in (case kept)
  std::string Subject;    // NULL in the table when empty
  std::optional<double> RspamdScore;
  std::string Reason;  // NULL when empty
  int64_t SizeBytes = 0;
  std::string NodeID;  // the node holding the blob file
  std::string Status;  // quarantined, released, discarded
  std::optional<platform::Time> ReleasedAt;
  std::string ReleasedBy;
  std::optional<platform::Time> DiscardedAt;
  std::string DiscardedBy;
};

// json key, member, column, flags. The column order is the order of every
// SELECT and RETURNING list; NullWhenEmpty text columns read back through
// COALESCE(.., '').
inline const auto kMessageFields = json::Table<Message>{"Message", {
    {"id", &Message::ID, "id", json::ReadOnly},
    {"domain_id", &Message::DomainID, "domain_id", json::OmitEmpty},
    {"blob_id", &Message::BlobID, "blob_id"},
    {"received_at", &Message::ReceivedAt, "received_at", json::ReadOnly},
    {"sender", &Message::Sender, "sender"},
    {"recipient", &Message::Recipient, "recipient"},
    {"subject", &Message::Subject, "subject", json::OmitEmpty | json::NullWhenEmpty},
    {"rspamd_score", &Message::RspamdScore, "rspamd_score", json::OmitEmpty},
    {"reason", &Message::Reason, "reason", json::OmitEmpty | json::NullWhenEmpty},
    {"size_bytes", &Message::SizeBytes, "size_bytes"},
    {"node_id", &Message::NodeID, "node_id"},
    {"status", &Message::Status, "status", json::ReadOnly},
    {"released_at", &Message::ReleasedAt, "released_at", json::OmitEmpty | json::ReadOnly},
    {"released_by", &Message::ReleasedBy, "released_by", json::OmitEmpty | json::NullWhenEmpty | json::ReadOnly},
    {"discarded_at", &Message::DiscardedAt, "discarded_at", json::OmitEmpty | json::ReadOnly},
    {"discarded_by", &Message::DiscardedBy, "discarded_by", json::OmitEmpty | json::NullWhenEmpty | json::ReadOnly},
}};
inline const auto& TableOf(const Message*) { return kMessageFields; }

// Every member has a default, so designated initializers may name only
// the ones they need.
struct StoreRequest {
  std::optional<int64_t> DomainID{};
  std::string Sender{};
  std::string Recipient{};
  std::string Subject{};
  std::optional<double> RspamdScore{};
  std::string Reason{};
};

inline const auto kStoreRequestFields = json::Table<StoreRequest>{"StoreRequest", {
    {"domain_id", &StoreRequest::DomainID, "domain_id", json::OmitEmpty},
    {"sender", &StoreRequest::Sender, "sender"},
    {"recipient", &StoreRequest::Recipient, "recipient"},
    {"subject", &StoreRequest::Subject, "subject", json::OmitEmpty | json::NullWhenEmpty},
    {"rspamd_score", &StoreRequest::RspamdScore, "rspamd_score", json::OmitEmpty},
    {"reason", &StoreRequest::Reason, "reason", json::OmitEmpty | json::NullWhenEmpty},
}};
inline const auto& TableOf(const StoreRequest*) { return kStoreRequestFields; }

// The first 16 characters of the blob id: how audit entries and download
// file names name a message.
inline std::string ShortID(std::string_view blobID) { return std::string(blobID.substr(0, 16)); }

}  // namespace orvane::quarantine
