// Account names: which may be made, and the look-alike key that keeps a new name from
// passing for one that is taken ("Sysop" with a Cyrillic у, with a zero-width space, behind
// a right-to-left override).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace qorzl::host {

inline constexpr int kMaxNameChars = 30;  // characters (code points)
// The punctuation a name may hold besides letters, marks, digits and spaces.
inline constexpr std::string_view kNamePunctuation = ".-'_";

// Invalid, naming the name (as host::visible shows it) and the reason, unless the name is
// well-formed UTF-8 in composed form (NFC) of 1 to 30 characters, each a letter, a mark
// (after a letter, a digit or another mark), a decimal digit, a space or one of
// kNamePunctuation; begins with a letter or a digit; holds no space at either end and no two
// in a row; and is neither "NEW" nor "SET" (the words of the name prompt) in any letter case.
// So no control, format (bidi, zero-width, byte-order mark), private-use, unassigned or
// invisible (default-ignorable) character, and no other space than U+0020. A refusal of a
// character names it ("U+200B ZERO WIDTH SPACE").
Status check_name(std::string_view name);

// The name in composed form (NFC), as check_name wants it and an account keeps it; the name
// as it is when it is composed already or is not well-formed UTF-8.
std::string composed_name(std::string_view name);

// The look-alike key of a name, which accounts.db keeps beside it: equal for two names equal
// under the keyed files' fold (btv/fold.h), and for two names that Unicode's confusables
// data gives the same skeleton once both are folded ("Sуsop" with a Cyrillic у and
// "SYSOP"; "rnodern" and "Modern"; "J0hn" and "john"). It is the skeleton (ICU's spoof
// checker, after dropping default-ignorable characters as newer Unicode does) of the
// lower-case fold, folded again. Any bytes; never fails.
std::string name_skeleton(std::string_view name);

// The keys a new name is matched against the skeletons of the names taken: its skeleton, and
// where it differs, the skeleton of the name read before folding, which catches look-alikes
// that only one letter case has (a capital I for an l: "PauI" for "Paul"). One or two keys,
// distinct.
std::vector<std::string> name_probes(std::string_view name);

// What the skeletons depend on ("ICU 72.1, Unicode 15.0, fold 15.0.0"): accounts.db records
// it, and makes its skeletons again when it changes.
std::string name_skeleton_version();

// The names that look alike, in groups of two or more, each group in the order given and
// the groups in the order of their first name: names of one skeleton, and each name with the
// names whose skeleton one of its probes gives. A name stands in one group at most.
std::vector<std::vector<std::string>> look_alike_groups(const std::vector<std::string>& names);

}  // namespace qorzl::host
