// Choosing a category: by name at the select prompt, or by its running number in a walk of
// one category per status cycle, handed on to the category menu, the deletion or the edit.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

namespace {

void seltop() {
  mnupmt();
  usrptr->substt = TOPMNU;
}

// The category in CATS becomes the work area's current category.
void cpycat() {
  vdanfo& v = vda();
  stzcpy(v.catnam, CATS.catnam, sizeof v.catnam);
  stzcpy(v.key2see, CATS.key2see, sizeof v.key2see);
  stzcpy(v.key2use, CATS.key2use, sizeof v.key2use);
  stzcpy(v.key2mod, CATS.key2mod, sizeof v.key2mod);
  stzcpy(v.modnam, CATS.modnam, sizeof v.modnam);
  v.allowad = CATS.allowad;
  stzcpy(v.poskey, CATS.catnam, sizeof v.poskey);
}

// The category in CATS, when the user may see it, takes the next running number.
void pckcnt() {
  vdanfo& v = vda();
  if (!haskey(CATS.key2see)) return;
  v.hdrflg = 1;
  v.lstcnt = static_cast<int16_t>(v.lstcnt + 1);
  if (v.lstcnt == v.lstaux) {
    stzcpy(v.schtxt, CATS.catnam, sizeof v.schtxt);
    v.lstmod = 1;
  }
}

}  // namespace

void selms1() {
  vdanfo& v = vda();
  if (margc == 0 || sameas(margv[0], "x")) {
    usrptr->substt = TOPMNU;
    shwmnu();
    return;
  }
  if (sameas(margv[0], "?")) {
    v.lstmod = 1;
    if (lststa()) btuinj(usrnum, 240);
    return;
  }
  if (alldgs(margv[0])) {
    v.lstaux = static_cast<int16_t>(atol(margv[0]));
    v.lstpur = 1;
    if (sw2num()) btuinj(usrnum, 240);
    return;
  }
  rstrin();
  stzcpy(v.catnam, input, sizeof v.catnam);
  setbtv(catbb);
  if (obtbtv(&CATS, v.catnam, 0, GETEQL) && haskey(CATS.key2use)) {
    cpycat();
    shwmnu2();
    usrptr->substt = CATMNU;
  } else {
    prfmsg(28);
    seltop();
  }
}

int sw2num() {
  vdanfo& v = vda();
  setbtv(catbb);
  v.lstmod = 0;
  v.lstcnt = 0;
  if (!obtbtv(&CATS, nullptr, 0, GETLOW)) {
    prfmsg(13);
    seltop();
    return 0;
  }
  v.hdrflg = 0;
  pckcnt();
  usrptr->substt = CATPCK;
  stzcpy(v.poskey, CATS.catnam, sizeof v.poskey);
  return 1;
}

int pckcyc() {
  vdanfo& v = vda();
  setbtv(catbb);
  if (v.lstmod == 1) {
    // Read again by name: since it was counted it may have gone or changed its keys.
    if (obtbtv(&CATS, v.schtxt, 0, GETEQL) && haskey(CATS.key2use)) {
      cpycat();
      if (v.lstpur == 1) {
        shwmnu2();
        usrptr->substt = CATMNU;
      } else {
        swtcat();
      }
    } else {
      prfmsg(28);
      seltop();
    }
    return 0;
  }
  if (!obtbtv(&CATS, v.poskey, 0, GETGTR)) {
    if (v.hdrflg == 1) {
      prfmsg(28);
    } else {
      prfmsg(13);
    }
    seltop();
    return 0;
  }
  pckcnt();
  stzcpy(v.poskey, CATS.catnam, sizeof v.poskey);
  return 1;
}

// The selected category read again by name: an operator may have changed its keys, or
// deleted it and made another of that name, since the user selected it.
int rdccat() {
  setbtv(catbb);
  if (!obtbtv(&CATS, vda().poskey, 0, GETEQL) || !haskey(CATS.key2use)) {
    prfmsg(28);
    seltop();
    return 0;
  }
  cpycat();
  return 1;
}

// A write from inside the category: as rdccat, and the user must still hold its key to
// modify; without it he is told so at the category prompt.
int rdcmod() {
  if (!rdccat()) return 0;
  if (haskey(vda().key2mod)) return 1;
  prfmsg(12);
  recpmt();
  usrptr->substt = CATMNU;
  return 0;
}

void swtcat() {
  vdanfo& v = vda();
  switch (v.lstpur) {
    case 2:
      stzcpy(v.poskey, v.catnam, sizeof v.poskey);
      // The pick left lstmod 1; in substate 29 it says whether the removal walk runs.
      v.lstmod = 0;
      prfmsg(29, v.catnam);
      usrptr->substt = DLCAT2;
      break;
    case 3:
      cpycat();
      prfmsg(33, v.catnam, v.key2see, v.key2use, v.key2mod, v.modnam,
             v.allowad != 0 ? "Yes" : "No");
      usrptr->substt = EDCATM;
      break;
    default:  // a purpose without a dialogue of its own ends at the top menu
      seltop();
      break;
  }
}

}  // namespace qorzl
