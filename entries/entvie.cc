// Viewing one entry of the selected category, chosen by title, by running number or from
// the numbered listing.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

void entvie() {
  vdanfo& v = vda();
  if (margc == 0 || sameas(margv[0], "x")) {
    usrptr->substt = CATMNU;
    shwmnu2();
    return;
  }
  if (sameas(margv[0], "?")) {
    v.lstmod = 1;
    if (lststa2()) btuinj(usrnum, 240);
    return;
  }
  if (alldgs(margv[0])) {
    v.lstaux = static_cast<int16_t>(atol(margv[0]));
    v.lstpur = 1;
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
    prfmsg(71);
    recpmt();
    usrptr->substt = CATMNU;
    return;
  }
  stzcpy(v.dupkey, RECS.dupkey, sizeof v.dupkey);
  // The view display is the one a pick for viewing ends in; it leaves the category prompt.
  v.lstpur = 1;
  swtca2();
}

}  // namespace qorzl
