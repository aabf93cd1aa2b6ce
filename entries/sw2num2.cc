// Picking an entry of the selected category by its running number, one entry per status
// cycle, and handing the picked entry to the view, edit or delete dialogue.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

// Leaves RECS and the entry file's current record on the category's first entry when it
// returns 0.
int norecs() {
  vdanfo& v = vda();
  setbtv(recbb);
  if (!obtbtv(&RECS, v.poskey, 0, GETGEQ)) return 1;
  // The first entry at or after the name belongs to a later category when this one is
  // empty, e.g. "Doc" before "Doctors".
  stzcpy(v.recnam, RECS.recnam, sizeof v.recnam);
  return sameas(v.recnam, v.poskey) ? 0 : 1;
}

int sw2num2() {
  vdanfo& v = vda();
  v.lstmod = 0;
  v.lstcnt = 0;
  if (norecs()) {
    prfmsg(44);
    recpmt();
    usrptr->substt = CATMNU;
    return 0;
  }
  v.lstcnt = 1;
  if (v.lstcnt == v.lstaux) v.lstmod = 1;
  usrptr->substt = RECPCK;
  v.abspos = static_cast<int32_t>(absbtv());
  return 1;
}

int pckcyc2() {
  vdanfo& v = vda();
  setbtv(recbb);
  gabbtv(&RECS, v.abspos, 0);
  if (v.lstmod == 1) {
    // Another user may have deleted the entry since it was reached: then RECS holds no
    // record of it, perhaps one of another category, and nothing may act on it.
    if (absbtv() != v.abspos || v.abspos == 0) {
      prfmsg(81);
      recpmt();
      usrptr->substt = CATMNU;
      return 0;
    }
    stzcpy(v.dupkey, RECS.dupkey, sizeof v.dupkey);
    swtca2();
    return 0;
  }
  if (!anpbtv(&RECS, GETNXT)) {
    prfmsg(81);
    recpmt();
    usrptr->substt = CATMNU;
    return 0;
  }
  v.lstcnt = static_cast<int16_t>(v.lstcnt + 1);
  if (v.lstcnt == v.lstaux) v.lstmod = 1;
  v.abspos = static_cast<int32_t>(absbtv());
  return 1;
}

// RECS holds the picked entry, the work area's dupkey names it.
void swtca2() {
  vdanfo& v = vda();
  switch (v.lstpur) {
    case 1:
      if (hasadd()) {
        prfmsg(89, RECS.title, RECS.phone, RECS.notemsg, v.infol1, v.infol2, v.infol3,
               v.infol4);
      } else {
        prfmsg(88, RECS.title, RECS.phone, RECS.notemsg);
      }
      recpmt();
      usrptr->substt = CATMNU;
      break;
    case 2:
      stzcpy(v.recnam, RECS.recnam, sizeof v.recnam);
      stzcpy(v.title, RECS.title, sizeof v.title);
      stzcpy(v.phone, RECS.phone, sizeof v.phone);
      stzcpy(v.notemsg, RECS.notemsg, sizeof v.notemsg);
      stzcpy(v.dupkey, RECS.dupkey, sizeof v.dupkey);
      shwed2();
      usrptr->substt = EDRECM;
      break;
    case 3:
      stzcpy(v.dupkey, RECS.dupkey, sizeof v.dupkey);
      prfmsg(80, RECS.title);
      usrptr->substt = DLREC2;
      break;
    default:
      break;
  }
}

}  // namespace qorzl
