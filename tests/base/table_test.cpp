/*
 * Tests the box-drawing table renderer: a header set apart by a double rule, body rows with no
 * rule between them, and columns at their natural width unless render is given a width limit.
 * Under a limit, cells wrap at blanks or are cut without splitting a UTF-8 sequence. Every check
 * goes through display_width, which counts terminal columns: colour escapes take none, wide
 * characters take two and stray bytes take one. The wrapping tests check that every line stays
 * within the limit, that each coloured piece opens and closes its colour on its own line, and that
 * joining the pieces gives back the original text.
 */
#include "base/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace karvel::base {
namespace {

// Always yields at least one piece: on the last pass nl is npos, so substr takes the rest, which
// may be empty after a final newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

Table session_table() {
  Table table;
  table.set_header({"ID (short)", "Category", "Title", "State", "Created", "Decision"});
  table.add_row({"0190f2c4", "Sudo", "Run apt", "Resolved", "2024-05-01T12:00:00", "Approved"});
  return table;
}

// Each column is its widest cell plus one blank on each side, so Created is set by its
// 19-character value and Title by "Run apt".
TEST(Table, NaturalWidthsWithTheRecordsPreset) {
  EXPECT_EQ(session_table().render(),
            "┌────────────┬──────────┬─────────┬──────────┬─────────────────────┬──────────┐\n"
            "│ ID (short) ┆ Category ┆ Title   ┆ State    ┆ Created             ┆ Decision │\n"
            "╞════════════╪══════════╪═════════╪══════════╪═════════════════════╪══════════╡\n"
            "│ 0190f2c4   ┆ Sudo     ┆ Run apt ┆ Resolved ┆ 2024-05-01T12:00:00 ┆ Approved │\n"
            "└────────────┴──────────┴─────────┴──────────┴─────────────────────┴──────────┘");
  // A table that already fits is not changed by a width limit.
  EXPECT_EQ(session_table().render(200), session_table().render());
}

TEST(Table, NoLineBetweenRowsAndColourTakesNoRoom) {
  Table table;
  table.set_header({"A", "Status"});
  // The column width is 7, from "revoked"; the coloured "active" counts as 6 columns, so it gets
  // one padding blank plus the margin.
  table.add_row({"x", "\x1b[32mactive\x1b[0m"});
  table.add_row({"yy", "revoked"});
  EXPECT_EQ(table.render(),
            "┌────┬─────────┐\n"
            "│ A  ┆ Status  │\n"
            "╞════╪═════════╡\n"
            "│ x  ┆ \x1b[32mactive\x1b[0m  │\n"
            "│ yy ┆ revoked │\n"
            "└────┴─────────┘");
}

TEST(Table, FittedToAWidthWrapsAtBlanksAndKeepsEveryLineInside) {
  Table table;
  table.set_header({"Key", "Title"});
  table.add_row({"abc", "deploy the new release to production now"});
  // Of the 24 columns, borders, separator and blanks take 7 and Key keeps its natural 3, which
  // leaves 14 for Title; it wraps at blanks into three lines.
  const std::string out = table.render(24);
  EXPECT_EQ(out,
            "┌─────┬────────────────┐\n"
            "│ Key ┆ Title          │\n"
            "╞═════╪════════════════╡\n"
            "│ abc ┆ deploy the new │\n"
            "│     ┆ release to     │\n"
            "│     ┆ production now │\n"
            "└─────┴────────────────┘");
  for (const std::string& line : lines_of(out)) EXPECT_EQ(display_width(line), 24u) << line;
}

TEST(Table, CutsNeverSplitAUtf8SequenceAndColourIsClosedPerLine) {
  Table table;
  table.set_header({"T"});
  // Two-byte, three-byte, wide and four-byte characters without blanks, then a coloured run.
  table.add_row({"ééééé€€€€漢字漢字😀😀xyz"});
  // 11 letters in a 4-column cell give three pieces, redr, edre and dre, each wrapped in its own
  // colour codes.
  table.add_row({"\x1b[31mredredredre\x1b[0m"});
  const std::string out = table.render(8);
  for (const std::string& line : lines_of(out)) {
    EXPECT_TRUE(is_utf8(as_bytes(line))) << line;
    EXPECT_LE(display_width(line), 8u) << line;
  }
  const auto lines = lines_of(out);
  // The width-4 column: every red piece opens and closes its colour on its own line.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "│ \x1b[31mredr\x1b[0m │"), lines.end()) << out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "│ \x1b[31mdre\x1b[0m  │"), lines.end()) << out;
  // Nothing is lost: the pieces put together give the texts back.
  std::string joined;
  // Indices 0 to 2 are the top border, header and header rule, and the last line is the bottom
  // border, so only body lines are joined; each piece loses its trailing padding blanks, and none
  // of the cell texts ends in a blank.
  for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
    std::string_view piece(lines[i]);
    piece.remove_prefix(std::string_view("│ ").size());
    piece.remove_suffix(std::string_view(" │").size());
    joined.append(piece.substr(0, piece.find_last_not_of(' ') + 1));
  }
  EXPECT_EQ(joined,
            "ééééé€€€€漢字漢字😀😀xyz"
            "\x1b[31mredr\x1b[0m\x1b[31medre\x1b[0m\x1b[31mdre\x1b[0m");
}

TEST(Table, DisplayWidth) {
  const struct {
    const char* name;
    std::string_view text;
    std::size_t width;
  } cases[] = {
      {"empty", "", 0},
      {"ASCII", "plain", 5},
      {"colour sequences take no width", "\x1b[1mbold\x1b[0m", 4},
      {"symbols one column each", "…✓✗●┆", 5},
      {"wide characters two columns each", "漢字", 4},
      {"combining accent takes no width", "e\xcc\x81", 1},
      {"stray bytes one column each", "\xff\xfe", 2},
  };
  // SCOPED_TRACE adds the case name to any failure, so a broken case is named rather than just its
  // index.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_width(c.text), c.width);
  }
}

}  // namespace
}  // namespace karvel::base
