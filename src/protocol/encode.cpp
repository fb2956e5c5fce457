/*
 * Turns any described protocol record into its MessagePack frame payload through one template. A
 * msgpack::Writer walks the record's description, and its first recorded error becomes a Serialize
 * client error. The template is explicitly instantiated below for the 14 record types that the
 * header's wrappers forward to, so its body can stay out of the header.
 */
#include "protocol/encode.hpp"

#include "msgpack/described.hpp"

namespace karvel::protocol {

template <class Record>
ClientResult<base::Bytes> encode_record(const Record& record) {
  msgpack::Writer w;
  msgpack::write_value(w, record);
  // The error is checked once, after the whole record is written, so a failed write returns no
  // partial payload.
  if (w.error()) return std::unexpected(ClientError::serialize(*w.error()));
  return w.take();
}

// Explicit instantiations: a record type missing from this list links only if some other
// translation unit instantiates encode_record for it.
template ClientResult<base::Bytes> encode_record(const ApprovalRequest&);
template ClientResult<base::Bytes> encode_record(const Ping&);
template ClientResult<base::Bytes> encode_record(const PolicyQuery&);
template ClientResult<base::Bytes> encode_record(const CancelRequest&);
template ClientResult<base::Bytes> encode_record(const AdminCancel&);
template ClientResult<base::Bytes> encode_record(const LocalDecision&);
template ClientResult<base::Bytes> encode_record(const ApprovalResponse&);
template ClientResult<base::Bytes> encode_record(const Ack&);
template ClientResult<base::Bytes> encode_record(const ProtocolError&);
template ClientResult<base::Bytes> encode_record(const Pong&);
template ClientResult<base::Bytes> encode_record(const PolicyQueryResult&);
template ClientResult<base::Bytes> encode_record(const LocalInbox&);
template ClientResult<base::Bytes> encode_record(const ApprovalHostInfo&);
template ClientResult<base::Bytes> encode_record(const SignedHarnessDecision&);

}  // namespace karvel::protocol
