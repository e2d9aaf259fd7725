// The terminal emulator behind an agent terminal: a libvterm screen with a scroll-back of lines
// that left the top of the screen, rendered as plain text.
//
// Thread safety: none of its own; Terminal guards it with a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace quarn_server::terminal {

class Emulator {
 public:
  // `reply` receives what the emulator answers to the program's queries (cursor position, ...).
  Emulator(std::uint16_t rows, std::uint16_t columns, std::size_t scrollback,
           std::function<void(std::string_view)> reply);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void feed(std::string_view bytes);
  // Scroll-back then screen, one line each without trailing blanks, with white space removed at
  // both ends of the whole and one "\n" appended when anything is left.
  std::string render() const;

 private:
  static int push_line(int cols, const void* cells, void* self);
  static void output(const char* s, std::size_t len, void* self);

  VTerm* vt_;
  VTermScreen* screen_;
  std::size_t scrollback_limit_;
  std::deque<std::string> scrollback_;
  std::function<void(std::string_view)> reply_;
};

}  // namespace quarn_server::terminal
