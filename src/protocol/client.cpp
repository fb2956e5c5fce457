/*
 * Runs the client side of the daemon protocol as asio coroutines on a caller-owned Unix socket.
 * Each exchange encodes its record, writes one typed frame, reads the reply frame and dispatches
 * on its type byte. The expected type is decoded, a ProtocolError frame (where the exchange looks
 * for one) becomes a refusal_error, and any other type becomes a Protocol error naming the type in
 * hex. Failures in encoding, writing, reading or decoding pass straight up through the
 * KARVEL_CO_TRY macros and end the exchange. submit_request alone reads two frames, and its answer
 * must pass check_response_binding before it is returned.
 */
#include "protocol/client.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "crypto/random.hpp"
#include "protocol/decode.hpp"
#include "protocol/encode.hpp"
#include "protocol/signed_decision.hpp"
#include "sys/connect.hpp"

namespace karvel::protocol {
namespace {

// Two lowercase hex digits with a leading zero: 4 gives "04" and 0x21 gives "21".
std::string type_hex(std::uint8_t type) {
  return fmt::format("{:02x}", type);
}

}  // namespace

asio::awaitable<ClientResult<UnixSocket>> connect(std::string path) {
  // The deadline is fixed once, at k_connect_patience (5 s) after the call starts.
  sys::ConnectDeadline deadline = std::chrono::steady_clock::now() + k_connect_patience;
  co_return co_await connect(std::move(path), deadline);
}

asio::awaitable<ClientResult<UnixSocket>> connect(std::string path, sys::ConnectDeadline deadline) {
  auto socket = co_await sys::connect_unix(std::move(path), deadline);
  // Whatever made connect_unix fail, the reason is dropped and the caller sees only
  // ConnectionRefused.
  if (!socket) co_return std::unexpected(ClientError::connection_refused());
  co_return std::move(*socket);
}

ClientResult<void> check_response_binding(const ApprovalResponse& response,
                                          const base::Uuid& expected_request_id,
                                          std::string_view expected_challenge) {
  // The request id is compared first, so a response wrong in both id and challenge reports the id
  // mismatch.
  if (response.request_id != expected_request_id) {
    return std::unexpected(ClientError::protocol(
        fmt::format("response request_id mismatch: expected {}, got {}",
                    expected_request_id.to_string(), response.request_id.to_string())));
  }
  if (response.challenge_echo != expected_challenge) {
    return std::unexpected(ClientError::challenge_mismatch());
  }
  return {};
}

asio::awaitable<ClientResult<ApprovalResponse>> submit_request(UnixSocket& socket,
                                                               ApprovalRequest request) {
  // Encoding runs before any write, so an encoding failure leaves the socket untouched.
  KARVEL_CO_TRY_ASSIGN(auto payload, encode_approval_request(request));
  KARVEL_CO_TRY(co_await write_frame(socket, k_msg_approval_request, payload));

  // The Ack and a quick decision usually arrive together: one read for both.
  FrameReader frames(socket);
  // Both frames come from the same FrameReader, so decision bytes already buffered while the Ack
  // was read are used for the second frame.
  KARVEL_CO_TRY_ASSIGN(auto first, co_await frames.next());
  if (first.type == k_msg_ack) {
    // The Ack is decoded only to check that its payload is well formed; its fields are not
    // compared with the request.
    KARVEL_CO_TRY(decode_ack(first.payload));
  } else if (first.type == k_msg_protocol_error) {
    KARVEL_CO_TRY_ASSIGN(auto refusal, decode_protocol_error(first.payload));
    co_return std::unexpected(refusal_error(refusal));
  } else {
    co_return std::unexpected(
        ClientError::protocol("expected Ack (0x04), got 0x" + type_hex(first.type)));
  }

  KARVEL_CO_TRY_ASSIGN(auto second, co_await frames.next());
  ApprovalResponse response;
  // A context holding the key karvel.harness.v1 demands a signed decision, and a plain
  // ApprovalResponse frame is then refused rather than accepted unsigned.
  if (request.context.contains("karvel.harness.v1")) {
    if (second.type != k_msg_signed_decision) {
      co_return std::unexpected(
          ClientError::protocol("expected signed harness decision (daemon upgrade required)"));
    }
    KARVEL_CO_TRY_ASSIGN(auto signed_decision, decode_signed_decision(second.payload));
    // The signature is checked against the original request, and the verifier's error text is
    // passed on inside a Protocol error.
    if (auto verified = verify_signed_decision(signed_decision, request); !verified) {
      co_return std::unexpected(ClientError::protocol(verified.error()));
    }
    response = std::move(signed_decision.response);
  } else {
    // Without the harness key, decode_approval_reply handles type 0x02, a ProtocolError and any
    // other type.
    KARVEL_CO_TRY_ASSIGN(response, decode_approval_reply(second.type, second.payload));
  }
  // Both paths meet the same binding check: the decision must name this request id and echo its
  // challenge.
  KARVEL_CO_TRY(check_response_binding(response, request.request_id, request.challenge));
  co_return response;
}

asio::awaitable<ClientResult<void>> ping(UnixSocket& socket) {
  // A fresh random nonce per ping lets the echo check below tell a matching Pong from any other.
  Ping request{crypto::random_u64()};
  KARVEL_CO_TRY_ASSIGN(auto payload, encode_ping(request));
  KARVEL_CO_TRY(co_await write_frame(socket, k_msg_ping, payload));
  KARVEL_CO_TRY_ASSIGN(auto frame, co_await read_frame(socket));
  if (frame.type == k_msg_protocol_error) {
    KARVEL_CO_TRY_ASSIGN(auto refusal, decode_protocol_error(frame.payload));
    co_return std::unexpected(refusal_error(refusal));
  }
  if (frame.type != k_msg_pong) {
    co_return std::unexpected(
        ClientError::protocol("expected Pong (0x21), got 0x" + type_hex(frame.type)));
  }
  KARVEL_CO_TRY_ASSIGN(auto pong, decode_pong(frame.payload));
  if (pong.nonce != request.nonce) {
    co_return std::unexpected(ClientError::protocol(
        fmt::format("ping nonce mismatch: sent {}, got {}", request.nonce, pong.nonce)));
  }
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<LocalInbox>> fetch_local_inbox(UnixSocket& socket) {
  // The request frame carries an empty payload. Any reply type other than LocalInbox, a
  // ProtocolError included, gives the fixed message, and that frame's payload is not read.
  KARVEL_CO_TRY(co_await write_frame(socket, k_msg_local_inbox_request, {}));
  KARVEL_CO_TRY_ASSIGN(auto frame, co_await read_frame(socket));
  if (frame.type != k_msg_local_inbox) {
    co_return std::unexpected(ClientError::protocol("local inbox unavailable/unauthorized"));
  }
  co_return decode_local_inbox(frame.payload);
}

asio::awaitable<ClientResult<ApprovalHostInfo>> fetch_host_info(UnixSocket& socket) {
  // Same pattern as fetch_local_inbox: the only accepted reply is HostInfo, and every other type
  // maps to the upgrade message.
  KARVEL_CO_TRY(co_await write_frame(socket, k_msg_host_info_request, {}));
  KARVEL_CO_TRY_ASSIGN(auto frame, co_await read_frame(socket));
  if (frame.type != k_msg_host_info) {
    co_return std::unexpected(
        ClientError::protocol("host identity unavailable (daemon upgrade required)"));
  }
  co_return decode_host_info(frame.payload);
}

asio::awaitable<ClientResult<PolicyQueryResult>> query_policy(UnixSocket& socket,
                                                              PolicyQuery query) {
  KARVEL_CO_TRY_ASSIGN(auto payload, encode_policy_query(query));
  KARVEL_CO_TRY(co_await write_frame(socket, k_msg_policy_query, payload));
  KARVEL_CO_TRY_ASSIGN(auto frame, co_await read_frame(socket));
  if (frame.type == k_msg_policy_query_result) co_return decode_policy_query_result(frame.payload);
  if (frame.type == k_msg_protocol_error) {
    KARVEL_CO_TRY_ASSIGN(auto refusal, decode_protocol_error(frame.payload));
    co_return std::unexpected(refusal_error(refusal));
  }
  co_return std::unexpected(
      ClientError::protocol("expected PolicyQueryResult (0x11), got 0x" + type_hex(frame.type)));
}

asio::awaitable<ClientResult<void>> cancel_request(UnixSocket& socket, CancelRequest cancel) {
  KARVEL_CO_TRY_ASSIGN(auto payload, encode_cancel(cancel));
  // Because nothing is read back, success means only that the frame was written, not that the
  // daemon acted on it.
  co_return co_await write_frame(socket, k_msg_cancel_request, payload);
}

asio::awaitable<ClientResult<void>> admin_cancel(UnixSocket& socket, AdminCancel cancel) {
  KARVEL_CO_TRY_ASSIGN(auto payload, encode_admin_cancel(cancel));
  KARVEL_CO_TRY(co_await write_frame(socket, k_msg_admin_cancel, payload));
  KARVEL_CO_TRY_ASSIGN(auto frame, co_await read_frame(socket));
  if (frame.type == k_msg_ack) co_return ClientResult<void>{};  // payload not looked at
  if (frame.type == k_msg_protocol_error) {
    KARVEL_CO_TRY_ASSIGN(auto refusal, decode_protocol_error(frame.payload));
    co_return std::unexpected(refusal_error(refusal));
  }
  co_return std::unexpected(
      ClientError::protocol("expected Ack (0x04), got 0x" + type_hex(frame.type)));
}

asio::awaitable<ClientResult<void>> send_local_decision(UnixSocket& socket,
                                                        LocalDecision decision) {
  KARVEL_CO_TRY_ASSIGN(auto payload, encode_local_decision(decision));
  KARVEL_CO_TRY(co_await write_frame(socket, k_msg_local_decision, payload));
  KARVEL_CO_TRY_ASSIGN(auto frame, co_await read_frame(socket));
  // Every reply other than an Ack, a ProtocolError frame included, maps to one fixed message; the
  // refusal's own text is not decoded.
  if (frame.type != k_msg_ack) {
    co_return std::unexpected(ClientError::protocol(
        "local decision rejected (binding, deadline, authorization or already resolved)"));
  }
  KARVEL_CO_TRY_ASSIGN(auto ack, decode_ack(frame.payload));
  // The Ack must name the decided request, so an Ack for another request is refused.
  if (ack.request_id != decision.request_id) {
    co_return std::unexpected(ClientError::protocol("local decision ACK mismatch"));
  }
  co_return ClientResult<void>{};
}

}  // namespace karvel::protocol
