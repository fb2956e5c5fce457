/*
 * Measures and lays out text tables for a terminal. Cell text is split into tokens: escape
 * sequences of width 0, UTF-8 code points sized by code_point_width, or single invalid bytes.
 * display_width sums their widths. Table::render first measures each column's widest line. Only
 * when a limit is given and exceeded does it shrink the widths with fit_widths and wrap the
 * overlong lines with wrap_line, which carries the escapes in force onto each continuation line.
 * Borders come from the m_border slots that the constructor fills from the preset, indexed by
 * render's Part enum in the preset's order.
 */
#include "base/table.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "base/utf8.hpp"

namespace karvel::base {
namespace {

// One unit of a cell's text: an escape sequence, one code point, or one stray byte.
struct Token {
  // Points into the text the token was taken from, so that text must outlive the token.
  std::string_view bytes;
  // Terminal columns: 0 for escapes and control characters, otherwise 1 or 2.
  std::size_t width = 0;
  bool escape = false;
  // Set only for the ASCII space; wrap_line breaks lines only at such tokens.
  bool blank = false;
};

// An inclusive range of code points; in_ranges searches each table linearly.
struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

constexpr Range k_zero_width[] = {
    {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a}, {0x064b, 0x065f},
    {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200f}, {0x2028, 0x202e}, {0x2060, 0x2064},
    {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}, {0xe0100, 0xe01ef},
};

constexpr Range k_wide[] = {
    {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23ec},
    {0x23f0, 0x23f0},   {0x23f3, 0x23f3},   {0x25fd, 0x25fe},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267f, 0x267f},   {0x2693, 0x2693},   {0x26a1, 0x26a1},
    {0x26aa, 0x26ab},   {0x26bd, 0x26be},   {0x26c4, 0x26c5},   {0x26ce, 0x26ce},
    {0x26d4, 0x26d4},   {0x26ea, 0x26ea},   {0x26f2, 0x26f3},   {0x26f5, 0x26f5},
    {0x26fa, 0x26fa},   {0x26fd, 0x26fd},   {0x2705, 0x2705},   {0x270a, 0x270b},
    {0x2728, 0x2728},   {0x274c, 0x274c},   {0x274e, 0x274e},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27b0, 0x27b0},   {0x27bf, 0x27bf},
    {0x2b1b, 0x2b1c},   {0x2b50, 0x2b50},   {0x2b55, 0x2b55},   {0x2e80, 0x303e},
    {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},
    {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},
    {0xfe30, 0xfe6f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x16fe0, 0x16fe4},
    {0x17000, 0x18aff}, {0x1b000, 0x1b2ff}, {0x1f004, 0x1f004}, {0x1f0cf, 0x1f0cf},
    {0x1f18e, 0x1f18e}, {0x1f191, 0x1f19a}, {0x1f200, 0x1f251}, {0x1f300, 0x1f64f},
    {0x1f680, 0x1f6ff}, {0x1f900, 0x1f9ff}, {0x1fa70, 0x1faff}, {0x20000, 0x3fffd},
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], std::uint32_t c) {
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

std::size_t code_point_width(std::uint32_t c) {
  // Codes below 0x20 and from 0x7f to 0x9f take no column; after that k_zero_width is checked
  // before k_wide, and a code point in neither counts 1.
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  if (in_ranges(k_zero_width, c)) return 0;
  if (in_ranges(k_wide, c)) return 2;
  return 1;
}

// The length of the escape sequence at the start of text (ESC "[" parameters and one final
// byte, or ESC and one byte), or 0.
std::size_t escape_length(std::string_view text) {
  // Text not starting with ESC, or a lone ESC, is no escape; ESC followed by anything but '[' is
  // taken as two bytes.
  if (text.size() < 2 || text[0] != '\x1b') return 0;
  if (text[1] != '[') return 2;
  // Bytes 0x20..0x3f are parameters, and a byte in 0x40..0x7e ends the sequence and is included,
  // so ESC [ 3 1 m gives 5. Any other byte ends the sequence without being included, and an
  // unterminated one runs to the end of text.
  for (std::size_t i = 2; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x40 && b <= 0x7e) return i + 1;
    if (b < 0x20 || b > 0x3f) return i;
  }
  return text.size();
}

// The token at the start of text (which is not empty).
Token next_token(std::string_view text) {
  Token token;
  // Escapes are tried first so their bytes are never decoded as characters.
  if (const std::size_t n = escape_length(text); n != 0) {
    token.bytes = text.substr(0, n);
    token.escape = true;
    return token;
  }
  const Utf8Unit unit = decode_one(text, 0);
  // An invalid byte is consumed alone and counted as one column, so the next byte is decoded
  // afresh.
  if (!unit.valid) {
    token.bytes = text.substr(0, 1);
    token.width = 1;
  } else {
    const char32_t c = unit.code_point;
    token.bytes = text.substr(0, unit.length);
    // ASCII is sized inline; DEL and above go through code_point_width.
    token.width = c < 0x7f ? (c >= 0x20 ? 1 : 0) : code_point_width(c);
    token.blank = c == ' ';
  }
  return token;
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  while (!text.empty()) {
    tokens.push_back(next_token(text));
    text.remove_prefix(tokens.back().bytes.size());
  }
  return tokens;
}

// Splits at each newline. A trailing newline gives a final empty line, and empty text gives one
// empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// Only these two forms clear the style that wrap_line carries; all other escapes accumulate in it.
bool is_reset(std::string_view escape) {
  return escape == "\x1b[0m" || escape == "\x1b[m";
}

// Wraps one line of a cell into lines of at most width columns. Breaks after the last blank
// that fits when there is one, else between code points; colour set before a break is
// closed at the line's end and opened again on the next line.
void wrap_line(std::string_view line, std::size_t width, std::vector<std::string>& out) {
  // style holds the escapes in force at the start of the current output line and is replayed at
  // the front of each piece. Example, "aa bb cc" at width 5: the first pass fits "aa bb" and stops
  // at the blank that would overflow, recording it as break_at. That gives "aa bb"; the blank is
  // skipped and the next piece is "cc".
  const std::vector<Token> tokens = tokenize(line);
  std::string style;  // escape sequences in force
  std::size_t i = 0;
  // A do-while, so an empty line still yields one empty piece.
  do {
    std::string piece = style;
    std::size_t used = 0;
    std::size_t j = i;
    std::size_t break_at = 0;  // token index after the last blank that fits, 0 when none
    std::string style_at_break;
    std::string running = style;
    while (j < tokens.size()) {
      const Token& t = tokens[j];
      if (t.escape) {
        running = is_reset(t.bytes) ? std::string() : running + std::string(t.bytes);
        ++j;
        continue;
      }
      // The used > 0 test lets the first visible token of a piece through even when it alone is
      // wider than width (a two-column character in a one-column width), so every pass advances.
      if (used + t.width > width && used > 0) {
        if (t.blank) {  // the line ends right before a blank
          break_at = j;
          style_at_break = running;
        }
        break;
      }
      used += t.width;
      ++j;
      if (t.blank) {
        break_at = j;
        style_at_break = running;
      }
    }
    std::size_t end = j;
    std::string end_style = running;
    // Cuts at the last fitting blank only when the line was actually cut and that blank lies past
    // the piece's start; otherwise cuts at j, between code points, keeping the escapes read so
    // far.
    if (j < tokens.size() && break_at > i) {
      end = break_at;
      end_style = style_at_break;
    }
    for (std::size_t k = i; k < end; ++k) piece.append(tokens[k].bytes);
    // Escapes right after the cut still belong to this line when they close it.
    while (end < tokens.size() && tokens[end].escape && is_reset(tokens[end].bytes)) {
      piece.append(tokens[end].bytes);
      end_style.clear();
      ++end;
    }
    // A line broken at a blank does not keep the blank at its end or the next one's start.
    if (end < tokens.size()) {
      while (!piece.empty() && piece.back() == ' ') piece.pop_back();
      while (end < tokens.size() && tokens[end].blank) ++end;
    }
    // A reset is added only when colour is still open and more pieces follow; style then reopens
    // the colour at the start of the next piece.
    if (!end_style.empty() && end < tokens.size()) piece += "\x1b[0m";
    out.push_back(std::move(piece));
    style = end_style;
    i = end;
  } while (i < tokens.size());
}

// Column widths fitted into content (the room for all texts together): columns narrower
// than an equal share keep their width, the others share what is left.
std::vector<std::size_t> fit_widths(const std::vector<std::size_t>& natural, std::size_t content) {
  const std::size_t n = natural.size();
  std::vector<std::size_t> widths(n, 0);
  std::vector<bool> fixed(n, false);
  std::size_t remaining = content;
  std::size_t open = n;
  bool changed = true;
  // Repeats until a pass fixes nothing, since each fixed column frees room and raises the share
  // for the rest. Example: natural {3, 20, 30} in 30 gives share 10 and fixes the 3; the next
  // share of 13 fixes nothing, and the two open columns get 14 and 13.
  while (changed && open > 0) {
    changed = false;
    const std::size_t share = remaining / open;
    for (std::size_t c = 0; c < n; ++c) {
      if (!fixed[c] && natural[c] <= share) {
        fixed[c] = true;
        widths[c] = natural[c];
        remaining -= natural[c];
        --open;
        changed = true;
      }
    }
  }
  if (open == 0) return widths;
  // The remainder goes one column each to the leftmost open columns. An open column is at least 1
  // wide even when the share is 0, so the total can then exceed content.
  const std::size_t share = remaining / open;
  std::size_t extra = remaining % open;
  for (std::size_t c = 0; c < n; ++c) {
    if (fixed[c]) continue;
    widths[c] = std::max<std::size_t>(1, share + (extra > 0 ? 1 : 0));
    if (extra > 0) --extra;
  }
  return widths;
}

}  // namespace

// Walks the same tokens as tokenize without storing them.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    const Token t = next_token(text);
    width += t.width;
    text.remove_prefix(t.bytes.size());
  }
  return width;
}

// Each UTF-8 character of the preset fills the next slot. A blank leaves its slot empty and an
// invalid byte fills a slot alone. Characters past the 19th are ignored, and a shorter preset
// leaves the last slots empty.
Table::Table(std::string_view preset) {
  std::size_t i = 0;
  while (!preset.empty() && i < m_border.size()) {
    const Utf8Unit unit = decode_one(preset, 0);
    const std::size_t n = unit.valid ? unit.length : 1;
    if (!(unit.valid && unit.code_point == ' ')) m_border[i] = std::string(preset.substr(0, n));
    preset.remove_prefix(n);
    ++i;
  }
}

void Table::set_header(std::vector<std::string> cells) {
  m_header = std::move(cells);
}

void Table::add_row(std::vector<std::string> cells) {
  m_rows.push_back(std::move(cells));
}

std::string Table::render(std::optional<std::size_t> max_width) const {
  // Indexes into m_border, in the order of the preset characters.
  enum Part : std::size_t {
    left,
    right,
    top,
    bottom,
    head_left,
    head_line,
    head_cross,
    head_right,
    inner_vertical,
    inner_horizontal,
    middle_cross,
    left_cross,
    right_cross,
    top_cross,
    bottom_cross,
    top_left,
    top_right,
    bottom_left,
    bottom_right
  };
  // The longest row sets the column count; a table with no cells at all renders as an empty
  // string.
  std::size_t columns = m_header.size();
  for (const auto& row : m_rows) columns = std::max(columns, row.size());
  if (columns == 0) return {};

  auto cell = [](const std::vector<std::string>& row, std::size_t c) -> std::string_view {
    return c < row.size() ? std::string_view(row[c]) : std::string_view();
  };
  // The natural width of each column is its widest line over header and rows, with escapes
  // excluded.
  std::vector<std::size_t> widths(columns, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (std::size_t c = 0; c < columns; ++c) {
      for (std::string_view line : split_lines(cell(row, c))) {
        widths[c] = std::max(widths[c], display_width(line));
      }
    }
  };
  if (!m_header.empty()) measure(m_header);
  for (const auto& row : m_rows) measure(row);

  // An empty slot takes no room, which matches rule and text_row appending nothing for it.
  auto border_width = [&](Part p) { return m_border[p].empty() ? 0 : display_width(m_border[p]); };
  // frame is everything but the text: the borders plus one blank on each side per column. With
  // one-column borders and 3 columns: 1 + 1 + 2×1 + 6 = 10.
  const std::size_t frame = border_width(left) + border_width(right) +
                            (columns - 1) * border_width(inner_vertical) + 2 * columns;
  bool wrap = false;
  if (max_width) {
    const std::size_t total = frame + std::accumulate(widths.begin(), widths.end(), std::size_t{0});
    // The table is narrowed only when its natural total overflows. content is raised to at least
    // one column each, so a limit below the frame still yields a wider table.
    if (total > *max_width) {
      const std::size_t content = *max_width > frame ? *max_width - frame : 0;
      widths = fit_widths(widths, std::max(content, columns));
      wrap = true;
    }
  }

  std::string out;
  // A rule is left out entirely when its fill slot is empty. With the default preset the
  // inner_horizontal slot is blank, so data rows follow each other with no rule between them.
  auto rule = [&](Part l, Part fill, Part cross, Part r) {
    if (m_border[fill].empty()) return;
    // Newlines go only between lines, so the result neither starts nor ends with one.
    if (!out.empty()) out += '\n';
    out += m_border[l];
    for (std::size_t c = 0; c < columns; ++c) {
      if (c != 0) out += m_border[cross];
      // widths + 2 covers the padding blank on each side of the text.
      for (std::size_t k = 0; k < widths[c] + 2; ++k) out += m_border[fill];
    }
    out += m_border[r];
  };
  auto text_row = [&](const std::vector<std::string>& row) {
    // Each column's cell becomes a list of output lines. The row is as tall as its tallest cell,
    // and shorter cells are padded with blank lines.
    std::vector<std::vector<std::string>> lines(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns; ++c) {
      for (std::string_view line : split_lines(cell(row, c))) {
        // Only lines wider than the fitted width are wrapped; others are kept whole.
        if (wrap && display_width(line) > widths[c]) {
          wrap_line(line, widths[c], lines[c]);
        } else {
          lines[c].emplace_back(line);
        }
      }
      height = std::max(height, lines[c].size());
    }
    for (std::size_t k = 0; k < height; ++k) {
      if (!out.empty()) out += '\n';
      out += m_border[left];
      for (std::size_t c = 0; c < columns; ++c) {
        if (c != 0) out += m_border[inner_vertical];
        const std::string_view text = k < lines[c].size() ? std::string_view(lines[c][k]) : "";
        out += ' ';
        out += text;
        // Padding uses display width, so escapes and wide characters do not break alignment; a
        // piece wider than its column gets no padding.
        const std::size_t w = display_width(text);
        out.append(w < widths[c] ? widths[c] - w : 0, ' ');
        out += ' ';
      }
      out += m_border[right];
    }
  };

  rule(top_left, top, top_cross, top_right);
  if (!m_header.empty()) {
    text_row(m_header);
    // The header rule is drawn only when data rows follow it.
    if (!m_rows.empty()) rule(head_left, head_line, head_cross, head_right);
  }
  for (std::size_t r = 0; r < m_rows.size(); ++r) {
    if (r != 0) rule(left_cross, inner_horizontal, middle_cross, right_cross);
    text_row(m_rows[r]);
  }
  rule(bottom_left, bottom, bottom_cross, bottom_right);
  return out;
}

}  // namespace karvel::base
