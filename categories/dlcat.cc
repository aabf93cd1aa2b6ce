// Deleting a category: choosing it, the confirmation, the record's removal, and the walk that
// removes its entries with their additional lines, one entry per status cycle.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

namespace {

// Substate 29 is both the confirmation prompt and the removal walk; lstmod tells them apart.
constexpr int16_t DLASK = 0;   // waiting for the answer
constexpr int16_t DLWALK = 1;  // "yes" was given: the entries are being removed

void dltop() {
  mnupmt();
  usrptr->substt = TOPMNU;
}

}  // namespace

void dlmsg1() {
  vdanfo& v = vda();
  if (margc == 0 || sameas(margv[0], "x")) {
    usrptr->substt = TOPMNU;
    shwmnu();
    return;
  }
  if (sameas(margv[0], "?")) {
    v.lstmod = 2;
    if (lststa()) btuinj(usrnum, 240);
    return;
  }
  if (alldgs(margv[0])) {
    v.lstaux = static_cast<int16_t>(atol(margv[0]));
    v.lstpur = 2;
    if (sw2num()) btuinj(usrnum, 240);
    return;
  }
  rstrin();
  stzcpy(v.catnam, input, sizeof v.catnam);
  setbtv(catbb);
  if (!obtbtv(&CATS, v.catnam, 0, GETEQL)) {
    prfmsg(28);
    dltop();
    return;
  }
  stzcpy(v.poskey, CATS.catnam, sizeof v.poskey);
  v.lstmod = DLASK;
  prfmsg(29, CATS.catnam);
  usrptr->substt = DLCAT2;
}

// A line typed while the entries are being removed is no answer: were it taken as one, the
// user would leave substate 29 and the remaining entries would stay behind, orphaned.
void dlmsg2() {
  vdanfo& v = vda();
  if (v.lstmod == DLWALK) return;
  if (margc == 0 || sameas(margv[0], "x")) {
    usrptr->substt = TOPMNU;
    shwmnu();
    return;
  }
  if (!sameto(margv[0], "yes")) {
    prfmsg(30);
    dltop();
    return;
  }
  if (!delcat() || !stdlct()) {
    dltop();
    return;
  }
  v.lstmod = DLWALK;
  btuinj(usrnum, 240);
}

int delcat() {
  setbtv(catbb);
  if (!obtbtv(&CATS, vda().catnam, 0, GETEQL)) {
    prfmsg(28);
    return 0;
  }
  delbtv();
  prfmsg(31);
  return 1;
}

// The entry deleted by the step before is gone, so searching from the category's name again
// finds the next one; the first entry of another name ends the walk.
int stdlct() {
  vdanfo& v = vda();
  setbtv(recbb);
  if (!obtbtv(&RECS, v.poskey, 0, GETGEQ)) return 0;
  stzcpy(v.recnam, RECS.recnam, sizeof v.recnam);
  if (!sameas(v.recnam, v.poskey)) return 0;
  stzcpy(v.dupkey, RECS.dupkey, sizeof v.dupkey);
  delbtv();
  if (hasadd()) dlthad();
  return 1;
}

int dlccyc() {
  // Only a confirmed deletion removes entries, whatever status event arrives before it.
  if (vda().lstmod != DLWALK) return 0;
  if (stdlct()) return 1;
  dltop();
  return 0;
}

}  // namespace qorzl
