// The substate table: for every substate the module stores, the routine that takes a typed
// line and the walk step that takes status 240.
#include "frame/substab.h"

#include <algorithm>

#include "frame/routines.h"

namespace qorzl {
namespace {

// Leaves every handler but the typed-line one null. ZLROU and QORSTT pick their action by testing
// these pointers, so a null means the substate ignores that kind of event.
constexpr substate_row line(int16_t s, void (*take)()) { return {s, nullptr, take, nullptr, nullptr, nullptr}; }
constexpr substate_row gate(int16_t s, int (*g)()) { return {s, g, nullptr, nullptr, nullptr, nullptr}; }
// Takes the address of the file handle, not its value: the handle is still null when this constant
// table is built and is set only by _INIT__QORZL. QORSTT dereferences it on each cycle.
constexpr substate_row walk(int16_t s, int (*cycle)(), btvblk* const* file) {
  return {s, nullptr, nullptr, nullptr, cycle, file};
}

// Rows must stay sorted by substate number, because find_substate searches by halving.
constexpr substate_row kRows[] = {
    gate(ARRIVE, zlentr),
    gate(TOPMNU, topcmd),
    walk(CATLST, lstcyc, &catbb),
    line(ADCAT1, admsg1),
    line(ADCAT2, admsg2),
    line(ADCAT3, admsg3),
    line(ADCAT4, admsg4),
    line(ADCAT5, admsg5),
    line(ADCAT6, admsg6),
    line(ADCATV, vercat),
    line(DLCAT1, dlmsg1),
    {DLCAT2, nullptr, dlmsg2, nullptr, dlccyc, &recbb},  // confirmation, then the removal walk
    line(EDCAT1, edmsg1),
    line(EDCATM, edmsg2),
    line(EDCHG1, edchg1),
    line(EDCHG2, edchg2),
    line(EDCHG3, edchg3),
    line(EDCHG4, edchg4),
    line(EDCHG5, edchg5),
    line(SELCAT, selms1),
    line(CATMNU, catcmd),
    walk(RECLST, lstcyc2, &recbb),
    line(ADREC1, adrec1),
    line(ADREC2, adrec2),
    line(ADREC3, adrec3),
    line(ADRECV, verrec),
    line(ADINFQ, rtdtxt),
    line(ADINL1, adinl1),
    line(ADINL2, adinl2),
    line(ADINL3, adinl3),
    line(ADINL4, adinl4),
    line(ADINFV, svadin),
    line(RUSRDL, rusrdl),
    line(EDREC1, edrec1),
    line(EDRECM, edrec2),
    line(RCCHG1, rcchg1),
    line(RCCHG2, rcchg2),
    line(EDADDM, eddlad),
    line(DLREC1, dlrec1),
    line(DLREC2, dlrec2),
    {SCHREC, nullptr, nullptr, slrec1, nullptr, nullptr},
    walk(SCHLST, schcyc, &recbb),
    line(VIEREC, entvie),
    line(RETYP1, retyp1),
    line(RETYP2, retyp2),
    line(RETYP3, retyp3),
    line(RETYP4, retyp4),
    walk(CATPCK, pckcyc, &catbb),
    walk(RECPCK, pckcyc2, &recbb),
};

constexpr bool ascending() {
  for (std::size_t i = 1; i < std::size(kRows); ++i) {
    // Equal neighbours fail too, so a substate can't have two rows.
    if (kRows[i - 1].substt >= kRows[i].substt) return false;
  }
  return true;
}

static_assert(ascending(), "the substate table must be in ascending order");

}  // namespace

std::span<const substate_row> substates() { return kRows; }

const substate_row* find_substate(int16_t substt) {
  // Finds the first row whose number is not below substt. For 30 that is EDCAT1 (32), which
  // differs, so the result is nullptr; for 9003 it is the end, which must be ruled out before the
  // row is read.
  const auto* it = std::lower_bound(std::begin(kRows), std::end(kRows), substt,
                                    [](const substate_row& r, int16_t s) { return r.substt < s; });
  return (it != std::end(kRows) && it->substt == substt) ? it : nullptr;
}

}  // namespace qorzl
