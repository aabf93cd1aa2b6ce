// Editing an entry of the selected category: choosing it, the edit menu, the new phone and
// note, and writing them back to the entry found again by its composite key.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

namespace {

// A "SYSOP" holder may edit additional lines even where the category does not allow them.
int edlins() { return vda().allowad != 0 || haskey("SYSOP"); }

void edmenu() {
  vdanfo& v = vda();
  prfmsg(72, v.title, v.phone, v.notemsg);
  usrptr->substt = EDRECM;
}

}  // namespace

void edrec1() {
  vdanfo& v = vda();
  if (margc == 0 || sameas(margv[0], "x")) {
    usrptr->substt = CATMNU;
    shwmnu2();
    return;
  }
  if (sameas(margv[0], "?")) {
    // With lstmod 2 the listing ends in afitls, which asks for the entry again and returns to
    // EDREC1. A 0 from lststa2 means it has already answered and set the substate, so no status
    // event is queued.
    v.lstmod = 2;
    v.lstcnt = 0;
    if (lststa2()) btuinj(usrnum, 240);
    return;
  }
  if (alldgs(margv[0])) {
    // For "3", sw2num2 counts the first entry as 1, two status cycles reach 3, and the next one
    // hands the entry to swtca2, where lstpur 2 opens the edit menu.
    v.lstaux = static_cast<int16_t>(atol(margv[0]));
    v.lstpur = 2;
    if (sw2num2()) btuinj(usrnum, 240);
    return;
  }
  setbtv(recbb);
  rstrin();
  stzcpy(v.title, input, sizeof v.title);
  char schcon[kDupkeySize];
  mkdupkey(schcon, v.poskey, v.title);
  int found = qrybtv(schcon, 1, QUEEQL);
  if (found) {
    gabbtv(&RECS, absbtv(), 1);
    // A title holding "_!!_" can spell the composite key of another category's entry.
    found = sameas(RECS.recnam, v.poskey);
  }
  if (!found) {
    prfmsg(71);
    usrptr->substt = CATMNU;
    return;
  }
  // These copies are the draft: the menu changes only the work area, and the file stays as it is
  // until "s".
  stzcpy(v.recnam, RECS.recnam, sizeof v.recnam);
  stzcpy(v.title, RECS.title, sizeof v.title);
  stzcpy(v.phone, RECS.phone, sizeof v.phone);
  stzcpy(v.notemsg, RECS.notemsg, sizeof v.notemsg);
  stzcpy(v.dupkey, RECS.dupkey, sizeof v.dupkey);
  shwed2();
  usrptr->substt = EDRECM;
}

// Only displays; the substate is left to the caller.
void shwed2() {
  vdanfo& v = vda();
  if (edlins()) {
    prfmsg(73, v.title, v.phone, v.notemsg);
  } else {
    prfmsg(72, v.title, v.phone, v.notemsg);
  }
}

void edrec2() {
  vdanfo& v = vda();
  if (margc == 0) {
    shwed2();
    return;
  }
  const char* cmd = margv[0];
  if (sameas(cmd, "x")) {
    usrptr->substt = CATMNU;
    shwmnu2();
  } else if (sameas(cmd, "s")) {
    // rdcmod overwrites the category fields but not title, phone or notemsg, so the draft survives
    // the check.
    if (!rdcmod()) return;
    savrec();
    usrptr->substt = CATMNU;
    shwmnu2();
  } else if (sameas(cmd, "1")) {
    prfmsg(74);
    usrptr->substt = RCCHG1;
  } else if (sameas(cmd, "2")) {
    prfmsg(75);
    usrptr->substt = RCCHG2;
  } else if (sameas(cmd, "3") && edlins()) {
    // hasadd also loads the four lines into the work area, so it must run before they are shown.
    if (hasadd()) {
      prfmsg(76, v.recnam, v.infol1, v.infol2, v.infol3, v.infol4);
      usrptr->substt = EDADDM;
    } else {
      prfmsg(77);
      usrptr->substt = ADINFQ;
    }
  } else {
    shwed2();  // "?" and every other word
  }
}

// An empty line keeps the old phone, just as "x" does.
void rcchg1() {
  if (margc > 0 && !sameas(margv[0], "x")) {
    rstrin();
    stzcpy(vda().phone, input, sizeof vda().phone);
  }
  edmenu();
}

// An empty line empties the note; only "x" keeps it.
void rcchg2() {
  if (margc == 0 || !sameas(margv[0], "x")) {
    rstrin();
    stzcpy(vda().notemsg, input, sizeof vda().notemsg);
  }
  edmenu();
}

void savrec() {
  vdanfo& v = vda();
  setbtv(recbb);
  char schcon[kDupkeySize];
  // The edit menu offers no change of title, so the rebuilt key still names the entry that was
  // chosen.
  mkdupkey(schcon, v.poskey, v.title);
  if (!qrybtv(schcon, 1, QUEEQL)) {
    usrptr->substt = CATMNU;
    prfmsg(78);
    recpmt();
    return;
  }
  // Reading the whole record makes it the current one, which updbtv rewrites, and keeps the fields
  // not copied below, such as recnam and dupkey.
  gabbtv(&RECS, absbtv(), 1);
  stzcpy(RECS.title, v.title, sizeof RECS.title);
  stzcpy(RECS.phone, v.phone, sizeof RECS.phone);
  stzcpy(RECS.notemsg, v.notemsg, sizeof RECS.notemsg);
  updbtv(&RECS);
}

}  // namespace qorzl
