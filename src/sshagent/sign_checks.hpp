#pragma once
// Local judgements on one sign request: is the key allowed, is the data a consistent login
// request for it, which algorithm does the key name, does a phone signature verify. Pure
// functions that answer with a value and never fail.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/records.hpp"
#include "sshagent/agent_proto.hpp"

namespace karvel::sshagent {

// True when allowed is empty or holds ssh_fingerprint(key_blob) byte for byte.
bool key_allowed(std::span<const std::string> allowed, ByteView key_blob);
// key_allowed for a key whose fingerprint text is already known.
bool fingerprint_allowed(std::span<const std::string> allowed, std::string_view fingerprint);

// True when the data is a complete login request (either form) for exactly this key blob,
// whose algorithm name fits the key type and the flags: for "ssh-rsa" keys the pairs
// ssh-rsa/0, rsa-sha2-256/2, rsa-sha2-512/4; for other keys the type name itself and 0.
bool is_consistent_userauth_request(const SignRequest& request);

// The algorithm named by the key blob's type. An unknown name gives Ed25519 with a debug
// event; a blob too short to hold its name gives Ed25519 silently.
protocol::KeyAlgorithm key_algorithm_from_blob(ByteView key_blob);

}  // namespace karvel::sshagent
