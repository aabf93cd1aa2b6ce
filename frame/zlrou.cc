// The input routine: the entry test, the top menu, the category menu, and the hand-over of
// every dialogue substate to its routine; the menus and their prompts.
#include "frame/routines.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl {

int ZLROU() {
  setmbk(zlmb);
  if (const substate_row* row = find_substate(usrptr->substt)) {
    if (row->gate) {
      if (!row->gate()) {
        rstmbk();
        return 0;
      }
    } else if (row->take) {
      row->take();
    } else if (row->start) {
      if (row->start()) btuinj(usrnum, 240);
    }
  }
  outprf(usrnum);
  rstmbk();
  return 1;
}

// Substate 0: a user arriving. Without the module key he is refused with message 7, which
// the host delivers as it takes him back.
int zlentr() {
  if (hasmkey(kModuleKeySetting)) {
    usrptr->substt = TOPMNU;
    shwmnu();
    return 1;
  }
  prfmsg(7);
  return 0;
}

// Substate 1: the top menu. Returns 0 when the user leaves the module.
int topcmd() {
  if (margc == 0) {
    shwmnu();
    return 1;
  }
  const char* cmd = margv[0];
  if (sameas(cmd, "x")) return 0;
  if (sameas(cmd, "?")) {
    shwmnu();
  } else if (sameas(cmd, "s")) {
    prfmsg(39);
    usrptr->substt = SELCAT;
  } else if (sameas(cmd, "l")) {
    vda().lstmod = 0;
    if (lststa()) btuinj(usrnum, 240);
  } else {
    const bool oper = hasmkey(kOperatorKeySetting) != 0;
    if (oper && sameas(cmd, "a")) {
      prfmsg(17);
      usrptr->substt = ADCAT1;
    } else if (oper && sameas(cmd, "d")) {
      if (nocats()) {
        prfmsg(13);
        mnupmt();
      } else {
        prfmsg(27);
        usrptr->substt = DLCAT1;
      }
    } else if (oper && sameas(cmd, "e")) {
      if (nocats()) {
        prfmsg(13);
        mnupmt();
      } else {
        prfmsg(32);
        usrptr->substt = EDCAT1;
      }
    } else {
      prfmsg(12);
      mnupmt();
    }
  }
  return 1;
}

// Substate 40: the category menu of the category in the work area. Every command but "x"
// reads the category again first, so rights taken away since the selection hold at once.
void catcmd() {
  if (margc > 0 && sameas(margv[0], "x")) {
    shwmnu();
    usrptr->substt = TOPMNU;
    return;
  }
  if (!rdccat()) return;
  if (margc == 0) {
    shwmnu2();
    return;
  }
  const char* cmd = margv[0];
  if (sameas(cmd, "?")) {
    shwmnu2();
  } else if (sameas(cmd, "s")) {
    prfmsg(84);
    usrptr->substt = SCHREC;
  } else if (sameas(cmd, "v")) {
    prfmsg(87);
    usrptr->substt = VIEREC;
  } else if (sameas(cmd, "l")) {
    vda().lstmod = 0;
    if (lststa2()) btuinj(usrnum, 240);
  } else {
    const bool moder = haskey(vda().key2mod) != 0;
    if (moder && sameas(cmd, "a")) {
      prfmsg(52);
      usrptr->substt = ADREC1;
    } else if (moder && sameas(cmd, "d")) {
      if (norecs()) {
        prfmsg(69);
        recpmt();
      } else {
        prfmsg(79);
        usrptr->substt = DLREC1;
      }
    } else if (moder && sameas(cmd, "e")) {
      if (norecs()) {
        prfmsg(69);
        recpmt();
      } else {
        prfmsg(70);
        usrptr->substt = EDREC1;
      }
    } else {
      prfmsg(12);
      recpmt();
    }
  }
}

void shwmnu() {
  prfmsg(8, 0L);
  if (hasmkey(kOperatorKeySetting)) prfmsg(9);
  mnupmt();
}

void mnupmt() {
  if (hasmkey(kOperatorKeySetting)) {
    prfmsg(11);
  } else {
    prfmsg(10);
  }
}

void shwmnu2() {
  prfmsg(40, vda().catnam, vda().modnam);
  if (haskey(vda().key2mod)) prfmsg(43);
  recpmt();
}

void recpmt() {
  if (haskey(vda().key2mod)) {
    prfmsg(42);
  } else {
    prfmsg(41);
  }
}

}  // namespace qorzl
