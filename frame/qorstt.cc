// The status routine: one cycle of the walk the user is in, for each status 240.
#include "frame/routines.h"
#include "frame/substab.h"

namespace qorzl {

void QORSTT() {
  if (status != 240) {
    dfsthn();
    return;
  }
  const substate_row* row = find_substate(usrptr->substt);
  if (!row || !row->cycle) {
    dfsthn();
    return;
  }
  setmbk(zlmb);
  setbtv(*row->file);
  // A step that goes on has saved its point; one that ended has stored the next substate.
  if (row->cycle()) btuinj(usrnum, 240);
  outprf(usrnum);
}

}  // namespace qorzl
