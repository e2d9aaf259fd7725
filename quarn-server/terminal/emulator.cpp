/*
 * Feeds a program's output to libvterm and turns the resulting cells back into text. While feed
 * runs, libvterm calls back with rows that scroll off the top, which are stored as finished
 * strings, and with answers for the program, which go to the reply function. render joins the
 * stored rows with the cells still on the screen. The callbacks hold a plain pointer to the
 * Emulator, so it must stay at one address.
 */
#include "quarn-server/terminal/emulator.h"

#include <vterm.h>

#include "base/text.h"

namespace quarn_server::terminal {
namespace {

// Splits a code point into UTF-8 groups of six bits: 0x20AC takes the three-byte branch and gives
// E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One row of cells as text; a wide character's second cell adds nothing, trailing blanks go.
template <class CellAt>
std::string row_text(int cols, CellAt cell_at) {
  std::string out;
  for (int c = 0; c < cols;) {
    // cell_at may hand out the same buffer each time, so the cell must be used up before the next
    // call.
    const VTermScreenCell& cell = cell_at(c);
    // An unwritten cell becomes a space to keep later text in its column.
    if (cell.chars[0] == 0) {
      out += ' ';
    } else {
      // One cell can hold a base character followed by combining marks.
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) append_utf8(out, cell.chars[i]);
    }
    // Moves on by at least one column, so a width of 0 cannot stall the loop.
    c += cell.width > 1 ? cell.width : 1;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

Emulator::Emulator(std::uint16_t rows, std::uint16_t columns, std::size_t scrollback,
                   std::function<void(std::string_view)> reply)
    : vt_(vterm_new(rows, columns)), scrollback_limit_(scrollback), reply_(std::move(reply)) {
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  // libvterm keeps only the pointer to this table, hence the static storage.
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.sb_pushline = [](int cols, const VTermScreenCell* cells, void* self) {
      return Emulator::push_line(cols, cells, self);
    };
    return cb;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_output_set_callback(vt_, &Emulator::output, this);
  vterm_screen_reset(screen_, 1);
}

// Frees the screen too, which belongs to the VTerm.
Emulator::~Emulator() { vterm_free(vt_); }

// Keeps text only, without colours or styles. Once the limit is passed the oldest line goes; a
// limit of 0 keeps none.
int Emulator::push_line(int cols, const void* cells, void* self) {
  auto* e = static_cast<Emulator*>(self);
  const auto* c = static_cast<const VTermScreenCell*>(cells);
  e->scrollback_.push_back(row_text(cols, [&](int i) -> const VTermScreenCell& { return c[i]; }));
  while (e->scrollback_.size() > e->scrollback_limit_) e->scrollback_.pop_front();
  return 1;
}

void Emulator::output(const char* s, std::size_t len, void* self) {
  auto* e = static_cast<Emulator*>(self);
  if (e->reply_) e->reply_(std::string_view(s, len));
}

// A character or escape sequence may be split between two calls; libvterm keeps the parser state.
void Emulator::feed(std::string_view bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

std::string Emulator::render() const {
  int rows = 0, cols = 0;
  vterm_get_size(vt_, &rows, &cols);
  std::string all;
  for (const auto& line : scrollback_) {
    all += line;
    all += '\n';
  }
  VTermScreenCell cell{};
  for (int r = 0; r < rows; ++r) {
    all += row_text(cols, [&](int c) -> const VTermScreenCell& {
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
      return cell;
    });
    if (r + 1 < rows) all += '\n';
  }
  // Mostly removes the blank rows below the output: "a" and "b" followed by empty rows give
  // "a\nb\n".
  std::string out(base::trim_white_space(all));
  if (!out.empty()) out += '\n';
  return out;
}

}  // namespace quarn_server::terminal
