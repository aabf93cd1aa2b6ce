// Searching the titles of the selected category's entries, one entry per status cycle.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

namespace {

// The entry in RECS: shown, with its marker, only when its title holds the search text.
void schlin() {
  vdanfo& v = vda();
  stzcpy(v.dupkey, RECS.dupkey, sizeof v.dupkey);
  if (!samein(v.schtxt, RECS.title)) return;
  const char* marker = hasadd() ? "*" : " ";
  prfmsg(47, RECS.title, RECS.phone, RECS.notemsg, marker);
  v.lstcnt = static_cast<int16_t>(v.lstcnt + 1);
}

}  // namespace

int slrec1() {
  if (margc == 0 || sameas(margv[0], "x")) {
    usrptr->substt = CATMNU;
    shwmnu2();
    return 0;
  }
  vdanfo& v = vda();
  rstrin();
  stzcpy(v.schtxt, input, sizeof v.schtxt);
  v.lstaux = 0;
  if (norecs()) {
    prfmsg(44);
    recpmt();
    usrptr->substt = CATMNU;
    return 0;
  }
  v.abspos = static_cast<int32_t>(absbtv());
  v.lstcnt = 0;
  prfmsg(85);
  schlin();
  usrptr->substt = SCHLST;
  return 1;
}

int schcyc() {
  vdanfo& v = vda();
  setbtv(recbb);
  // A position another user deleted leaves no current record, so the search ends here.
  gabbtv(&RECS, v.abspos, 0);
  if (!anpbtv(&RECS, GETNXT)) {
    prfmsg(49);
    if (v.lstaux != 0) prfmsg(51);
    prfmsg(86, v.lstcnt, v.schtxt);
    recpmt();
    usrptr->substt = CATMNU;
    return 0;
  }
  v.abspos = static_cast<int32_t>(absbtv());
  schlin();
  return 1;
}

}  // namespace qorzl
