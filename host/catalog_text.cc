// Compiles the text of one catalogue entry into pieces: escapes and colour codes resolved,
// conversions parsed and checked against the values the message passes.
#include "host/catalog_text.h"

#include <fmt/format.h>

#include "host/text.h"

namespace qorzl::host::catalog {
namespace {

// The letters are those of the kinds string that compile_text receives. Whatever is neither 'd'
// nor 'l' is worded as a text, so a new kind needs its own case here and in conversion_name.
std::string kind_name(char kind) {
  switch (kind) {
    case 'd': return "a 16-bit number (%d)";
    case 'l': return "a 32-bit number (%ld)";
    default: return "a text (%s)";
  }
}

// Turns a piece's type letter back into its source spelling: a 32-bit conversion is stored as 'l'
// but was written %ld.
std::string conversion_name(char type) {
  switch (type) {
    case 'd': return "%d";
    case 'l': return "%ld";
    default: return "%s";
  }
}

// Compares against ASCII directly, so bytes of 0x80 and above can be passed even where char is
// signed, which std::isdigit does not allow.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One left-to-right pass over the text. run() looks at the byte under i_ and hands escapes, bars,
// percent signs and non-ASCII bytes to a handler, which must move i_ forward or the loop would
// never end. Plain output gathers in literal_ until a colour or value piece has to follow it. A
// fault does not stop the pass, so one call can report several.
class TextCompiler {
 public:
  TextCompiler(std::string_view text, int first_line, std::string_view kinds,
               std::vector<TextFault>* faults)
      : text_(text), line_(first_line), kinds_(kinds), faults_(faults) {}

  // Moves the pieces out at the end, so an object is good for one run.
  std::vector<Piece> run() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '\n') {
        // A line break in the source becomes the CR LF pair in the output, while the escape \n
        // puts in a bare LF.
        literal_ += "\r\n";
        ++line_;
        ++i_;
      } else if (c == '\r' && i_ + 1 < text_.size() && text_[i_ + 1] == '\n') {
        // A CR without an LF after it does not match here and is reported below as a control
        // character.
        ++i_;  // a source saved with CR LF: the LF makes the break
      } else if (c == '\\') {
        escape();
      } else if (c == '|') {
        colour();
      } else if (c == '%') {
        conversion();
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        // Without the cast, a byte such as 0xC3 would be negative where char is signed and would
        // never compare as 0x80 or more.
        multibyte();
      } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
        fault(fmt::format("control character 0x{:02X} in the text (write \\e for ESC, \\r, \\n)",
                          static_cast<unsigned char>(c)));
        ++i_;
      } else {
        literal_ += c;
        ++i_;
      }
    }
    // Text after the last colour or value is still waiting in literal_.
    flush();
    return std::move(pieces_);
  }

 private:
  void fault(std::string reason) { faults_->push_back({line_, std::move(reason)}); }

  // Must run before a colour or value piece is pushed, or the text written ahead of it would come
  // out behind it. An empty literal_ adds nothing, so two colours in a row give just two pieces.
  void flush() {
    if (literal_.empty()) return;
    Piece p;
    p.kind = Piece::Kind::literal;
    p.text = std::move(literal_);
    // A moved-from string holds an unspecified value, so it is emptied explicitly before more text
    // is added.
    literal_.clear();
    pieces_.push_back(std::move(p));
  }

  void escape() {
    if (i_ + 1 >= text_.size()) {
      fault("'\\' at the end of the text");
      ++i_;
      return;
    }
    char e = text_[i_ + 1];
    switch (e) {
      case '{': case '}': case '\\': literal_ += e; break;
      case 'e': literal_ += '\x1b'; break;
      case 'r': literal_ += '\r'; break;
      case 'n': literal_ += '\n'; break;
      case '\n': case '\r':
        fault("'\\' at the end of a line (escapes: \\{ \\} \\\\ \\e \\r \\n)");
        i_ += 1;  // the line break itself is handled as usual
        return;
      default: {
        // Takes the whole character after the backslash, so the message does not cut it in half:
        // for a two-byte character n is 2 and i_ moves on by 3. A result of 0 means invalid UTF-8,
        // and a single byte is taken instead.
        std::size_t n = text::utf8_sequence(text_, i_ + 1);
        std::string shown(text_.substr(i_ + 1, n == 0 ? 1 : n));
        fault(fmt::format("unknown escape \\{} (escapes: \\{{ \\}} \\\\ \\e \\r \\n)", shown));
        i_ += 1 + (n == 0 ? 1 : n);
        return;
      }
    }
    i_ += 2;
  }

  void colour() {
    if (i_ + 1 < text_.size() && text_[i_ + 1] == '|') {
      literal_ += '|';
      i_ += 2;
      return;
    }
    // Exactly two digits belong to a code, so "|075" is colour 7 followed by the text "5", and
    // "|7" at the end of the text is a stray bar.
    if (i_ + 2 < text_.size() && is_digit(text_[i_ + 1]) && is_digit(text_[i_ + 2])) {
      int n = (text_[i_ + 1] - '0') * 10 + (text_[i_ + 2] - '0');
      // The code is still skipped as a whole below, so "|24" gives one fault and its digits do not
      // turn into text.
      if (n > 23) {
        fault(fmt::format("unknown colour code |{:02d} (|00 to |15 foreground, |16 to |23 "
                          "background)", n));
      } else {
        flush();
        Piece p;
        p.kind = Piece::Kind::colour;
        p.colour = n;
        pieces_.push_back(std::move(p));
      }
      i_ += 3;
      return;
    }
    fault("stray '|' (write || for a bar, |00 to |23 for a colour)");
    ++i_;
  }

  // Reads up to three digits into *out; false when a fourth follows or the value is too big.
  bool number(int* out) {
    int v = 0;
    int digits = 0;
    while (i_ < text_.size() && is_digit(text_[i_])) {
      v = v * 10 + (text_[i_] - '0');
      ++i_;
      // The remaining digits are skipped so that the cursor still reaches the conversion letter.
      // *out stays as it was, and v cannot overflow, being 9999 at most.
      if (++digits > 3) {
        while (i_ < text_.size() && is_digit(text_[i_])) ++i_;
        return false;
      }
    }
    *out = v;
    // No digits at all give 0 and pass, so "%.d" has precision 0. "300" is read whole but returns
    // false, being above 255.
    return v <= kMaxWidth;
  }

  // Reads '%', flags, width, '.' and precision, 'l' and the letter, in that order. The piece is
  // pushed only after the flags, the sizes and the value's kind have been checked.
  void conversion() {
    std::size_t start = i_;
    if (i_ + 1 < text_.size() && text_[i_ + 1] == '%') {
      literal_ += '%';
      i_ += 2;
      return;
    }
    ++i_;
    Piece p;
    p.kind = Piece::Kind::value;
    // Flags may come in any order and may repeat. A leading 0 is a flag, not part of the width:
    // "%05d" sets zero, and then number() reads the width 5.
    for (; i_ < text_.size(); ++i_) {
      char f = text_[i_];
      if (f == '-') p.left = true;
      else if (f == '+') p.plus = true;
      else if (f == ' ') p.space = true;
      else if (f == '0') p.zero = true;
      else break;
    }
    // Only remembered here, so that the fault can quote the complete conversion once its letter
    // has been read.
    bool sized = true;
    if (i_ < text_.size() && is_digit(text_[i_])) sized = number(&p.width) && sized;
    if (i_ < text_.size() && text_[i_] == '.') {
      ++i_;
      // Set beforehand because number() leaves its target alone when there are too many digits.
      p.precision = 0;
      sized = number(&p.precision) && sized;
    }
    bool is_long = false;
    if (i_ < text_.size() && text_[i_] == 'l') {
      is_long = true;
      ++i_;
    }
    char conv = i_ < text_.size() ? text_[i_] : '\0';
    bool letter = (conv >= 'a' && conv <= 'z') || (conv >= 'A' && conv <= 'Z');
    if (!letter) {
      fault("stray '%' (write %% for a percent sign; conversions: %d, %ld, %s)");
      // Goes back to just after the '%', so what was taken for flags or a width is read again as
      // ordinary text. None of those characters is a line break, so line_ needs no correction.
      i_ = start + 1;
      return;
    }
    ++i_;
    std::string written(text_.substr(start, i_ - start));
    p.value = next_value_++;  // even a faulty conversion was meant to take the next value
    if (conv == 'd') {
      // Uses the same letters as kinds_, which lets the two be compared directly below.
      p.type = is_long ? 'l' : 'd';
    } else if (conv == 's' && !is_long) {
      p.type = 's';
    } else {
      fault(fmt::format("unknown conversion {} (conversions: %d, %ld, %s; %% for a percent "
                        "sign)", written));
      return;
    }
    if (!sized) {
      fault(fmt::format("{}: width or precision above {}", written, kMaxWidth));
      return;
    }
    if (p.type == 's' && (p.plus || p.space || p.zero)) {
      fault(fmt::format("{}: a text takes only the flag '-'", written));
      return;
    }
    // Values count from 0 but messages count from 1. With kinds "ds" a third conversion has value
    // 2, which is not below 2, and is reported as conversion 3 of a message that passes 2 values.
    if (p.value >= static_cast<int>(kinds_.size())) {
      fault(fmt::format("{} is conversion {} but the message passes {} value{}", written,
                        p.value + 1, kinds_.size(), kinds_.size() == 1 ? "" : "s"));
      return;
    }
    char kind = kinds_[p.value];
    if (kind != p.type) {
      fault(fmt::format("{} is conversion {} but value {} is {}", written, p.value + 1,
                        p.value + 1, kind_name(kind)));
      return;
    }
    flush();
    pieces_.push_back(std::move(p));
  }

  void multibyte() {
    std::size_t n = text::utf8_sequence(text_, i_);
    if (n == 0) {
      if (line_ != bad_utf8_line_) fault("invalid UTF-8");
      bad_utf8_line_ = line_;
      // Drops one byte and tries again at the next, so valid text after a bad byte is still picked
      // up.
      ++i_;
      return;
    }
    literal_.append(text_.substr(i_, n));
    i_ += n;
  }

  // text_ and kinds_ are views, so the caller's strings must outlive the compiler.
  std::string_view text_;
  std::size_t i_ = 0;
  int line_;
  std::string_view kinds_;
  std::vector<TextFault>* faults_;
  std::vector<Piece> pieces_;
  std::string literal_;
  // Counts every conversion that reached its letter, faulty or not, so one mistake does not shift
  // the later conversions onto the wrong values.
  int next_value_ = 0;
  int bad_utf8_line_ = -1;  // one fault per line is enough
};

}  // namespace

std::vector<Piece> compile_text(std::string_view text, int first_line, std::string_view kinds,
                                std::vector<TextFault>* faults) {
  return TextCompiler(text, first_line, kinds, faults).run();
}

// Tests finished pieces against the rules that TextCompiler applies while reading, and returns at
// the first one broken.
std::string check_pieces(std::span<const Piece> pieces, std::string_view kinds) {
  int next = 0;
  for (const Piece& p : pieces) {
    switch (p.kind) {
      case Piece::Kind::literal:
        break;
      case Piece::Kind::colour:
        if (p.colour < 0 || p.colour > 23) return fmt::format("colour {} out of range", p.colour);
        break;
      case Piece::Kind::value: {
        // Values must run 0, 1, 2 in order. This also rules out a negative index before kinds is
        // read with it below.
        if (p.value != next++) return "values out of order";
        if (p.value >= static_cast<int>(kinds.size())) return "more conversions than values";
        if (kinds[p.value] != p.type) {
          return fmt::format("conversion {} is {} for {}", p.value + 1, conversion_name(p.type),
                             kind_name(kinds[p.value]));
        }
        // -1 is the one precision below 0 that is let through; a width has no such exception.
        if (p.width < 0 || p.width > kMaxWidth || p.precision < -1 || p.precision > kMaxWidth) {
          return "width out of range";
        }
        break;
      }
      default:
        return "unknown piece";
    }
  }
  return {};
}

// Looks at literal pieces only, so a line break inside a value that is placed later does not
// count.
bool breaks_line(std::span<const Piece> pieces) {
  for (const Piece& p : pieces) {
    if (p.kind == Piece::Kind::literal && p.text.find_first_of("\r\n") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace qorzl::host::catalog
