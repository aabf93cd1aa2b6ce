// Listing the categories a user may see, one category per status cycle, and the test for an
// empty category file.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

namespace {

void lsttop() {
  mnupmt();
  usrptr->substt = TOPMNU;
}

// The category in CATS, when the user may see it: the header before the first one, then its
// line with its running number.
void lstlin() {
  vdanfo& v = vda();
  if (!haskey(CATS.key2see)) return;
  if (v.hdrflg == 0) {
    prfmsg(14);
    v.hdrflg = 1;
  }
  v.lstcnt = static_cast<int16_t>(v.lstcnt + 1);
  prfmsg(15, v.lstcnt, CATS.catnam, CATS.modnam);
}

}  // namespace

int lststa() {
  vdanfo& v = vda();
  setbtv(catbb);
  v.lstcnt = 0;
  if (!obtbtv(&CATS, nullptr, 0, GETLOW)) {
    prfmsg(13);
    lsttop();
    return 0;
  }
  v.hdrflg = 0;
  lstlin();
  usrptr->substt = CATLST;
  stzcpy(v.poskey, CATS.catnam, sizeof v.poskey);
  return 1;
}

int lstcyc() {
  vdanfo& v = vda();
  setbtv(catbb);
  if (!obtbtv(&CATS, v.poskey, 0, GETGTR)) {
    if (v.hdrflg == 0) {
      prfmsg(13);
      lsttop();
    } else {
      prfmsg(16);
      if (v.lstmod == 0) {
        lsttop();
      } else {
        afctls();
      }
    }
    return 0;
  }
  lstlin();
  stzcpy(v.poskey, CATS.catnam, sizeof v.poskey);
  return 1;
}

void afctls() {
  switch (vda().lstmod) {
    case 1:
      prfmsg(39);
      usrptr->substt = SELCAT;
      break;
    case 2:
      prfmsg(27);
      usrptr->substt = DLCAT1;
      break;
    case 3:
      prfmsg(32);
      usrptr->substt = EDCAT1;
      break;
    default:  // no asking prompt: the listing must not leave the user in its walk substate
      lsttop();
      break;
  }
}

int nocats() {
  setbtv(catbb);
  return qrybtv(nullptr, 0, QUELOW) ? 0 : 1;
}

}  // namespace qorzl
