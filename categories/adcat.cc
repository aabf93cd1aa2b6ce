// Adding a category: name, three keys, moderator, the additional-information switch, the
// confirmation, and the insert once the name is known to be free.
#include <cstring>

#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

namespace {

// An empty line or a first word "x" drops the dialogue at any step.
bool adcncl() {
  if (margc != 0 && !sameas(margv[0], "x")) return false;
  usrptr->substt = TOPMNU;
  shwmnu();
  return true;
}

void adline(char* field, int size) {
  rstrin();
  stzcpy(field, input, size);
}

void adkey(char* field, int size, int16_t next) {
  adline(field, size);
  makupr(field);
  usrptr->substt = next;
}

}  // namespace

void admsg1() {
  if (adcncl()) return;
  adline(vda().catnam, sizeof vda().catnam);
  makhdl(vda().catnam);
  prfmsg(18);
  usrptr->substt = ADCAT2;
}

void admsg2() {
  if (adcncl()) return;
  adkey(vda().key2see, sizeof vda().key2see, ADCAT3);
  prfmsg(19);
}

void admsg3() {
  if (adcncl()) return;
  adkey(vda().key2use, sizeof vda().key2use, ADCAT4);
  prfmsg(20);
}

void admsg4() {
  if (adcncl()) return;
  adkey(vda().key2mod, sizeof vda().key2mod, ADCAT5);
  prfmsg(21);
}

void admsg5() {
  if (adcncl()) return;
  adline(vda().modnam, sizeof vda().modnam);
  prfmsg(22);
  usrptr->substt = ADCAT6;
}

void admsg6() {
  if (adcncl()) return;
  vdanfo& v = vda();
  v.allowad = sameto(margv[0], "yes") ? 1 : 0;
  makhdl(v.modnam);
  prfmsg(23, v.catnam, v.key2see, v.key2use, v.key2mod, v.modnam,
         v.allowad == 1 ? "Yes" : "No");
  usrptr->substt = ADCATV;
}

void vercat() {
  if (adcncl()) return;
  if (sameto(margv[0], "yes")) {
    adtcat();
  } else {
    prfmsg(25);
  }
  mnupmt();
  usrptr->substt = TOPMNU;
}

// The test and the insert are one call, so no other operator can take the name between them.
// Entries still filed under the name (a deletion walk still running, or one cut off) count as
// the name being taken: a new category would inherit them, and a running walk would delete
// what is added to it.
void adtcat() {
  vdanfo& v = vda();
  setbtv(catbb);
  int taken = qrybtv(v.catnam, 0, QUEEQL);
  if (!taken) {
    setbtv(recbb);
    taken = qrybtv(v.catnam, 0, QUEEQL);
  }
  if (taken) {
    prfmsg(26);
    return;
  }
  setbtv(catbb);
  std::memset(&CATS, 0, sizeof CATS);
  stzcpy(CATS.catnam, v.catnam, sizeof CATS.catnam);
  stzcpy(CATS.key2see, v.key2see, sizeof CATS.key2see);
  stzcpy(CATS.key2use, v.key2use, sizeof CATS.key2use);
  stzcpy(CATS.key2mod, v.key2mod, sizeof CATS.key2mod);
  stzcpy(CATS.modnam, v.modnam, sizeof CATS.modnam);
  CATS.allowad = v.allowad;
  insbtv(&CATS);
  prfmsg(24);
}

}  // namespace qorzl
