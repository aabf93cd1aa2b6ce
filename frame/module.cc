// The module record, its handles, start-up and shutdown.
#include "frame/records.h"
#include "frame/routines.h"
#include "frame/vdanfo.h"

namespace qorzl {

module QORZL = {
    {},       // descrp: filled at start-up
    nullptr,  // lonrou
    ZLROU,    // sttrou
    QORSTT,   // stsrou
    nullptr,  // injrou
    nullptr,  // lofrou
    nullptr,  // huprou
    nullptr,  // mcurou
    nullptr,  // dlarou
    ZLBYE,    // finrou
};

int16_t zlstt = 0;
msgfile* zlmb = nullptr;
btvblk* catbb = nullptr;
btvblk* recbb = nullptr;
btvblk* addbb = nullptr;

extern "C" void _INIT__QORZL() {
  stzcpy(QORZL.descrp, gmdnam("QORZL.MDF"), sizeof(QORZL.descrp));
  zlstt = static_cast<int16_t>(register_module(&QORZL));
  zlmb = opnmsg("qorzl.mcv");
  setmbk(zlmb);
  dclvda(sizeof(vdanfo));
  catbb = opnbtv("qorzlcat.dat", sizeof(catnfo));
  recbb = opnbtv("qorzlrec.dat", sizeof(recnfo));
  addbb = opnbtv("qorzladd.dat", sizeof(addnfo));
  shocst("QOR-Zeltrum V1.1 loaded", "");
}

void ZLBYE() {
  clsmsg(zlmb);
  clsbtv(catbb);
  clsbtv(recbb);
  clsbtv(addbb);
}

}  // namespace qorzl
