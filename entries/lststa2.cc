// Listing the selected category's entries, plain or numbered, one entry per status cycle.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

namespace {

// The line of the entry in RECS; its lines, if any, set the marker and lstaux.
void lstlin() {
  vdanfo& v = vda();
  stzcpy(v.dupkey, RECS.dupkey, sizeof v.dupkey);
  const char* marker = hasadd() ? "*" : " ";
  if (v.lstmod != 0) {
    prfmsg(48, marker, v.lstcnt, RECS.title, RECS.notemsg);
  } else {
    prfmsg(47, RECS.title, RECS.phone, RECS.notemsg, marker);
  }
}

}  // namespace

int lststa2() {
  vdanfo& v = vda();
  v.lstaux = 0;
  v.lstcnt = 0;
  if (norecs()) {
    prfmsg(44);
    recpmt();
    usrptr->substt = CATMNU;
    return 0;
  }
  v.abspos = static_cast<int32_t>(absbtv());
  v.lstcnt = 1;
  if (v.lstmod != 0) {
    prfmsg(46);
  } else {
    prfmsg(45);
  }
  lstlin();
  usrptr->substt = RECLST;
  return 1;
}

int lstcyc2() {
  vdanfo& v = vda();
  setbtv(recbb);
  // A position another user deleted leaves no current record, so the walk ends here.
  gabbtv(&RECS, v.abspos, 0);
  if (!anpbtv(&RECS, GETNXT)) {
    if (v.lstmod != 0) {
      prfmsg(50);
    } else {
      prfmsg(49);
    }
    if (v.lstaux != 0) prfmsg(51);
    if (v.lstmod != 0) {
      afitls();
    } else {
      recpmt();
      usrptr->substt = CATMNU;
    }
    return 0;
  }
  v.abspos = static_cast<int32_t>(absbtv());
  v.lstcnt = static_cast<int16_t>(v.lstcnt + 1);
  lstlin();
  return 1;
}

void afitls() {
  switch (vda().lstmod) {
    case 1:
      prfmsg(87);
      usrptr->substt = VIEREC;
      break;
    case 2:
      prfmsg(70);
      usrptr->substt = EDREC1;
      break;
    case 3:
      prfmsg(79);
      usrptr->substt = DLREC1;
      break;
    default:
      break;
  }
}

}  // namespace qorzl
