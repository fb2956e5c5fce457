#include "base/json.hpp"

namespace karvel::base {

void JsonObjectBuilder::set(std::string key, JsonValue value) {
  // Small objects are searched in place; larger ones get a hash index.
  constexpr std::size_t k_linear_limit = 16;
  if (m_members.size() < k_linear_limit) {
    for (auto& member : m_members) {
      if (member.first == key) {
        member.second = std::move(value);
        return;
      }
    }
    m_members.emplace_back(std::move(key), std::move(value));
    return;
  }
  if (m_index.empty())
    for (std::size_t i = 0; i < m_members.size(); ++i) m_index.emplace(m_members[i].first, i);
  auto [it, inserted] = m_index.try_emplace(key, m_members.size());
  if (inserted)
    m_members.emplace_back(std::move(key), std::move(value));
  else
    m_members[it->second].second = std::move(value);
}

JsonValue JsonObjectBuilder::finish() && {
  JsonValue out = JsonValue::object();
  auto& members = out.get_ref<JsonValue::object_t&>();
  members.reserve(m_members.size());
  // Keys are unique here, so append without ordered_map's linear search.
  auto& container = static_cast<JsonValue::object_t::Container&>(members);
  for (auto& [k, v] : m_members) container.emplace_back(std::move(k), std::move(v));
  return out;
}

}  // namespace karvel::base
