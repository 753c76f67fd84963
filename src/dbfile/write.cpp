#include <cstdint>
#include <string>
#include <string_view>

#include "dbfile/dbfile.h"
#include "platform/files.h"
#include "store/store.h"

namespace {

struct textsink {
  std::string& out;

  void put(std::string_view s) { out.append(s); }
  void put(char ch) { out.push_back(ch); }
  bool failed() const { return false; }
};

template <class sink>
void putrow(sink& out, const tablazat& t, std::int64_t r) {
  const cellid* cells = t.row(r);
  for (std::int64_t col = 0; col < t.colcount; ++col) {
    if (col > 0) out.put(',');
    out.put(text(cells[col]));
  }
}

template <class sink>
void format(sink& out) {
  for (int k = 0; k < szcount && !out.failed(); ++k) {
    const szabaly& rule = sz[k];
    out.put(rule.head);
    out.put("<-");
    for (int i = 0; i < rule.bodycount; ++i) {
      if (i > 0) out.put(',');
      out.put(rule.body[i].text);
    }
    out.put(lineend);
  }
  out.put(lineend);
  for (int k = 0; k < tablcount && !out.failed(); ++k) {
    const tablazat& t = mytable[k];
    out.put(t.name);
    out.put('(');
    putrow(out, t, 0);
    out.put(')');
    out.put(lineend);
    constexpr std::int64_t ahead = 8;  // texts lie all over the pool: fetch them early
    for (std::int64_t r = 1; r < t.rowcount && !out.failed(); ++r) {
      if (r + ahead < t.rowcount) {
        const cellid* later = t.row(r + ahead);
        for (std::int64_t col = 0; col < t.colcount; ++col)
          prefetchtext(later[col]);
      }
      putrow(out, t, r);
      out.put(lineend);
    }
    out.put(lineend);
  }
}

}  // namespace

void writetext(std::string& out) {
  textsink sink{out};
  format(sink);
}

bool fajlba_ir(std::string path, std::string& reason) {
  return writefile(
      path, [](outstream& out) { format(out); }, reason);
}
