// The host's pager: stops a listing once a screenful has gone out since the user last typed,
// shows its own More prompt and waits for a key. Pure; no I/O, no clock.
//
// A page is height − 1 rows of text, counted by RowCounter at the screen's width from where the
// cursor stood when the user last typed (column 0 of a fresh row, after the echo of his line) or
// last answered the prompt; the last row is kept for the prompt, so no row scrolls off the top
// before it was seen. Text that would start row `height` is held and the prompt shown on the last
// row, sent as CR LF and its text (that line break takes the place of the one that would have
// started the row). Text that goes onto the last row but no further is held while the walk goes on
// (the next cycle decides whether a prompt is needed) and released when the call that ends the walk
// comes, so a listing that just fits the screen, closing messages and the module's prompt included,
// never pauses.
//
// The front end's part:
//   - every call into the module: typed() first when the call hands it a typed line, then
//     output(text, walk_goes_on) with all the call's output, then send take();
//   - deliver no status event (and no typed line) while paused(): the walk does not advance
//     (output() and typed() stay safe then: what comes is held behind what waits);
//   - pass every typed byte through input() before the line editor; while paused the keys
//     are the pager's and none reaches the module;
//   - count held_bytes() with the unsent output in the user's output bound;
//   - set_screen() on NAWS (or the probe) and on every resize.
//
// At the prompt: Y, Space or Enter shows one more page; C shows all that is held and pauses no more
// until the module's next call that ends with no walk going on (at once when that call's output was
// among what was held); N, Q or Ctrl-C drops what is held and stops the listing: the walk still
// runs to its end, the output of every call that keeps it going is dropped, and the output of the
// call that ends it (closing messages and the next prompt) is sent whole, after which the pager
// works as before. Any other key rings the bell and the prompt stays. After an answer the prompt is
// erased (CR, spaces, CR; or CR, ESC [ K on a terminal that takes ANSI) before what follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/width.h"

namespace qorzl::server {

inline constexpr std::string_view kMorePrompt = "More? (Y)es, (N)o, (C)ontinuous";

struct PagerSettings {
  int width = 80;       // columns; below 1 is taken as 1
  int height = 24;      // rows; below 2 is taken as 2 (one row of text and the prompt's)
  bool enabled = true;  // false (paging off on the account): output passes straight through
  bool ansi = false;    // the terminal takes ANSI: the prompt is erased with ESC [ K
  std::string prompt = std::string(kMorePrompt);  // cut to width − 1 columns when shown
};

class Pager {
 public:
  // The most text held for the last row while the walk goes on; past it the prompt shows,
  // so held bytes (which count in the output bound) never stall a walk the pager let run.
  static constexpr std::size_t kMaxLastRow = 1024;

  explicit Pager(PagerSettings settings = {});

  // A new screen size, at any time. Rows already out stay counted; the page length from now
  // on follows the new height. While paused the prompt stays and the next page is laid out
  // at the new size; otherwise held text is laid out again at once.
  void set_screen(int width, int height);
  // Paging off sends what is held (erasing a showing prompt) and passes output straight
  // through from now on; a stopped listing stays stopped until its walk ends. On again: the
  // rows that went out while it was off count.
  void set_enabled(bool enabled);
  void set_ansi(bool ansi) { settings_.ansi = ansi; }
  void set_prompt(std::string prompt) { settings_.prompt = std::move(prompt); }  // next prompt
  const PagerSettings& settings() const { return settings_; }

  // The user typed a line: rows count from zero again. Continuous and stop stay as they are
  // (they last until the walk's end); a showing prompt stays until it is answered.
  void typed();

  // The whole output of one call into the module, and whether a status event is queued
  // after it (the walk goes on). Released text and any prompt wait for take().
  void output(std::string_view text, bool walk_goes_on);

  // Typed bytes, as the telnet decoder gave them. While paused they are keys (escape
  // sequences such as arrow keys are skipped whole); a LF or NUL right after an Enter key is
  // part of it, even in the next call. Returns the rest, for the line editor: a suffix of
  // `bytes`, all of it when not paused. A telnet Interrupt Process can be passed as "\x03".
  std::string_view input(std::string_view bytes);

  // The bytes to send now, oldest first: released text, prompts, erasures, bells. The next
  // call returns only newer ones.
  std::string take();

  bool paused() const { return paused_; }    // the prompt shows and no answer came
  bool stopped() const { return stopped_; }  // answered N: dropping output until the walk ends
  bool continuous() const { return continuous_; }
  std::size_t held_bytes() const { return held_.size(); }

 private:
  struct Segment {  // the held output of calls with the same walk_goes_on, up to `end`
    std::size_t end;
    bool walk_goes_on;
  };

  void hold(std::string_view text, bool walk_goes_on);
  void release();
  void send(std::string_view text);
  void pause();
  void drop(std::size_t n);
  void answered();
  void answer(unsigned char key);
  bool skip_escape(unsigned char key);

  PagerSettings settings_;
  RowCounter cursor_;              // where released text left the cursor
  std::string out_;                // for take()
  std::string held_;               // not yet released
  std::vector<Segment> segments_;  // held_ cut by call kind, oldest first
  bool walk_goes_on_ = false;      // as the last output() said
  bool paused_ = false;
  bool stopped_ = false;
  bool continuous_ = false;
  int prompt_columns_ = 0;  // of the showing prompt, for erasing it
  enum class Key : std::uint8_t { plain, esc, csi_start, csi, one_more };  // escape keys
  Key key_state_ = Key::plain;
  bool after_enter_ = false;  // a CR answered: a LF or NUL after it belongs to it
};

}  // namespace qorzl::server
