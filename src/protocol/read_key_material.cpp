/*
 * Decodes KeyPublicMaterial in the same way as SignatureIntent. read_tagged_content finds the
 * "kind" among k_key_public_material_variants, and the resulting index picks one of four field
 * tables, which read the remaining content. Every row in these tables reads a required text.
 */
#include "protocol/read_key_material.hpp"

#include "base/try.hpp"
#include "protocol/buffered_content.hpp"

namespace karvel::protocol {

using msgpack::DecodeResult;
using msgpack::MsgpackReader;

namespace {

using namespace material;

// Two required texts, in SshFingerprint::describe order.
constexpr ContentRecordSpec<SshFingerprint, 2> k_ssh_fingerprint{
    "struct variant KeyPublicMaterial::SshFingerprint",
    {{{"fingerprint", set_content_member<&SshFingerprint::fingerprint, read_content_string>},
      {"pubkey_blob_b64",
       set_content_member<&SshFingerprint::pubkey_blob_b64, read_content_string>}}}};
constexpr ContentRecordSpec<EvmAddress, 1> k_evm_address{
    "struct variant KeyPublicMaterial::EvmAddress",
    {{{"address_hex", set_content_member<&EvmAddress::address_hex, read_content_string>}}}};
constexpr ContentRecordSpec<X509SpkiSha256, 1> k_x509_spki_sha256{
    "struct variant KeyPublicMaterial::X509SpkiSha256",
    {{{"digest_hex", set_content_member<&X509SpkiSha256::digest_hex, read_content_string>}}}};
constexpr ContentRecordSpec<Raw, 1> k_raw{
    "struct variant KeyPublicMaterial::Raw",
    {{{"bytes_b64", set_content_member<&Raw::bytes_b64, read_content_string>}}}};

// The template deduces T from the table, and KeyPublicMaterial's converting constructor places the
// record in the alternative of that type.
template <class T, std::size_t N>
DecodeResult<KeyPublicMaterial> variant(const Content& rest, const ContentRecordSpec<T, N>& table) {
  KARVEL_TRY_ASSIGN(auto v, read_content_record(rest, table));
  return KeyPublicMaterial(std::move(v));
}

}  // namespace

DecodeResult<KeyPublicMaterial> decode_key_public_material(MsgpackReader& r) {
  KARVEL_TRY_ASSIGN(auto tagged,
                    read_tagged_content(r, "kind", "internally tagged enum KeyPublicMaterial",
                                        k_key_public_material_variants));
  // The indices follow KeyPublicMaterial's alternative order: 0 is SshFingerprint, 1 EvmAddress
  // and 2 X509SpkiSha256.
  switch (tagged.variant) {
    case 0:
      return variant(tagged.rest, k_ssh_fingerprint);
    case 1:
      return variant(tagged.rest, k_evm_address);
    case 2:
      return variant(tagged.rest, k_x509_spki_sha256);
    // default covers Raw, index 3 and the last alternative.
    default:
      return variant(tagged.rest, k_raw);
  }
}

}  // namespace karvel::protocol
