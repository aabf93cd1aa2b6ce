// The three operations on an entry's additional-information record, found by its composite
// key: is it there (and load its lines), store the lines, remove them.
#include <cstring>

#include "frame/records.h"
#include "frame/routines.h"
#include "frame/vdanfo.h"

namespace qorzl {

int hasadd() {
  vdanfo& v = vda();
  setbtv(addbb);
  if (!qrybtv(v.dupkey, 0, QUEEQL)) {
    rstbtv();
    return 0;
  }
  gabbtv(&ADDS, absbtv(), 0);
  stzcpy(v.infol1, ADDS.infol1, sizeof v.infol1);
  stzcpy(v.infol2, ADDS.infol2, sizeof v.infol2);
  stzcpy(v.infol3, ADDS.infol3, sizeof v.infol3);
  stzcpy(v.infol4, ADDS.infol4, sizeof v.infol4);
  v.lstaux = 1;
  rstbtv();
  return 1;
}

// The old record goes and the new one comes in the same call, so the host commits both or
// neither.
void addinf() {
  vdanfo& v = vda();
  setbtv(addbb);
  if (qrybtv(v.dupkey, 0, QUEEQL)) {
    gabbtv(&ADDS, absbtv(), 0);
    delbtv();
  }
  std::memset(&ADDS, 0, sizeof ADDS);
  stzcpy(ADDS.dupkey, v.dupkey, sizeof ADDS.dupkey);
  stzcpy(ADDS.infol1, v.infol1, sizeof ADDS.infol1);
  stzcpy(ADDS.infol2, v.infol2, sizeof ADDS.infol2);
  stzcpy(ADDS.infol3, v.infol3, sizeof ADDS.infol3);
  stzcpy(ADDS.infol4, v.infol4, sizeof ADDS.infol4);
  insbtv(&ADDS);
}

void dlthad() {
  setbtv(addbb);
  if (qrybtv(vda().dupkey, 0, QUEEQL)) {
    gabbtv(&ADDS, absbtv(), 0);
    delbtv();
  }
}

}  // namespace qorzl
