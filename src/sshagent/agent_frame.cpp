#include "sshagent/agent_frame.hpp"

#include <fmt/format.h>

#include <asio/error.hpp>

namespace karvel::sshagent {

std::string AgentIoError::message() const {
  switch (kind) {
    case AgentIoErrc::unexpected_eof:
      return "unexpected end of stream";
    case AgentIoErrc::invalid_data:
      return detail;
    case AgentIoErrc::write_zero:
      return "failed to write whole buffer";
    case AgentIoErrc::stream:
      return code.message();
  }
  return "unknown SSH agent I/O error";
}

std::optional<AgentIoError> check_agent_frame_length(std::uint32_t length) {
  if (length == 0)
    return AgentIoError{AgentIoErrc::invalid_data, "SSH agent frame length is zero", {}};
  if (length > k_max_agent_frame)
    return AgentIoError{
        AgentIoErrc::invalid_data, fmt::format("SSH agent frame too large: {} bytes", length), {}};
  return std::nullopt;
}

AgentIoError agent_io_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return {AgentIoErrc::unexpected_eof, {}, ec};
  return {AgentIoErrc::stream, {}, ec};
}

}  // namespace karvel::sshagent
