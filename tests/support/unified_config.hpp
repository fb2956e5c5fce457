#pragma once
// A karvel-agent configuration whose sockets all lie where nothing listens, for tests that
// build a manager without starting anything.

#include "manager/config_records.hpp"

namespace karvel::testing {

inline manager::UnifiedConfig unreachable_unified_config() {
  manager::UnifiedConfig c;
  c.agent.socket_path = "/nonexistent/karvel/agent.sock";
  c.agent.management_socket = "/nonexistent/karvel/manage.sock";
  c.agent.native_agent = "/nonexistent/native.sock";
  c.ssh_agent.socket_path = "/nonexistent/proxy.sock";
  return c;
}

}  // namespace karvel::testing
