// The terminal settings dialogue of the front end: SET at the name prompt shows the character
// set, colour and paging and changes them for the visit; at login what was changed is kept
// on the account, on the hasher's workers.
#include "host/preferences.h"
#include "server/console.h"
#include "server/frontend.h"

namespace qorzl::server {

namespace {

host::Charset next_charset(host::Charset c) {
  switch (c) {
    case host::Charset::automatic:
      return host::Charset::utf8;
    case host::Charset::utf8:
      return host::Charset::cp437;
    case host::Charset::cp437:
      return host::Charset::automatic;
  }
  return host::Charset::automatic;
}

host::Colour next_colour(host::Colour c) {
  switch (c) {
    case host::Colour::automatic:
      return host::Colour::on;
    case host::Colour::on:
      return host::Colour::off;
    case host::Colour::off:
      return host::Colour::automatic;
  }
  return host::Colour::automatic;
}

}  // namespace

void Frontend::show_settings(Session& s) {
  const bool c = colour(s);
  const HostText charset = s.prefs.charset == host::Charset::utf8    ? HostText::utf8
                           : s.prefs.charset == host::Charset::cp437 ? HostText::cp437
                                                                     : HostText::charset_auto;
  const HostText colour_word = s.prefs.colour == host::Colour::on    ? HostText::colour_on
                               : s.prefs.colour == host::Colour::off ? HostText::colour_off
                                                                     : HostText::colour_auto;
  std::string menu = texts().render(
      HostText::settings_menu, c, texts().text(charset, c), texts().text(colour_word, c),
      texts().text(s.prefs.paging ? HostText::paging_on : HostText::paging_off, c));
  menu += say(s, HostText::settings_note);
  menu += say(s, HostText::settings_prompt);
  send(s, menu);
  enter_phase(s, Phase::settings, Echo::all);
}

void Frontend::settings_line(Session& s, std::string_view line) {
  if (line.empty() || line == "x" || line == "X") {
    prompt_name(s);
    return;
  }
  if (line == "1") {
    s.chosen.charset = s.prefs.charset = next_charset(s.prefs.charset);
    apply_charset(s);
  } else if (line == "2") {
    s.chosen.colour = s.prefs.colour = next_colour(s.prefs.colour);
  } else if (line == "3") {
    s.chosen.paging = s.prefs.paging = !s.prefs.paging;
  }
  show_settings(s);
}

// A charset chosen holds from the next byte on; "auto" gives the choice back to the terminal.
void Frontend::apply_charset(Session& s) {
  switch (s.prefs.charset) {
    case host::Charset::utf8:
    case host::Charset::cp437:
      s.charset = s.prefs.charset == host::Charset::cp437 ? Charset::cp437 : Charset::utf8;
      s.charset_known = true;
      break;
    case host::Charset::automatic:
      s.charset = Charset::utf8;
      s.charset_known = false;
      watch_type(s);
      break;
  }
}

// The account's settings, with what was chosen at the name prompt over them; the choice is
// kept on the account.
void Frontend::merge_settings(Session& s, const host::Preferences& account) {
  s.prefs = s.chosen.applied_to(account);
  if (s.chosen.empty()) return;
  s.saving = true;
  hasher_.save_preferences(s.name, s.chosen,
                           [this, token = s.token, who = who(s)](Status st, host::Preferences) {
                             if (!st.ok()) {
                               console_line("settings of " + who + " not kept: " + st.message());
                             }
                             Session* s = find(token);
                             if (!s) return;
                             s->saving = false;
                             send(*s, say(*s, st.ok() ? HostText::settings_saved
                                                      : HostText::settings_not_saved));
                             if (s->phase == Phase::entering) schedule();
                           });
  s.chosen = {};
}

}  // namespace qorzl::server
