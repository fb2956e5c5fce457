#pragma once
// Box-drawing tables for terminal output.
//
// A table has a header row and data rows of text cells, left-aligned with one blank of
// padding on each side. Its borders come from a preset of 19 characters (a blank means "no
// line there"). Rendered without a width limit, every column is as wide as its widest text
// and each cell line stays on one line; with a limit (the terminal's width), wide columns
// are narrowed and their text wrapped, at blanks where possible, never inside a UTF-8
// sequence. ANSI colour sequences in cells take no room and are carried across wraps.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvel::base {

// The border characters, in this order: left border, right border, top border, bottom
// border, left header cross, header line, middle header cross, right header cross, inner
// vertical line, inner horizontal line, middle cross, left border cross, right border cross,
// top border cross, bottom border cross, top-left, top-right, bottom-left, bottom-right
// corner.
inline constexpr std::string_view k_table_preset_records = "││──╞═╪╡┆    ┬┴┌┐└┘";

class Table {
 public:
  // preset: 19 characters as above (UTF-8); a blank leaves that part out.
  explicit Table(std::string_view preset = k_table_preset_records);

  void set_header(std::vector<std::string> cells);
  // Rows may have fewer cells than the header; missing cells are empty.
  void add_row(std::vector<std::string> cells);
  std::size_t row_count() const { return m_rows.size(); }

  // The table's lines joined by "\n", without a final line break. max_width nullopt:
  // natural widths. Otherwise the total width is fitted to max_width when the natural
  // table is wider (each column keeps at least one character).
  std::string render(std::optional<std::size_t> max_width = std::nullopt) const;

 private:
  std::array<std::string, 19> m_border;
  std::vector<std::string> m_header;
  std::vector<std::vector<std::string>> m_rows;
};

// The number of terminal columns text takes: ANSI escape sequences take none, combining
// marks none, East Asian wide characters and emoji two, everything else one. A byte that is
// not valid UTF-8 counts as one.
std::size_t display_width(std::string_view text);

}  // namespace karvel::base
