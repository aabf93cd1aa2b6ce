// Editing a category: choosing it, the edit menu, one new value per prompt, and writing the
// fields back to the category's record.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

namespace {

void edtop() {
  usrptr->substt = TOPMNU;
  shwmnu();
}

// The edit menu with the values held in the work area.
void edmenu() {
  vdanfo& v = vda();
  prfmsg(33, v.catnam, v.key2see, v.key2use, v.key2mod, v.modnam,
         v.allowad != 0 ? "Yes" : "No");
  usrptr->substt = EDCATM;
}

// An empty line or a first word "x" at a new-value prompt keeps the old value.
bool edkeep() { return margc == 0 || sameas(margv[0], "x"); }

void edkey(char* field, int size) {
  if (!edkeep()) {
    rstrin();
    stzcpy(field, input, size);
    makupr(field);
  }
  edmenu();
}

}  // namespace

void edmsg1() {
  vdanfo& v = vda();
  if (margc == 0 || sameas(margv[0], "x")) {
    edtop();
    return;
  }
  if (sameas(margv[0], "?")) {
    v.lstmod = 3;
    if (lststa()) btuinj(usrnum, 240);
    return;
  }
  if (alldgs(margv[0])) {
    v.lstaux = static_cast<int16_t>(atol(margv[0]));
    v.lstpur = 3;
    if (sw2num()) btuinj(usrnum, 240);
    return;
  }
  rstrin();
  stzcpy(v.catnam, input, sizeof v.catnam);
  makhdl(v.catnam);
  setbtv(catbb);
  if (!obtbtv(&CATS, v.catnam, 0, GETEQL)) {
    prfmsg(28);
    mnupmt();
    usrptr->substt = TOPMNU;
    return;
  }
  stzcpy(v.catnam, CATS.catnam, sizeof v.catnam);
  stzcpy(v.key2see, CATS.key2see, sizeof v.key2see);
  stzcpy(v.key2use, CATS.key2use, sizeof v.key2use);
  stzcpy(v.key2mod, CATS.key2mod, sizeof v.key2mod);
  stzcpy(v.modnam, CATS.modnam, sizeof v.modnam);
  v.allowad = CATS.allowad;
  edmenu();
}

void edmsg2() {
  if (margc == 0) {
    edmenu();
    return;
  }
  const char* cmd = margv[0];
  if (sameas(cmd, "x")) {
    edtop();
  } else if (sameas(cmd, "s")) {
    savcat();
    edtop();
  } else if (sameas(cmd, "1")) {
    prfmsg(34);
    usrptr->substt = EDCHG1;
  } else if (sameas(cmd, "2")) {
    prfmsg(35);
    usrptr->substt = EDCHG2;
  } else if (sameas(cmd, "3")) {
    prfmsg(36);
    usrptr->substt = EDCHG3;
  } else if (sameas(cmd, "4")) {
    prfmsg(37);
    usrptr->substt = EDCHG4;
  } else if (sameas(cmd, "5")) {
    prfmsg(38);
    usrptr->substt = EDCHG5;
  } else {
    edmenu();
  }
}

void edchg1() { edkey(vda().key2see, sizeof vda().key2see); }
void edchg2() { edkey(vda().key2use, sizeof vda().key2use); }
void edchg3() { edkey(vda().key2mod, sizeof vda().key2mod); }

void edchg4() {
  vdanfo& v = vda();
  if (!edkeep()) {
    rstrin();
    stzcpy(v.modnam, input, sizeof v.modnam);
    makhdl(v.modnam);
  }
  edmenu();
}

void edchg5() {
  if (!edkeep()) vda().allowad = sameto(margv[0], "yes") ? 1 : 0;
  edmenu();
}

// Found again by name: another operator may have deleted it since it was chosen, and then
// nothing may be written.
void savcat() {
  vdanfo& v = vda();
  setbtv(catbb);
  if (!qrybtv(v.catnam, 0, QUEEQL)) {
    edtop();
    return;
  }
  gabbtv(&CATS, absbtv(), 0);
  stzcpy(CATS.catnam, v.catnam, sizeof CATS.catnam);
  stzcpy(CATS.key2see, v.key2see, sizeof CATS.key2see);
  stzcpy(CATS.key2use, v.key2use, sizeof CATS.key2use);
  stzcpy(CATS.key2mod, v.key2mod, sizeof CATS.key2mod);
  stzcpy(CATS.modnam, v.modnam, sizeof CATS.modnam);
  CATS.allowad = v.allowad;
  updbtv(&CATS);
}

}  // namespace qorzl
