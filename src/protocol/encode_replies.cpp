// Writers of the records that the daemon sends.

#include "base/time.hpp"
#include "protocol/encode.hpp"
#include "protocol/encode_detail.hpp"

namespace karvel::protocol {

using msgpack::MsgpackWriter;

using detail::write_opt_str;

namespace {

// Times go out as RFC 3339 text rather than as a MessagePack timestamp.
void write_time(MsgpackWriter& w, const base::UtcTime& t) {
  w.write_str(base::format_rfc3339(t));
}

// Externally tagged: a unit variant is its bare name; a variant with fields is
// {name: {fields...}}.
struct SourceWriter {
  // The writer is borrowed; a SourceWriter lives only for the single std::visit call in
  // write_decision_source.
  MsgpackWriter& w;

  // Opens the one-entry outer map {name: ...} and then the inner map. The fields count must equal
  // the key/value pairs the caller writes next; for example, NotificationButton passes 2, for
  // backend and device_token.
  void head(std::string_view name, std::size_t fields) {
    w.write_map_header(1);
    w.write_str(name);
    w.write_map_header(fields);
  }

  void operator()(const source::NotificationButton& v) {
    head("NotificationButton", 2);
    w.write_str("backend");
    w.write_str(v.backend);
    w.write_str("device_token");
    // An absent device token is written as nil, so the inner map still holds both keys.
    write_opt_str(w, v.device_token);
  }
  void operator()(const source::PolicyAutoApprove& v) {
    head("PolicyAutoApprove", 1);
    w.write_str("rule_id");
    w.write_str(v.rule_id);
  }
  void operator()(const source::PolicyAutoDeny& v) {
    head("PolicyAutoDeny", 1);
    w.write_str("rule_id");
    w.write_str(v.rule_id);
  }
  // Unit variants are bare strings with no map around them, so a reader must accept either a
  // string or a one-entry map in this position.
  void operator()(const source::CliOverride&) { w.write_str("CliOverride"); }
  void operator()(const source::Timeout&) { w.write_str("Timeout"); }
  void operator()(const source::NotifyFailed&) { w.write_str("NotifyFailed"); }
  void operator()(const source::Device& v) {
    head("Device", 1);
    w.write_str("device_id");
    w.write_str(v.device_id);
  }
  void operator()(const source::Cancelled& v) {
    head("Cancelled", 1);
    w.write_str("by");
    // The canceller is written as its variant name, not as a nested record.
    w.write_str(variant_name(v.by));
  }
  void operator()(const source::NoSuchKey&) { w.write_str("NoSuchKey"); }
};

}  // namespace

// std::visit picks the SourceWriter overload for the held alternative. Every DecisionSource
// alternative needs an overload, or this does not compile.
void write_decision_source(MsgpackWriter& w, const DecisionSource& source) {
  std::visit(SourceWriter{w}, source);
}

// Three fixed keys. The public material is written by write_key_public_material, nested under its
// key.
void write_returned_signature(MsgpackWriter& w, const ReturnedSignature& s) {
  w.write_map_header(3);
  w.write_str("algorithm");
  w.write_str(variant_name(s.algorithm));
  w.write_str("public_material");
  write_key_public_material(w, s.public_material);
  w.write_str("sig_hex");
  w.write_str(s.sig_hex);
}

// The map header count must match the keys written below: four fixed keys plus signature when
// present, giving 5 entries for a signed response. A wrong count misaligns every value that
// follows.
void write_approval_response(MsgpackWriter& w, const ApprovalResponse& r) {
  // signature is left out when absent.
  w.write_map_header(r.signature ? 5 : 4);
  w.write_str("request_id");
  w.write_uuid(r.request_id);
  w.write_str("decision");
  w.write_str(variant_name(r.decision));
  w.write_str("challenge_echo");
  w.write_str(r.challenge_echo);
  w.write_str("source");
  write_decision_source(w, r.source);
  if (r.signature) {
    w.write_str("signature");
    write_returned_signature(w, *r.signature);
  }
}

void write_ack(MsgpackWriter& w, const Ack& a) {
  w.write_map_header(1);
  w.write_str("request_id");
  w.write_uuid(a.request_id);
}

// The error code goes out as its variant name, not as a number.
void write_protocol_error(MsgpackWriter& w, const ProtocolError& e) {
  w.write_map_header(2);
  w.write_str("error_code");
  w.write_str(variant_name(e.error_code));
  w.write_str("message");
  w.write_str(e.message);
}

void write_pong(MsgpackWriter& w, const Pong& p) {
  w.write_map_header(1);
  w.write_str("nonce");
  w.write_uint(p.nonce);
}

// matched_rule_id is always present as a key, written as nil when absent.
void write_policy_query_result(MsgpackWriter& w, const PolicyQueryResult& r) {
  w.write_map_header(2);
  w.write_str("action");
  w.write_str(variant_name(r.action));
  w.write_str("matched_rule_id");
  write_opt_str(w, r.matched_rule_id);
}

// All five keys are always written, with message_id and error as nil when absent. ApprovalResponse
// differs: it drops its signature key entirely.
void write_notify_attempt(MsgpackWriter& w, const NotifyAttempt& a) {
  w.write_map_header(5);
  w.write_str("backend");
  w.write_str(a.backend);
  w.write_str("attempted_at");
  write_time(w, a.attempted_at);
  w.write_str("success");
  w.write_bool(a.success);
  w.write_str("message_id");
  write_opt_str(w, a.message_id);
  w.write_str("error");
  write_opt_str(w, a.error);
}

// The count of 18 is made of 11 always-present values, 6 optional fields written as nil, and the
// notify_attempts array. Adding a field means raising this count.
void write_pending_session(MsgpackWriter& w, const PendingSession& s) {
  // Every optional field of a pending session is written, as nil when absent.
  w.write_map_header(18);
  w.write_str("request_id");
  w.write_uuid(s.request_id);
  w.write_str("category");
  w.write_str(variant_name(s.category));
  w.write_str("title");
  w.write_str(s.title);
  w.write_str("body");
  w.write_str(s.body);
  w.write_str("context");
  write_context(w, s.context);
  w.write_str("challenge");
  w.write_str(s.challenge);
  w.write_str("requester_pid");
  w.write_uint(s.requester_pid);
  w.write_str("requester_uid");
  w.write_uint(s.requester_uid);
  w.write_str("state");
  w.write_str(variant_name(s.state));
  w.write_str("created_at");
  write_time(w, s.created_at);
  w.write_str("expires_at");
  write_time(w, s.expires_at);
  w.write_str("decided_at");
  if (s.decided_at) {
    write_time(w, *s.decided_at);
  } else {
    w.write_nil();
  }
  w.write_str("decision");
  if (s.decision) {
    w.write_str(variant_name(*s.decision));
  } else {
    w.write_nil();
  }
  w.write_str("decision_source");
  if (s.decision_source) {
    write_decision_source(w, *s.decision_source);
  } else {
    w.write_nil();
  }
  w.write_str("notify_attempts");
  // Attempts keep their stored order, and an empty list is written as an empty array, not nil.
  w.write_array_header(s.notify_attempts.size());
  for (const auto& attempt : s.notify_attempts) write_notify_attempt(w, attempt);
  w.write_str("intent");
  if (s.intent) {
    write_signature_intent(w, *s.intent);
  } else {
    w.write_nil();
  }
  w.write_str("required_key_ref");
  if (s.required_key_ref) {
    write_required_key_ref(w, *s.required_key_ref);
  } else {
    w.write_nil();
  }
  w.write_str("sign_payload");
  if (s.sign_payload) {
    write_sign_payload(w, *s.sign_payload);
  } else {
    w.write_nil();
  }
}

// Each session is written in full as the 18-entry pending-session map.
void write_local_inbox(MsgpackWriter& w, const LocalInbox& inbox) {
  w.write_map_header(3);
  w.write_str("host_key_ed25519");
  w.write_str(inbox.host_key_ed25519);
  w.write_str("host_petname");
  w.write_str(inbox.host_petname);
  w.write_str("sessions");
  w.write_array_header(inbox.sessions.size());
  for (const auto& session : inbox.sessions) write_pending_session(w, session);
}

void write_approval_host_info(MsgpackWriter& w, const ApprovalHostInfo& info) {
  w.write_map_header(2);
  w.write_str("key_ed25519");
  w.write_str(info.key_ed25519);
  w.write_str("petname");
  w.write_str(info.petname);
}

// The nested response goes through write_approval_response, so it has 4 or 5 entries depending on
// its signature, while this outer map stays at 6.
void write_signed_harness_decision(MsgpackWriter& w, const SignedHarnessDecision& d) {
  w.write_map_header(6);
  w.write_str("semantic_version");
  w.write_uint(d.semantic_version);
  w.write_str("response");
  write_approval_response(w, d.response);
  w.write_str("execution_digest");
  w.write_str(d.execution_digest);
  w.write_str("expires_at");
  write_time(w, d.expires_at);
  w.write_str("host_key_ed25519");
  w.write_str(d.host_key_ed25519);
  w.write_str("signature_hex");
  w.write_str(d.signature_hex);
}

// Each public encoder hands encode_with the matching writer; that writer alone fixes the key
// layout of the payload.
ClientResult<base::Bytes> encode_approval_response(const ApprovalResponse& response) {
  return encode_with(write_approval_response, response);
}
ClientResult<base::Bytes> encode_ack(const Ack& ack) {
  return encode_with(write_ack, ack);
}
ClientResult<base::Bytes> encode_protocol_error(const ProtocolError& error) {
  return encode_with(write_protocol_error, error);
}
ClientResult<base::Bytes> encode_pong(const Pong& pong) {
  return encode_with(write_pong, pong);
}
ClientResult<base::Bytes> encode_policy_query_result(const PolicyQueryResult& result) {
  return encode_with(write_policy_query_result, result);
}
ClientResult<base::Bytes> encode_local_inbox(const LocalInbox& inbox) {
  return encode_with(write_local_inbox, inbox);
}
ClientResult<base::Bytes> encode_host_info(const ApprovalHostInfo& info) {
  return encode_with(write_approval_host_info, info);
}
ClientResult<base::Bytes> encode_signed_decision(const SignedHarnessDecision& decision) {
  return encode_with(write_signed_harness_decision, decision);
}

}  // namespace karvel::protocol
