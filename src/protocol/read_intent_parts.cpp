// DecodedCall and SiweFields, read from buffered content inside a SignatureIntent.
#include "protocol/read_intent.hpp"

namespace karvel::protocol {

using msgpack::DecodeResult;

namespace {

// The rows follow DecodedCall::describe. function_name, the only std::optional member, is the one
// row flagged true.
constexpr ContentRecordSpec<DecodedCall, 3> k_decoded_call{
    "struct DecodedCall",
    {{{"selector_hex", set_content_member<&DecodedCall::selector_hex, read_content_string>},
      {"function_name",
       set_content_member<&DecodedCall::function_name, read_content_optional_string>, true},
      {"args_json", set_content_member<&DecodedCall::args_json, read_content_json_value>}}}};

// These twelve rows follow SiweFields::describe. The rows flagged true are its four optional
// texts, and chain_id is the only number.
constexpr ContentRecordSpec<SiweFields, 12> k_siwe_fields{
    "struct SiweFields",
    {{{"domain", set_content_member<&SiweFields::domain, read_content_string>},
      {"address", set_content_member<&SiweFields::address, read_content_string>},
      {"statement", set_content_member<&SiweFields::statement, read_content_optional_string>, true},
      {"uri", set_content_member<&SiweFields::uri, read_content_string>},
      {"version", set_content_member<&SiweFields::version, read_content_string>},
      {"chain_id", set_content_member<&SiweFields::chain_id, read_content_u64>},
      {"nonce", set_content_member<&SiweFields::nonce, read_content_string>},
      {"issued_at", set_content_member<&SiweFields::issued_at, read_content_string>},
      {"expiration_time",
       set_content_member<&SiweFields::expiration_time, read_content_optional_string>, true},
      {"not_before", set_content_member<&SiweFields::not_before, read_content_optional_string>,
       true},
      {"request_id", set_content_member<&SiweFields::request_id, read_content_optional_string>,
       true},
      {"resources", set_content_member<&SiweFields::resources, read_content_string_list>}}}};

}  // namespace

// This reader takes content that is already held, not the stream reader. The EthTransaction table
// reaches it through read_content_optional.
DecodeResult<DecodedCall> read_decoded_call(const Content& c) {
  return read_content_record(c, k_decoded_call);
}

// The siwe row of the EthPersonalSign table reaches this reader the same way.
DecodeResult<SiweFields> read_siwe_fields(const Content& c) {
  return read_content_record(c, k_siwe_fields);
}

}  // namespace karvel::protocol
