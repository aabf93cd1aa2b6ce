// Deleting an entry of the selected category: choosing it, the confirmation, and removing
// the entry and its additional lines, both found again by the composite key.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

void dlrec1() {
  vdanfo& v = vda();
  if (margc == 0 || sameas(margv[0], "x")) {
    usrptr->substt = CATMNU;
    shwmnu2();
    return;
  }
  if (sameas(margv[0], "?")) {
    v.lstmod = 3;
    v.lstcnt = 0;
    if (lststa2()) btuinj(usrnum, 240);
    return;
  }
  if (alldgs(margv[0])) {
    v.lstaux = static_cast<int16_t>(atol(margv[0]));
    v.lstpur = 3;
    if (sw2num2()) btuinj(usrnum, 240);
    return;
  }
  rstrin();
  stzcpy(v.title, input, sizeof v.title);
  char schcon[kDupkeySize];
  mkdupkey(schcon, v.poskey, v.title);
  setbtv(recbb);
  int found = qrybtv(schcon, 1, QUEEQL);
  if (found) {
    gabbtv(&RECS, absbtv(), 1);
    // A title holding "_!!_" can spell the composite key of another category's entry.
    found = sameas(RECS.recnam, v.poskey);
  }
  if (!found) {
    prfmsg(81);
    usrptr->substt = CATMNU;
    return;
  }
  stzcpy(v.dupkey, RECS.dupkey, sizeof v.dupkey);
  prfmsg(80, RECS.title);
  usrptr->substt = DLREC2;
}

void dlrec2() {
  if (margc == 0 || sameas(margv[0], "x")) {
    usrptr->substt = CATMNU;
    shwmnu2();
    return;
  }
  if (sameto(margv[0], "yes")) {
    if (!rdcmod()) return;
    delrec();
  } else {
    prfmsg(82);
  }
  recpmt();
  usrptr->substt = CATMNU;
}

void delrec() {
  setbtv(recbb);
  if (!qrybtv(vda().dupkey, 1, QUEEQL)) {
    prfmsg(81);
    return;
  }
  gabbtv(&RECS, absbtv(), 1);
  delbtv();
  prfmsg(83);
  if (hasadd()) dlthad();
}

}  // namespace qorzl
