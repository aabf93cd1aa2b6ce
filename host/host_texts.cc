// The host's texts: the schema made of their table, and loading host.msg or the built-in copy.
#include "host/host_texts.h"

#include <stdexcept>
#include <vector>

namespace qorzl::host {
namespace {

// Turns the host's text table into a schema, checks message sources against it, and renders
// entries from the resulting catalogue. The schema and the built-in catalogue are each made on
// first use and then shared. Loading fills a separate object and hands it over only on success,
// while rendering picks the catalogue entry by entry.
CatalogSchema make_host_schema() {
  CatalogSchema s;
  s.first = 1;
  s.last = static_cast<int>(std::size(kHostTextTable));
  s.printer = "the host";
  for (const HostTextSig& t : kHostTextTable) {
    CatalogSchema::Slot slot;
    slot.values = t.values;
    slot.one_line = t.one_line;
    slot.optional = t.added_later;
    s.slots[number_of(t.text)] = slot;
  }
  return s;
}

// Parsed once: a fault here is a build that shipped a broken messages/host.msg.
const Catalog& builtin() {
  static const Catalog c = [] {
    Catalog out;
    Status s = Catalog::from_source(default_host_source(), "built-in host.msg", &out,
                                    host_schema());
    if (!s.ok()) throw std::logic_error(s.message());
    return out;
  }();
  return c;
}

}  // namespace

const CatalogSchema& host_schema() {
  static const CatalogSchema schema = make_host_schema();
  return schema;
}

HostTexts::HostTexts() : catalog_(builtin()) {}

Status HostTexts::load(const std::filesystem::path& dir, HostTexts* out) {
  std::filesystem::path src = dir / kHostTextsFile;
  std::error_code ec;
  bool exists = std::filesystem::exists(src, ec);
  // A missing file leaves ec clear, so an error here means the path could not be examined;
  // built-in texts must not hide that.
  if (ec) return Status::IoError(src.string() + ": " + ec.message());
  if (!exists) {
    *out = HostTexts();
    return Status::Ok();
  }
  HostTexts t;
  if (Status s = Catalog::from_file(src, &t.catalog_, host_schema()); !s.ok()) return s;
  t.origin_ = src.string();
  *out = std::move(t);
  return Status::Ok();
}

Status HostTexts::parse(std::string_view source, std::string_view filename, HostTexts* out) {
  HostTexts t;
  if (Status s = Catalog::from_source(source, filename, &t.catalog_, host_schema()); !s.ok()) {
    return s;
  }
  t.origin_ = std::string(filename);
  *out = std::move(t);
  return Status::Ok();
}

std::string HostTexts::render_values(HostText t, std::span<const Value> values,
                                     bool colour) const {
  // The renderer takes NUL-terminated texts; the copies live until it returns.
  std::vector<std::string> texts(values.size());
  std::vector<qorzl::detail::msgvalue> mv(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].kind == 's') {
      texts[i] = std::string(values[i].text);
      mv[i] = {'s', 0, texts[i].c_str()};
    } else {
      mv[i] = {values[i].kind, values[i].num, nullptr};
    }
  }
  // A loaded file may lack an optional entry: without number 44 (KICKED), has(44) is false and the
  // built-in text is rendered, in the same call and with the same values.
  const Catalog& from = catalog_.has(number_of(t)) ? catalog_ : builtin();
  return from.render(number_of(t), mv, colour);
}

}  // namespace qorzl::host
