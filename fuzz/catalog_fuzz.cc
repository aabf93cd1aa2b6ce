// The message source compiler under any text: the first byte chooses the module's catalogue
// or the host's, the rest is the source. Whatever it finds is a fault with its line; a
// source without faults compiles to a form that loads back the same and renders every entry
// with its values placed as the characters they hold.
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "host/catalog.h"
#include "host/host_texts.h"

namespace qorzl::fuzz {
namespace {

using host::Catalog;
using host::CatalogSchema;

// A value no format, escape or colour code may touch.
constexpr char kMarkedText[] = "|14%s\\e{}";

void render_all(const Catalog& cat, const CatalogSchema& schema) {
  for (const auto& [number, entry] : cat.entries()) {
    const CatalogSchema::Slot* slot = schema.find(number);
    FUZZ_CHECK(slot != nullptr, "entry " + std::to_string(number) + " is not in the schema");
    if (slot->role == CatalogSchema::Slot::Role::setting) continue;
    std::vector<detail::msgvalue> values;
    for (char kind : slot->values) {
      values.push_back({kind, kind == 'l' ? -2147483647 - 1 : -32768,
                        kind == 's' ? kMarkedText : nullptr});
    }
    // A text placed whole shows the value's own characters, colour or not.
    bool whole_text = false;
    for (const host::Piece& p : entry.pieces) {
      whole_text = whole_text || (p.kind == host::Piece::Kind::value && p.type == 's' &&
                                  p.precision < 0);
    }
    for (bool colour : {false, true}) {
      const std::string text = cat.render(number, values, colour);
      if (whole_text) {
        FUZZ_CHECK(text.find(kMarkedText) != std::string::npos,
                   "entry " + std::to_string(number) + ": " + visible(text));
      }
    }
    // One value fewer than the text takes places nothing for it, and never reads past.
    if (!values.empty()) {
      cat.render(number, std::span(values).first(values.size() - 1), false);
    }
  }
}

}  // namespace
}  // namespace qorzl::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorzl::fuzz;
  using qorzl::host::Catalog;
  if (size == 0) return 0;
  const qorzl::host::CatalogSchema& schema =
      data[0] & 1 ? qorzl::host::host_schema() : qorzl::host::module_schema();
  const std::string_view source = as_text(data + 1, size - 1);
  std::vector<qorzl::host::Fault> faults;
  const Catalog cat = Catalog::parse(source, "fuzz.msg", &faults, schema);
  int last_line = 0;
  for (const qorzl::host::Fault& f : faults) {
    FUZZ_CHECK(f.line >= 1 && !f.reason.empty(), f.str());
    FUZZ_CHECK(f.line >= last_line, "faults out of line order: " + f.str());
    last_line = f.line;
  }
  Catalog via_status;
  const qorzl::Status st = Catalog::from_source(source, "fuzz.msg", &via_status, schema);
  FUZZ_CHECK(st.ok() == faults.empty(), st.message());
  if (!faults.empty()) return 0;

  const std::string compiled = cat.encode();
  Catalog loaded;
  const qorzl::Status back = Catalog::decode(compiled, "fuzz.mcv", &loaded, schema);
  FUZZ_CHECK(back.ok(), back.message());
  FUZZ_CHECK(loaded.encode() == compiled, "the compiled form does not load back the same");
  render_all(cat, schema);
  // A compiled form cut short or with a byte changed is refused, never trusted.
  if (!compiled.empty()) {
    Catalog cut;
    const qorzl::Status s = Catalog::decode(std::string_view(compiled).substr(0, compiled.size() - 1),
                                           "fuzz.mcv", &cut, schema);
    FUZZ_CHECK(!s.ok(), "a compiled form cut by a byte was taken");
  }
  return 0;
}
