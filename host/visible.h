// Text made safe to print on an operator's terminal or log: nothing in it can move the
// cursor, start an escape sequence, end the line or turn the direction of what follows.
#pragma once

#include <string>
#include <string_view>

namespace qorzl::host {

// s with every character that could rewrite a line written as an escape, everything else as
// it is: a C0 control byte or DEL as \xHH, a byte that is not part of well-formed UTF-8 as
// \xHH, and a C1 control, a format character (Cf: the bidi marks, embeddings, overrides and
// isolates, U+061C, zero-width characters, U+FEFF) or a line or paragraph separator as
// \u{HHHH}. Backslashes are left as they are; a caller that needs the escapes unambiguous
// escapes them first. The result is well-formed UTF-8. Never fails.
std::string visible(std::string_view s);

}  // namespace qorzl::host
