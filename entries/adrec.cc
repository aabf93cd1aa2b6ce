// Adding an entry to the selected category: title, phone, note, the confirmation, and the
// insert under the entry's composite key.
#include <cstring>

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

// The line is cut to the field's size before it is normalised, so " main  desk" ends up as "Main
// Desk"; rstrin must come first because input has been split into words.
void adfild(char* field, int size) {
  rstrin();
  stzcpy(field, input, size);
  makhdl(field);
}

}  // namespace

void adrec1() {
  if (margc == 0 || sameas(margv[0], "x")) {
    adcncl();
    return;
  }
  adfild(vda().title, sizeof vda().title);
  prfmsg(53);
  usrptr->substt = ADREC2;
}

void adrec2() {
  if (margc == 0 || sameas(margv[0], "x")) {
    adcncl();
    return;
  }
  adfild(vda().phone, sizeof vda().phone);
  prfmsg(54);
  usrptr->substt = ADREC3;
}

// An empty line is an empty note; only "x" cancels here.
void adrec3() {
  if (margc > 0 && sameas(margv[0], "x")) {
    adcncl();
    return;
  }
  vdanfo& v = vda();
  adfild(v.notemsg, sizeof v.notemsg);
  prfmsg(55, v.title, v.phone, v.notemsg);
  usrptr->substt = ADRECV;
}

void verrec() {
  if (margc == 0 || sameas(margv[0], "x")) {
    adcncl();
    return;
  }
  if (sameto(margv[0], "yes")) {
    // On refusal rdcmod has already told the user and set the substate; on success it has
    // refreshed poskey and allowad, which adtrec relies on.
    if (!rdcmod()) return;
    // A 1 means adtrec has chosen the next substate, perhaps ADINFQ, which the lines below would
    // overwrite; a 0 means the key is taken, and the prompt follows here.
    if (adtrec()) return;
  } else {
    prfmsg(66);
  }
  recpmt();
  usrptr->substt = CATMNU;
}

int adtrec() {
  vdanfo& v = vda();
  setbtv(recbb);
  std::memset(&RECS, 0, sizeof RECS);
  stzcpy(RECS.recnam, v.poskey, sizeof RECS.recnam);
  stzcpy(RECS.title, v.title, sizeof RECS.title);
  stzcpy(RECS.phone, v.phone, sizeof RECS.phone);
  stzcpy(RECS.notemsg, v.notemsg, sizeof RECS.notemsg);
  char schcon[kDupkeySize];
  // Built from the record's own copies, so the key agrees with the name and title as stored.
  mkdupkey(schcon, RECS.recnam, RECS.title);
  if (qrybtv(schcon, 1, QUEEQL)) {
    prfmsg(68);
    return 0;
  }
  stzcpy(RECS.dupkey, schcon, sizeof RECS.dupkey);
  // The additional-lines dialogue checks for this entry, and stores its lines, under this copy.
  stzcpy(v.dupkey, schcon, sizeof v.dupkey);
  insbtv(&RECS);
  prfmsg(56);
  if (v.allowad != 0) {
    prfmsg(57);
    usrptr->substt = ADINFQ;
  } else {
    usrptr->substt = CATMNU;
    recpmt();
  }
  return 1;
}

}  // namespace qorzl
