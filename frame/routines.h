// The module's own routines, by subsystem; the host calls only ZLROU, QORSTT and ZLBYE.
#pragma once

#include "frame/host.h"

namespace qorzl {

// ---- Frame: registration, dispatcher, menus, walker -------------------------------------
extern "C" void _INIT__QORZL();
int ZLROU();
void QORSTT();
void ZLBYE();

extern module QORZL;
extern int16_t zlstt;
extern msgfile* zlmb;
extern btvblk* catbb;
extern btvblk* recbb;
extern btvblk* addbb;

// The dispatcher's own substates: arrival, top menu (both 0 when the user leaves), category menu.
int zlentr();
int topcmd();
void catcmd();

void shwmnu();
void mnupmt();
void shwmnu2();
void recpmt();

// ---- Categories -------------------------------------------------------------------------
// Listing and selection. The *cyc routines are the walk steps the walker runs on status 240:
// each returns 1 when the walk goes on (its point saved), 0 when it ended (closing messages
// printed, the next substate stored).
int lststa();
int lstcyc();   // substate 14
void afctls();
void selms1();
int sw2num();
int pckcyc();   // substate 9001
void swtcat();
int nocats();
// The selected category read again before a command of its menu (rdccat) or a write from
// inside it (rdcmod, which also wants the key to modify): 1 with the work area's category
// fields refreshed; 0 when it is gone or no longer the user's, the answer printed and the
// next substate stored.
int rdccat();
int rdcmod();
// Adding.
void admsg1();
void admsg2();
void admsg3();
void admsg4();
void admsg5();
void admsg6();
void vercat();
void adtcat();
void makupr(char* text);
// Editing.
void edmsg1();
void edmsg2();
void edchg1();
void edchg2();
void edchg3();
void edchg4();
void edchg5();
void savcat();
// Deleting.
void dlmsg1();
void dlmsg2();
int delcat();
int stdlct();
int dlccyc();   // substate 29

// ---- Entries ----------------------------------------------------------------------------
// Listing and picking.
int lststa2();
int lstcyc2();  // substate 45
void afitls();
int sw2num2();
int pckcyc2();  // substate 9002
void swtca2();
int norecs();
// Adding.
void adrec1();
void adrec2();
void adrec3();
void verrec();
int adtrec();
// Additional information.
int hasadd();
void addinf();
void dlthad();
void rtdtxt();
void adinl1();
void adinl2();
void adinl3();
void adinl4();
void svadin();
// Searching and viewing.
int slrec1();
int schcyc();   // substate 85
void entvie();
// Editing.
void edrec1();
void shwed2();
void edrec2();
void rcchg1();
void rcchg2();
void eddlad();
void retyp1();
void retyp2();
void retyp3();
void retyp4();
void rusrdl();
void savadi();
void savrec();
// Deleting.
void dlrec1();
void dlrec2();
void delrec();

}  // namespace qorzl
