/*
 * Decodes a SignatureIntent. read_tagged_content matches the value's "kind" tag against
 * k_signature_intent_variants and returns the variant index together with the remaining content.
 * The switch turns that index into one of nine field tables, and the variant helper reads the
 * remaining content through the chosen table and wraps the result in the matching SignatureIntent
 * alternative. The tables are ContentRecordSpec, which read from already-held content rather than
 * from the stream. Nested records such as DecodedCall and SiweFields therefore come through
 * read_content_optional, using the readers in read_intent_parts.cpp.
 */
#include "protocol/read_intent.hpp"

#include "base/try.hpp"
#include "msgpack/record.hpp"

namespace karvel::protocol {

using msgpack::DecodeResult;
using msgpack::MsgpackReader;
using msgpack::read_optional;

namespace {

using namespace intent;

// These short names for the content readers keep each table row compact. They are function
// pointers, not calls.
constexpr auto text = read_content_string;
constexpr auto optional_text = read_content_optional_string;
constexpr auto text_list = read_content_string_list;
constexpr auto json = read_content_json_value;

// The rows follow GitCommit::describe, because the sequence form is matched by position. The
// trailing true appears only on branch, which is the one std::optional member.
constexpr ContentRecordSpec<GitCommit, 8> k_git_commit{
    "struct variant SignatureIntent::GitCommit",
    {{{"key_fingerprint", set_content_member<&GitCommit::key_fingerprint, text>},
      {"repo_path", set_content_member<&GitCommit::repo_path, text>},
      {"branch", set_content_member<&GitCommit::branch, optional_text>, true},
      {"commit_summary", set_content_member<&GitCommit::commit_summary, text>},
      {"commit_body", set_content_member<&GitCommit::commit_body, text>},
      {"commit_hash_preimage_b64", set_content_member<&GitCommit::commit_hash_preimage_b64, text>},
      {"parents", set_content_member<&GitCommit::parents, text_list>},
      {"changed_files", set_content_member<&GitCommit::changed_files, text_list>}}}};

// All five GitTag rows read required text, and none carries the true flag.
constexpr ContentRecordSpec<GitTag, 5> k_git_tag{
    "struct variant SignatureIntent::GitTag",
    {{{"key_fingerprint", set_content_member<&GitTag::key_fingerprint, text>},
      {"repo_path", set_content_member<&GitTag::repo_path, text>},
      {"tag_name", set_content_member<&GitTag::tag_name, text>},
      {"tag_message", set_content_member<&GitTag::tag_message, text>},
      {"target_commit", set_content_member<&GitTag::target_commit, text>}}}};

// Four required texts, in SshAuth::describe order.
constexpr ContentRecordSpec<SshAuth, 4> k_ssh_auth{
    "struct variant SignatureIntent::SshAuth",
    {{{"key_fingerprint", set_content_member<&SshAuth::key_fingerprint, text>},
      {"remote_host", set_content_member<&SshAuth::remote_host, text>},
      {"remote_user", set_content_member<&SshAuth::remote_user, text>},
      {"local_user", set_content_member<&SshAuth::local_user, text>}}}};

// chain_id and nonce go through read_content_u64, while value_wei and gas stay text, as they do in
// the struct. The four rows flagged true are EthTransaction's four std::optional members. decoded
// reads a nested DecodedCall through read_decoded_call.
constexpr ContentRecordSpec<EthTransaction, 10> k_eth_transaction{
    "struct variant SignatureIntent::EthTransaction",
    {{{"from", set_content_member<&EthTransaction::from, text>},
      {"to", set_content_member<&EthTransaction::to, optional_text>, true},
      {"value_wei", set_content_member<&EthTransaction::value_wei, text>},
      {"data_hex", set_content_member<&EthTransaction::data_hex, text>},
      {"chain_id", set_content_member<&EthTransaction::chain_id, read_content_u64>},
      {"gas", set_content_member<&EthTransaction::gas, text>},
      {"max_fee_per_gas", set_content_member<&EthTransaction::max_fee_per_gas, optional_text>,
       true},
      {"max_priority_fee", set_content_member<&EthTransaction::max_priority_fee, optional_text>,
       true},
      {"nonce", set_content_member<&EthTransaction::nonce, read_content_u64>},
      {"decoded",
       set_content_member<&EthTransaction::decoded, read_content_optional<read_decoded_call>>,
       true}}}};

// message_utf8 and siwe are the flagged optional rows. siwe nests a SiweFields record, read from
// the same content by read_siwe_fields.
constexpr ContentRecordSpec<EthPersonalSign, 4> k_eth_personal_sign{
    "struct variant SignatureIntent::EthPersonalSign",
    {{{"address", set_content_member<&EthPersonalSign::address, text>},
      {"message_utf8", set_content_member<&EthPersonalSign::message_utf8, optional_text>, true},
      {"message_hex", set_content_member<&EthPersonalSign::message_hex, text>},
      {"siwe", set_content_member<&EthPersonalSign::siwe, read_content_optional<read_siwe_fields>>,
       true}}}};

// typed_data_json is read as a JSON value, not as a text.
constexpr ContentRecordSpec<EthTypedData, 2> k_eth_typed_data{
    "struct variant SignatureIntent::EthTypedData",
    {{{"address", set_content_member<&EthTypedData::address, text>},
      {"typed_data_json", set_content_member<&EthTypedData::typed_data_json, json>}}}};

constexpr ContentRecordSpec<Sudo, 4> k_sudo{
    "struct variant SignatureIntent::Sudo",
    {{{"unix_user", set_content_member<&Sudo::unix_user, text>},
      {"target_user", set_content_member<&Sudo::target_user, text>},
      {"command", set_content_member<&Sudo::command, text>},
      {"hostname", set_content_member<&Sudo::hostname, text>}}}};

// tool_args is read as a JSON value; the other three rows are texts.
constexpr ContentRecordSpec<AgentTool, 4> k_agent_tool{
    "struct variant SignatureIntent::AgentTool",
    {{{"agent_name", set_content_member<&AgentTool::agent_name, text>},
      {"tool_name", set_content_member<&AgentTool::tool_name, text>},
      {"tool_args", set_content_member<&AgentTool::tool_args, json>},
      {"cwd", set_content_member<&AgentTool::cwd, text>}}}};

// These are the two required texts of the last alternative.
constexpr ContentRecordSpec<Generic, 2> k_generic{
    "struct variant SignatureIntent::Generic",
    {{{"title", set_content_member<&Generic::title, text>},
      {"body", set_content_member<&Generic::body, text>}}}};

// std::variant's converting constructor picks the alternative whose type is T, so the table's
// record type alone decides which SignatureIntent index the result holds.
template <class T, std::size_t N>
DecodeResult<SignatureIntent> variant(const Content& rest, const ContentRecordSpec<T, N>& table) {
  // A failure from the field table returns unchanged, before any variant is built.
  KARVEL_TRY_ASSIGN(auto v, read_content_record(rest, table));
  return SignatureIntent(std::move(v));
}

}  // namespace

DecodeResult<SignatureIntent> decode_signature_intent(MsgpackReader& r) {
  KARVEL_TRY_ASSIGN(auto tagged,
                    read_tagged_content(r, "kind", "internally tagged enum SignatureIntent",
                                        k_signature_intent_variants));
  const Content& rest = tagged.rest;
  // The case numbers are SignatureIntent alternative indices, from 0 for GitCommit through 7 for
  // AgentTool. Reordering the variant or its names without changing this switch would pair a kind
  // with the wrong table.
  switch (tagged.variant) {
    case 0:
      return variant(rest, k_git_commit);
    case 1:
      return variant(rest, k_git_tag);
    case 2:
      return variant(rest, k_ssh_auth);
    case 3:
      return variant(rest, k_eth_transaction);
    case 4:
      return variant(rest, k_eth_personal_sign);
    case 5:
      return variant(rest, k_eth_typed_data);
    case 6:
      return variant(rest, k_sudo);
    case 7:
      return variant(rest, k_agent_tool);
    // default reaches Generic, which is index 8 and the last alternative.
    default:
      return variant(rest, k_generic);
  }
}

// The PendingSession table uses this reader for its intent row.
DecodeResult<std::optional<SignatureIntent>> decode_optional_intent(MsgpackReader& r) {
  return read_optional<decode_signature_intent>(r);
}

}  // namespace karvel::protocol
