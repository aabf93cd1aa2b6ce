// The additional-lines part of editing an entry: the submenu, retyping the four lines,
// deleting them, and writing them under the entry's composite key.
#include <cstring>

#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

namespace {

void edadmn() {
  vdanfo& v = vda();
  prfmsg(76, v.recnam, v.infol1, v.infol2, v.infol3, v.infol4);
  usrptr->substt = EDADDM;
}

// Every line is text here, "x" and the empty line included.
void retypn(char* line, int size) {
  rstrin();
  stzcpy(line, input, size);
}

}  // namespace

void eddlad() {
  if (margc == 0) {
    edadmn();
    return;
  }
  const char* cmd = margv[0];
  if (sameas(cmd, "x")) {
    usrptr->substt = CATMNU;
    shwmnu2();
  } else if (sameas(cmd, "s")) {
    if (!rdcmod()) return;
    savadi();
    usrptr->substt = CATMNU;
    shwmnu2();
  } else if (sameas(cmd, "r")) {
    prfmsg(58);
    prfmsg(59);
    usrptr->substt = RETYP1;
  } else if (sameas(cmd, "d")) {
    prfmsg(67);
    usrptr->substt = RUSRDL;
  } else {
    edadmn();  // "?" and every other word
  }
}

void retyp1() {
  retypn(vda().infol1, sizeof vda().infol1);
  prfmsg(60);
  usrptr->substt = RETYP2;
}

void retyp2() {
  retypn(vda().infol2, sizeof vda().infol2);
  prfmsg(61);
  usrptr->substt = RETYP3;
}

void retyp3() {
  retypn(vda().infol3, sizeof vda().infol3);
  prfmsg(62);
  usrptr->substt = RETYP4;
}

void retyp4() {
  retypn(vda().infol4, sizeof vda().infol4);
  edadmn();
}

void rusrdl() {
  if (margc > 0 && !sameas(margv[0], "x") && sameto(margv[0], "yes")) {
    if (!rdcmod()) return;
    dlthad();
    usrptr->substt = CATMNU;
    shwmnu2();
    return;
  }
  edadmn();
}

void savadi() {
  vdanfo& v = vda();
  // Lines of an entry another user deleted would later be shown with a new entry of the
  // same title.
  setbtv(recbb);
  if (!qrybtv(v.dupkey, 1, QUEEQL)) {
    prfmsg(78);
    recpmt();
    return;
  }
  setbtv(addbb);
  if (qrybtv(v.dupkey, 0, QUEEQL)) {
    gabbtv(&ADDS, absbtv(), 0);
    stzcpy(ADDS.infol1, v.infol1, sizeof ADDS.infol1);
    stzcpy(ADDS.infol2, v.infol2, sizeof ADDS.infol2);
    stzcpy(ADDS.infol3, v.infol3, sizeof ADDS.infol3);
    stzcpy(ADDS.infol4, v.infol4, sizeof ADDS.infol4);
    updbtv(&ADDS);
    return;
  }
  std::memset(&ADDS, 0, sizeof ADDS);
  stzcpy(ADDS.dupkey, v.dupkey, sizeof ADDS.dupkey);
  stzcpy(ADDS.infol1, v.infol1, sizeof ADDS.infol1);
  stzcpy(ADDS.infol2, v.infol2, sizeof ADDS.infol2);
  stzcpy(ADDS.infol3, v.infol3, sizeof ADDS.infol3);
  stzcpy(ADDS.infol4, v.infol4, sizeof ADDS.infol4);
  insbtv(&ADDS);
}

}  // namespace qorzl
