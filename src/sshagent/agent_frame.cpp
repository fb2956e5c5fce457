/*
 * Turns I/O failures into AgentIoError values and gives each error its display text. Socket error
 * codes split into end of stream and other stream errors; frame-layer errors map zero and
 * oversized lengths to invalid_data with a text, and end-of-stream or stream errors go through the
 * error-code overload.
 */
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
  // Reached only for a kind value outside the enumerators.
  return "unknown SSH agent I/O error";
}

AgentIoError agent_io_error(const std::error_code& ec) {
  // Only asio's eof becomes unexpected_eof; every other code, a cancelled operation included, is a
  // stream error keeping the code.
  if (ec == asio::error::eof) return {AgentIoErrc::unexpected_eof, {}, ec};
  return {AgentIoErrc::stream, {}, ec};
}

AgentIoError agent_io_error(const sys::FrameError& error) {
  switch (error.kind) {
    case sys::FrameErrc::end_of_stream:
    case sys::FrameErrc::stream:
      // The stored code decides, so end_of_stream becomes unexpected_eof only when that code is
      // asio eof.
      return agent_io_error(error.code);
    case sys::FrameErrc::zero_length:
      return {AgentIoErrc::invalid_data, "SSH agent frame length is zero", {}};
    case sys::FrameErrc::too_large:
      return {AgentIoErrc::invalid_data,
              fmt::format("SSH agent frame too large: {} bytes", error.length),
              {}};
    case sys::FrameErrc::write_zero:
      return {AgentIoErrc::write_zero, {}, {}};
  }
  return agent_io_error(error.code);
}

}  // namespace karvel::sshagent
