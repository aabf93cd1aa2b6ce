// The invariant checker (see invariants.h).
#include "fuzz/invariants.h"

#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "btv/fold.h"
#include "frame/records.h"
#include "frame/substab.h"
#include "frame/vdanfo.h"

namespace qorzl::fuzz {

// Neighbouring bytes differ (byte 0 is 0xA5, byte 1 is 0xA5 ^ 7 = 0xA2), and the cast keeps the
// low 8 bits, so the pattern repeats only after 256 bytes. A stray fill with one value can
// therefore match at most one byte in any 256 in a row.
unsigned char reserved_byte(int i) { return static_cast<unsigned char>(0xA5 ^ (i * 7)); }

// Must run before the first broken_rules() call that includes this user, since that call compares
// every reserved byte with the pattern.
void mark_reserved(test::Person& p) {
  vdanfo& v = p.area();
  for (int i = 0; i < static_cast<int>(sizeof v.reserved); ++i) v.reserved[i] = static_cast<char>(reserved_byte(i));
}

namespace {

// In substate 29, lstmod says the removal walk runs.
constexpr std::int16_t kRemovalWalk = 1;

// Offset and size let one loop check records of different types; the name is kept for the message.
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
};

// sizeof on the member itself gives the full array size without needing an object. A text field
// added to a record is checked only once it is listed in a table below.
#define QORZL_FIELD(rec, f) Field{#f, offsetof(rec, f), sizeof(rec::f)}
const Field kCategoryFields[] = {QORZL_FIELD(catnfo, catnam), QORZL_FIELD(catnfo, key2see),
                                 QORZL_FIELD(catnfo, key2use), QORZL_FIELD(catnfo, key2mod),
                                 QORZL_FIELD(catnfo, modnam)};
const Field kEntryFields[] = {QORZL_FIELD(recnfo, recnam), QORZL_FIELD(recnfo, dupkey),
                              QORZL_FIELD(recnfo, title), QORZL_FIELD(recnfo, phone),
                              QORZL_FIELD(recnfo, notemsg)};
const Field kLineFields[] = {QORZL_FIELD(addnfo, dupkey), QORZL_FIELD(addnfo, infol1),
                             QORZL_FIELD(addnfo, infol2), QORZL_FIELD(addnfo, infol3),
                             QORZL_FIELD(addnfo, infol4), QORZL_FIELD(addnfo, infol5)};
const Field kAreaFields[] = {
    QORZL_FIELD(vdanfo, catnam), QORZL_FIELD(vdanfo, key2see), QORZL_FIELD(vdanfo, key2use),
    QORZL_FIELD(vdanfo, key2mod), QORZL_FIELD(vdanfo, modnam), QORZL_FIELD(vdanfo, recnam),
    QORZL_FIELD(vdanfo, title),  QORZL_FIELD(vdanfo, dupkey),  QORZL_FIELD(vdanfo, phone),
    QORZL_FIELD(vdanfo, notemsg), QORZL_FIELD(vdanfo, poskey), QORZL_FIELD(vdanfo, schtxt),
    QORZL_FIELD(vdanfo, infol1), QORZL_FIELD(vdanfo, infol2), QORZL_FIELD(vdanfo, infol3),
    QORZL_FIELD(vdanfo, infol4)};
#undef QORZL_FIELD

// Appends to broken without clearing it, so the findings of several records gather in one list.
template <std::size_t N>
void check_fields(const void* rec, const Field (&fields)[N], const std::string& who,
                  std::vector<std::string>* broken) {
  const char* bytes = static_cast<const char*>(rec);
  for (const Field& f : fields) {
    // The search stops at the field's size, so text that fills its field to the last byte is
    // reported instead of being read on into the next field.
    if (!std::memchr(bytes + f.offset, '\0', f.size)) {
      broken->push_back(who + ": " + f.name + " has no NUL within its " + std::to_string(f.size) +
                        " bytes");
    }
  }
}

// Both sides of every lookup below go through this fold, so spellings that fold alike count as the
// same key.
std::string key(const char* field, std::size_t size) {
  std::string k;
  btv::fold_into(&k, field, static_cast<int>(size));
  return k;
}

// Every folded key of the list once; a repeat is named.
template <class Rec, std::size_t N>
std::set<std::string> unique_keys(const std::vector<Rec>& recs, const char (Rec::*field)[N],
                                  const char* what, std::vector<std::string>* broken) {
  std::set<std::string> seen;
  for (const Rec& r : recs) {
    // insert() gives false for a key already held, so three records with one key give two
    // messages.
    if (!seen.insert(key(r.*field, N)).second) {
      broken->push_back(std::string(what) + " \"" + std::string(r.*field, strnlen(r.*field, N)) +
                        "\" is there twice under the fold");
    }
  }
  return seen;
}

}  // namespace

std::vector<std::string> broken_rules(test::Directory& dir,
                                      const std::vector<test::Person*>& people) {
  std::vector<std::string> broken;
  const std::vector<catnfo> cats = dir.categories();
  const std::vector<recnfo> recs = dir.entries();
  const std::vector<addnfo> adds = dir.lines();

  for (std::size_t i = 0; i < cats.size(); ++i) check_fields(&cats[i], kCategoryFields, "category " + std::to_string(i), &broken);
  for (std::size_t i = 0; i < recs.size(); ++i) check_fields(&recs[i], kEntryFields, "entry " + std::to_string(i), &broken);
  for (std::size_t i = 0; i < adds.size(); ++i) check_fields(&adds[i], kLineFields, "lines " + std::to_string(i), &broken);
  if (!broken.empty()) return broken;  // the keys below read up to the NULs

  const std::set<std::string> names = unique_keys(cats, &catnfo::catnam, "category", &broken);
  const std::set<std::string> entries = unique_keys(recs, &recnfo::dupkey, "entry key", &broken);
  // The returned set is dropped because no other record is looked up by a lines key.
  unique_keys(adds, &addnfo::dupkey, "lines key", &broken);

  // The categories whose entries a removal walk is taking away right now.
  std::set<std::string> being_removed;
  for (test::Person* p : people) {
    vdanfo& v = p->area();
    // All three conditions are needed: a user left in this substate with nothing queued excuses no
    // orphaned entries.
    if (p->queued() > 0 && p->substate() == DLCAT2 && v.lstmod == kRemovalWalk) {
      being_removed.insert(key(v.poskey, sizeof v.poskey));
    }
  }
  for (const recnfo& r : recs) {
    const std::string cat = key(r.recnam, sizeof r.recnam);
    // An entry's recnam is matched against the category names; a missing category is excused only
    // while some user's walk is removing it.
    if (!names.count(cat) && !being_removed.count(cat)) {
      broken.push_back("entry \"" + std::string(r.dupkey, strnlen(r.dupkey, sizeof r.dupkey)) +
                       "\" has no category");
    }
  }
  for (const addnfo& a : adds) {
    // There is no excuse for a running walk here: an entry gone while its lines remain is broken
    // even between two steps of a removal.
    if (!entries.count(key(a.dupkey, sizeof a.dupkey))) {
      broken.push_back("lines \"" + std::string(a.dupkey, strnlen(a.dupkey, sizeof a.dupkey)) +
                       "\" have no entry");
    }
  }

  for (test::Person* p : people) {
    const std::string who = "user " + p->name();
    vdanfo& v = p->area();
    check_fields(&v, kAreaFields, who + "'s work area", &broken);
    for (int i = 0; i < static_cast<int>(sizeof v.reserved); ++i) {
      // The cast matters where char is signed: 0xA5 would read as -91 and never equal 165.
      if (static_cast<unsigned char>(v.reserved[i]) != reserved_byte(i)) {
        broken.push_back(who + "'s work area: byte " + std::to_string(kVdaUsed + i) + " changed");
        // One changed byte is enough, so an overwritten area gives one message per user, not one
        // per byte.
        break;
      }
    }
  }
  return broken;
}

}  // namespace qorzl::fuzz
