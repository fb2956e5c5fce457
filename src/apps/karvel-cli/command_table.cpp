// The commands of karvel-cli, in the order of the help text. Each command's options and what
// it runs are in its own file under commands/.

#include "apps/karvel-cli/command.hpp"

namespace karvel::cli {

// Defined in commands/<name>.cpp.
std::unique_ptr<BoundCommand> status_command(CLI::App&);
// Each binder has the BindCommand signature, so it can sit directly in a row's bind field. It
// declares its command's options on the subcommand parser it is given and returns the bound
// command, whose arguments that parser fills in.
std::unique_ptr<BoundCommand> inbox_command(CLI::App&);
std::unique_ptr<BoundCommand> host_command(CLI::App&);
std::unique_ptr<BoundCommand> approve_command(CLI::App&);
std::unique_ptr<BoundCommand> deny_command(CLI::App&);
std::unique_ptr<BoundCommand> cancel_command(CLI::App&);
std::unique_ptr<BoundCommand> list_command(CLI::App&);
std::unique_ptr<BoundCommand> audit_list_command(CLI::App&);
std::unique_ptr<BoundCommand> audit_show_command(CLI::App&);
std::unique_ptr<BoundCommand> audit_export_command(CLI::App&);
std::unique_ptr<BoundCommand> policy_test_command(CLI::App&);
std::unique_ptr<BoundCommand> request_command(CLI::App&);
std::unique_ptr<BoundCommand> reload_command(CLI::App&);
std::unique_ptr<BoundCommand> pair_device_command(CLI::App&);
std::unique_ptr<BoundCommand> pair_walletconnect_command(CLI::App&);
std::unique_ptr<BoundCommand> keys_export_ssh_command(CLI::App&);
std::unique_ptr<BoundCommand> keys_list_command(CLI::App&);
std::unique_ptr<BoundCommand> keys_revoke_command(CLI::App&);
std::unique_ptr<BoundCommand> ssh_add_command(CLI::App&);
std::unique_ptr<BoundCommand> fido2_enroll_command(CLI::App&);

namespace {

// Twenty bound commands and six groups, in help order. Each group row comes before its commands,
// and their names start with the group name and a space, as in "audit" followed by "audit list",
// "audit show" and "audit export". A row whose bind stays nullptr is a group.
constexpr CommandRow k_commands[] = {
    {"status", "Show daemon health and pending sessions", status_command},
    {"inbox", "List canonical requests eligible for trusted local decisions", inbox_command},
    {"host", "Read public daemon identity from the trusted local socket", host_command},
    {"approve", "Manually approve a pending request", approve_command},
    {"deny", "Manually deny a pending request", deny_command},
    {"cancel", "Cancel a pending request (admin)", cancel_command},
    {"list", "List sessions", list_command},
    {"audit", "Audit log operations"},
    {"audit list", "Query the audit log", audit_list_command},
    {"audit show", "Show full detail for a session", audit_show_command},
    {"audit export", "Export audit log", audit_export_command},
    {"policy", "Policy operations"},
    {"policy test", "Test a request against the configured policy rules", policy_test_command},
    {"request",
     "Submit an approval request and block until the operator decides. Useful for testing the "
     "phone approval path end-to-end without PAM",
     request_command},
    {"reload", "Signal the daemon to reload its configuration", reload_command},
    {"pair", "Pairing operations"},
    {"pair device",
     "Enroll a mobile device: mint a single-use enrollment secret and print a `karvel://enroll` "
     "QR/URI for the karvel app to scan",
     pair_device_command},
    {"pair walletconnect", "Initiate WalletConnect pairing", pair_walletconnect_command},
    {"keys", "Signing-key directory operations (key-directory MVP)"},
    {"keys export-ssh", "Export an active phone/YubiKey workload key as an OpenSSH public key",
     keys_export_ssh_command},
    {"keys list",
     "List registered signing keys (a YubiKey or other non-device-identity key a phone has "
     "vouched for), read directly from the daemon's SQLite database — mirrors `audit list`",
     keys_list_command},
    {"keys revoke", "Revoke a signing key", keys_revoke_command},
    {"ssh", "Phone-key SSH sign-in setup"},
    {"ssh add",
     "Let a phone or YubiKey key sign in to USER@HOST from this machine. The phone approves "
     "first; then the key is installed using your existing ssh access and the SSH auth manager "
     "is set up",
     ssh_add_command},
    {"fido2", "Native FIDO2 broker-factor operations (enrollment)"},
    {"fido2 enroll",
     "Enroll a FIDO2 authenticator as a local broker factor: mint an ES256 credential (rp "
     "\"karvel-local\", user = the local username) and append it to the credential store "
     "referenced by `broker.toml`'s `credentials_path`. Requires a physical touch on the token",
     fido2_enroll_command},
};

}  // namespace

// k_commands has static storage and holds only string literals and function pointers, so the
// returned span stays valid for the whole program and costs no allocation.
std::span<const CommandRow> command_table() {
  return k_commands;
}

}  // namespace karvel::cli
