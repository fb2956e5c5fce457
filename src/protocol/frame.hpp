#pragma once
// Frames on the daemon socket: a 4-byte big-endian length L (type byte + payload), the
// message type byte, and L - 1 payload bytes, with 1 <= L <= 0x100000.

#include <asio/awaitable.hpp>
#include <asio/buffered_read_stream.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>

#include "base/bytes.hpp"
#include "protocol/client_error.hpp"
#include "sys/frames.hpp"
#include "sys/unix_socket.hpp"

namespace karvel::protocol {

// Message type bytes (C: client to daemon, D: daemon to client).
inline constexpr std::uint8_t k_msg_approval_request = 0x01;     // C ApprovalRequest
inline constexpr std::uint8_t k_msg_approval_response = 0x02;    // D ApprovalResponse
inline constexpr std::uint8_t k_msg_cancel_request = 0x03;       // C CancelRequest
inline constexpr std::uint8_t k_msg_ack = 0x04;                  // D Ack
inline constexpr std::uint8_t k_msg_protocol_error = 0x05;       // D ProtocolError
inline constexpr std::uint8_t k_msg_policy_query = 0x10;         // C PolicyQuery
inline constexpr std::uint8_t k_msg_policy_query_result = 0x11;  // D PolicyQueryResult
inline constexpr std::uint8_t k_msg_ping = 0x20;                 // C Ping
inline constexpr std::uint8_t k_msg_pong = 0x21;                 // D Pong
inline constexpr std::uint8_t k_msg_list_sessions = 0x30;        // reserved; never sent or accepted
inline constexpr std::uint8_t k_msg_admin_cancel = 0x32;         // C AdminCancel
inline constexpr std::uint8_t k_msg_local_inbox_request = 0x33;  // C empty payload
inline constexpr std::uint8_t k_msg_local_inbox = 0x34;          // D LocalInbox
inline constexpr std::uint8_t k_msg_local_decision = 0x35;       // C LocalDecision
inline constexpr std::uint8_t k_msg_host_info_request = 0x36;    // C empty payload
inline constexpr std::uint8_t k_msg_host_info = 0x37;            // D ApprovalHostInfo
inline constexpr std::uint8_t k_msg_signed_decision = 0x38;      // D SignedHarnessDecision

// The largest frame length (type byte + payload).
inline constexpr std::uint32_t k_max_frame_len = 0x100000;

using sys::UnixSocket;

using Frame = sys::Frame;

// Reads exactly one frame. Fails with Protocol("frame length is zero"),
// Protocol("incoming message too large: {L} bytes") (nothing past the length is read),
// Io("early eof") when the stream ends inside a frame (or before it), or Io for any other
// read error. Never throws; no time limit.
[[nodiscard]] asio::awaitable<ClientResult<Frame>> read_frame(UnixSocket& socket);

// Writes exactly one frame (length, type, payload) in one gathered write. Fails with
// Protocol("outgoing message too large: {L} bytes") before writing anything, or Io.
// The payload must stay alive until the operation completes.
[[nodiscard]] asio::awaitable<ClientResult<void>> write_frame(UnixSocket& socket, std::uint8_t type,
                                                              base::ByteView payload);

// Reads frames through a small buffer, so that frames that arrive together (an Ack and the
// answer after it) cost one read. It may read past the last frame it returns: for an
// exchange whose socket is not used for anything else afterwards.
class FrameReader {
 public:
  // The socket must outlive the reader.
  explicit FrameReader(UnixSocket& socket) : m_stream(socket, k_read_block) {}

  // The next frame, with read_frame's checks and errors; a length over the limit is refused
  // as soon as its four bytes are there.
  [[nodiscard]] asio::awaitable<ClientResult<Frame>> next();

 private:
  static constexpr std::size_t k_read_block = 4096;
  asio::buffered_read_stream<UnixSocket&> m_stream;
};

}  // namespace karvel::protocol
