// The dialogue that gives an entry its additional lines: the offer, four lines, the
// confirmation.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

namespace {

void adcncl() {
  usrptr->substt = CATMNU;
  shwmnu2();
}

// Lines 2 to 4 are cancelled only by "x": an empty line is an empty line.
void adinln(char* line, int size) {
  rstrin();
  stzcpy(line, input, size);
}

// Lines of an entry that is gone would later be shown with a new entry of the same title.
int entgon() {
  setbtv(recbb);
  return !qrybtv(vda().dupkey, 1, QUEEQL);
}

}  // namespace

void rtdtxt() {
  if (margc == 0 || sameas(margv[0], "x") || !sameto(margv[0], "yes")) {
    adcncl();
    return;
  }
  prfmsg(58);
  prfmsg(59);
  usrptr->substt = ADINL1;
}

void adinl1() {
  if (margc == 0 || sameas(margv[0], "x")) {
    adcncl();
    return;
  }
  adinln(vda().infol1, sizeof vda().infol1);
  prfmsg(60);
  usrptr->substt = ADINL2;
}

void adinl2() {
  if (margc > 0 && sameas(margv[0], "x")) {
    adcncl();
    return;
  }
  adinln(vda().infol2, sizeof vda().infol2);
  prfmsg(61);
  usrptr->substt = ADINL3;
}

void adinl3() {
  if (margc > 0 && sameas(margv[0], "x")) {
    adcncl();
    return;
  }
  adinln(vda().infol3, sizeof vda().infol3);
  prfmsg(62);
  usrptr->substt = ADINL4;
}

void adinl4() {
  if (margc > 0 && sameas(margv[0], "x")) {
    adcncl();
    return;
  }
  adinln(vda().infol4, sizeof vda().infol4);
  prfmsg(63);
  usrptr->substt = ADINFV;
}

void svadin() {
  if (margc == 0 || sameas(margv[0], "x")) {
    adcncl();
    return;
  }
  if (!sameto(margv[0], "yes")) {
    prfmsg(65);
  } else if (!rdcmod()) {
    return;
  } else if (entgon()) {  // deleted, or its category, while the lines were typed
    prfmsg(78);
  } else {
    addinf();
    prfmsg(64);
  }
  recpmt();
  usrptr->substt = CATMNU;
}

}  // namespace qorzl
