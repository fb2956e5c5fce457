// Writers of the records that clients send and of the descriptive records they carry.

#include "protocol/encode.hpp"

#include "protocol/encode_detail.hpp"

namespace karvel::protocol {

using msgpack::MsgpackWriter;

using detail::write_opt_str;

void write_context(MsgpackWriter& w, const Context& context) {
  w.write_map_header(context.size());
  for (const auto& [key, value] : context) {
    w.write_str(key);
    w.write_json(value);
  }
}

void write_siwe_fields(MsgpackWriter& w, const SiweFields& s) {
  w.write_map_header(12);
  w.write_str("domain");
  w.write_str(s.domain);
  w.write_str("address");
  w.write_str(s.address);
  w.write_str("statement");
  write_opt_str(w, s.statement);
  w.write_str("uri");
  w.write_str(s.uri);
  w.write_str("version");
  w.write_str(s.version);
  w.write_str("chain_id");
  w.write_uint(s.chain_id);
  w.write_str("nonce");
  w.write_str(s.nonce);
  w.write_str("issued_at");
  w.write_str(s.issued_at);
  w.write_str("expiration_time");
  write_opt_str(w, s.expiration_time);
  w.write_str("not_before");
  write_opt_str(w, s.not_before);
  w.write_str("request_id");
  write_opt_str(w, s.request_id);
  w.write_str("resources");
  detail::write_str_list(w, s.resources);
}

void write_decoded_call(MsgpackWriter& w, const DecodedCall& c) {
  w.write_map_header(3);
  w.write_str("selector_hex");
  w.write_str(c.selector_hex);
  w.write_str("function_name");
  write_opt_str(w, c.function_name);
  w.write_str("args_json");
  w.write_json(c.args_json);
}

namespace {

// Each variant writes its map header (fields + 1 for "kind"), the tag, then its fields.
struct IntentWriter {
  MsgpackWriter& w;

  void head(std::size_t fields, std::string_view kind) {
    w.write_map_header(fields + 1);
    w.write_str("kind");
    w.write_str(kind);
  }
  void str(std::string_view key, std::string_view value) {
    w.write_str(key);
    w.write_str(value);
  }
  void opt(std::string_view key, const std::optional<std::string>& value) {
    w.write_str(key);
    write_opt_str(w, value);
  }

  void operator()(const intent::GitCommit& v) {
    head(8, "GitCommit");
    str("key_fingerprint", v.key_fingerprint);
    str("repo_path", v.repo_path);
    opt("branch", v.branch);
    str("commit_summary", v.commit_summary);
    str("commit_body", v.commit_body);
    str("commit_hash_preimage_b64", v.commit_hash_preimage_b64);
    w.write_str("parents");
    detail::write_str_list(w, v.parents);
    w.write_str("changed_files");
    detail::write_str_list(w, v.changed_files);
  }
  void operator()(const intent::GitTag& v) {
    head(5, "GitTag");
    str("key_fingerprint", v.key_fingerprint);
    str("repo_path", v.repo_path);
    str("tag_name", v.tag_name);
    str("tag_message", v.tag_message);
    str("target_commit", v.target_commit);
  }
  void operator()(const intent::SshAuth& v) {
    head(4, "SshAuth");
    str("key_fingerprint", v.key_fingerprint);
    str("remote_host", v.remote_host);
    str("remote_user", v.remote_user);
    str("local_user", v.local_user);
  }
  void operator()(const intent::EthTransaction& v) {
    head(10, "EthTransaction");
    str("from", v.from);
    opt("to", v.to);
    str("value_wei", v.value_wei);
    str("data_hex", v.data_hex);
    w.write_str("chain_id");
    w.write_uint(v.chain_id);
    str("gas", v.gas);
    opt("max_fee_per_gas", v.max_fee_per_gas);
    opt("max_priority_fee", v.max_priority_fee);
    w.write_str("nonce");
    w.write_uint(v.nonce);
    w.write_str("decoded");
    if (v.decoded) {
      write_decoded_call(w, *v.decoded);
    } else {
      w.write_nil();
    }
  }
  void operator()(const intent::EthPersonalSign& v) {
    head(4, "EthPersonalSign");
    str("address", v.address);
    opt("message_utf8", v.message_utf8);
    str("message_hex", v.message_hex);
    w.write_str("siwe");
    if (v.siwe) {
      write_siwe_fields(w, *v.siwe);
    } else {
      w.write_nil();
    }
  }
  void operator()(const intent::EthTypedData& v) {
    head(2, "EthTypedData");
    str("address", v.address);
    w.write_str("typed_data_json");
    w.write_json(v.typed_data_json);
  }
  void operator()(const intent::Sudo& v) {
    head(4, "Sudo");
    str("unix_user", v.unix_user);
    str("target_user", v.target_user);
    str("command", v.command);
    str("hostname", v.hostname);
  }
  void operator()(const intent::AgentTool& v) {
    head(4, "AgentTool");
    str("agent_name", v.agent_name);
    str("tool_name", v.tool_name);
    w.write_str("tool_args");
    w.write_json(v.tool_args);
    str("cwd", v.cwd);
  }
  void operator()(const intent::Generic& v) {
    head(2, "Generic");
    str("title", v.title);
    str("body", v.body);
  }
};

struct MaterialWriter {
  MsgpackWriter& w;

  void head(std::size_t fields, std::string_view kind) {
    w.write_map_header(fields + 1);
    w.write_str("kind");
    w.write_str(kind);
  }
  void str(std::string_view key, std::string_view value) {
    w.write_str(key);
    w.write_str(value);
  }

  void operator()(const material::SshFingerprint& v) {
    head(2, "SshFingerprint");
    str("fingerprint", v.fingerprint);
    str("pubkey_blob_b64", v.pubkey_blob_b64);
  }
  void operator()(const material::EvmAddress& v) {
    head(1, "EvmAddress");
    str("address_hex", v.address_hex);
  }
  void operator()(const material::X509SpkiSha256& v) {
    head(1, "X509SpkiSha256");
    str("digest_hex", v.digest_hex);
  }
  void operator()(const material::Raw& v) {
    head(1, "Raw");
    str("bytes_b64", v.bytes_b64);
  }
};

}  // namespace

void write_signature_intent(MsgpackWriter& w, const SignatureIntent& intent) {
  std::visit(IntentWriter{w}, intent);
}

void write_key_public_material(MsgpackWriter& w, const KeyPublicMaterial& material) {
  std::visit(MaterialWriter{w}, material);
}

void write_required_key_ref(MsgpackWriter& w, const RequiredKeyRef& r) {
  w.write_map_header(3);
  w.write_str("algorithm");
  w.write_str(variant_name(r.algorithm));
  w.write_str("public_material");
  write_key_public_material(w, r.public_material);
  w.write_str("hint");
  write_opt_str(w, r.hint);
}

void write_sign_payload(MsgpackWriter& w, const SignPayload& p) {
  w.write_map_header(3);
  w.write_str("data");
  w.write_str(p.data);
  w.write_str("payload_type");
  w.write_str(p.payload_type);
  w.write_str("display_hash");
  w.write_str(p.display_hash);
}

void write_approval_request(MsgpackWriter& w, const ApprovalRequest& r) {
  // intent, required_key_ref and sign_payload are left out when absent.
  const std::size_t fields =
      9 + (r.intent ? 1 : 0) + (r.required_key_ref ? 1 : 0) + (r.sign_payload ? 1 : 0);
  w.write_map_header(fields);
  w.write_str("request_id");
  w.write_uuid(r.request_id);
  w.write_str("category");
  w.write_str(variant_name(r.category));
  w.write_str("title");
  w.write_str(r.title);
  w.write_str("body");
  w.write_str(r.body);
  w.write_str("context");
  write_context(w, r.context);
  w.write_str("timeout_secs");
  w.write_uint(r.timeout_secs);
  w.write_str("allow_auto_approve");
  w.write_bool(r.allow_auto_approve);
  w.write_str("challenge");
  w.write_str(r.challenge);
  w.write_str("requester_pid");
  if (r.requester_pid) {
    w.write_uint(*r.requester_pid);
  } else {
    w.write_nil();
  }
  if (r.intent) {
    w.write_str("intent");
    write_signature_intent(w, *r.intent);
  }
  if (r.required_key_ref) {
    w.write_str("required_key_ref");
    write_required_key_ref(w, *r.required_key_ref);
  }
  if (r.sign_payload) {
    w.write_str("sign_payload");
    write_sign_payload(w, *r.sign_payload);
  }
}

void write_policy_query(MsgpackWriter& w, const PolicyQuery& q) {
  w.write_map_header(2);
  w.write_str("category");
  w.write_str(variant_name(q.category));
  w.write_str("context");
  write_context(w, q.context);
}

void write_ping(MsgpackWriter& w, const Ping& p) {
  w.write_map_header(1);
  w.write_str("nonce");
  w.write_uint(p.nonce);
}

void write_cancel_request(MsgpackWriter& w, const CancelRequest& c) {
  w.write_map_header(2);
  w.write_str("request_id");
  w.write_uuid(c.request_id);
  w.write_str("reason");
  write_opt_str(w, c.reason);
}

void write_admin_cancel(MsgpackWriter& w, const AdminCancel& c) {
  w.write_map_header(3);
  w.write_str("request_id");
  w.write_uuid(c.request_id);
  w.write_str("admin_token");
  write_opt_str(w, c.admin_token);
  w.write_str("reason");
  write_opt_str(w, c.reason);
}

void write_local_decision(MsgpackWriter& w, const LocalDecision& d) {
  w.write_map_header(4);
  w.write_str("request_id");
  w.write_uuid(d.request_id);
  w.write_str("challenge");
  w.write_str(d.challenge);
  w.write_str("execution_digest");
  w.write_str(d.execution_digest);
  w.write_str("decision");
  w.write_str(variant_name(d.decision));
}

ClientResult<base::Bytes> encode_approval_request(const ApprovalRequest& request) {
  return encode_with(write_approval_request, request);
}
ClientResult<base::Bytes> encode_ping(const Ping& ping) {
  return encode_with(write_ping, ping);
}
ClientResult<base::Bytes> encode_policy_query(const PolicyQuery& query) {
  return encode_with(write_policy_query, query);
}
ClientResult<base::Bytes> encode_cancel(const CancelRequest& cancel) {
  return encode_with(write_cancel_request, cancel);
}
ClientResult<base::Bytes> encode_admin_cancel(const AdminCancel& cancel) {
  return encode_with(write_admin_cancel, cancel);
}
ClientResult<base::Bytes> encode_local_decision(const LocalDecision& decision) {
  return encode_with(write_local_decision, decision);
}

}  // namespace karvel::protocol
