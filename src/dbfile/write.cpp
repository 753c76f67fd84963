#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dbfile/dbfile.h"
#include "platform/files.h"
#include "store/parallel.h"
#include "store/store.h"

namespace {

struct textsink {
  std::string& out;

  void put(std::string_view s) { out.append(s); }
  void put(char ch) { out.push_back(ch); }
  void put(const std::string* texts, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
      out.append(texts[k]);
  }
  void reserve(std::uint64_t) {}  // the text grows as it needs
  bool failed() const { return false; }
  bool isstaged() const { return true; }  // the caller's text, seen by nobody until it is whole
};

template <class sink>
void putrow(sink& out, const tablazat& t, std::int64_t r) {
  const cellid* cells = t.row(r);
  for (std::int64_t col = 0; col < t.colcount; ++col) {
    if (col > 0) out.put(',');
    out.put(textof(cells[col]));
  }
}

// Rows first .. last-1, each with its line end, after what `text` holds. A large table is
// tens of millions of short texts: each goes in by a fixed-width move through a raw pointer,
// as an append per text costs more than the copies. Texts lie all over the pool: each row's
// texts are fetched a few rows early. `full(text)` is called whenever the text passes 256 KiB:
// it takes the text, leaving it empty, and returns false to stop there. Larger pieces went out
// no faster, and the text stands beside every table at the end of a run: a megabyte was a fifth
// of a small run's memory. With nullptr for `full` the text takes every row: a text cut to its
// length and grown again at each row past the mark would be cleared anew each time, wide rows'
// texts by megabytes a row.
template <class Full>
void putrows(std::string& text, const tablazat& t, std::int64_t first, std::int64_t last,
             Full full) {
  constexpr std::int64_t ahead = 32;
  constexpr std::size_t piece = std::size_t{256} << 10;
  std::size_t used = text.size();
  // Room for `n` more bytes after `used`; the text grows by doubling, and its length says
  // where its used part ends only at the end.
  const auto room = [&](std::size_t n) {
    if (text.size() - used < n) text.resize(std::max(2 * text.size(), used + n));
    return text.data() + used;
  };
  for (std::int64_t r = first; r < last; ++r) {
    if (r + ahead < last) {
      const cellid* later = t.row(r + ahead);
      for (std::int64_t col = 0; col < t.colcount; ++col)
        prefetchtext(later[col]);
    }
    const cellid* cells = t.row(r);
    for (std::int64_t col = 0; col < t.colcount; ++col) {
      char* to = room(1 + textroom(cells[col]));  // a comma and the text
      if (col > 0) *to++ = ',';
      used = static_cast<std::size_t>(puttext(cells[col], to) - text.data());
    }
    char* to = room(lineend.size());
    used = static_cast<std::size_t>(std::copy(lineend.begin(), lineend.end(), to) - text.data());
    if constexpr (!std::is_null_pointer_v<Full>) {
      if (used >= piece) {
        text.resize(used);
        if (!full(text)) return;
        used = text.size();
      }
    }
  }
  text.resize(used);
}

// The bytes of an average data row of `t` with its line end, from a few rows across it.
std::int64_t rowbytes(const tablazat& t) {
  const std::int64_t n = t.rowcount - 1, samples = std::min<std::int64_t>(n, 64);
  std::int64_t bytes = 0;
  for (std::int64_t s = 0; s < samples; ++s) {
    const cellid* cells = t.row(1 + s * n / samples);
    for (std::int64_t col = 0; col < t.colcount; ++col)
      bytes += static_cast<std::int64_t>(textof(cells[col]).size()) + 1;
  }
  return bytes / std::max<std::int64_t>(samples, 1) + static_cast<std::int64_t>(lineend.size());
}

// The texts that the rounds below are formatted into, the round being made and the one being
// sent, kept from table to table. Handed back at each table's end, their blocks went back to the
// system one by one, and each unmapping stops every thread that is running at the time, the
// sorting's beside the writing (20 ms of union's write at ten million rows).
struct roundtexts {
  std::vector<std::string> made, before;

  // At least n texts in `made`, those past the round's untouched.
  void room(std::size_t n) {
    if (made.size() < n) made.resize(n);
  }
};

// The data rows of a table. A large table is formatted by every thread at once, a round of
// consecutive rows at a time, cut into slices that the threads take in turn, each into a text
// of its own that goes out in row order; the bytes are those of one thread. The caller's thread
// sends the round before while the others start on this one, so that writing and formatting
// overlap, and takes slices once it is done.
template <class sink>
void putdata(sink& out, const tablazat& t, roundtexts& texts) {
  // Rows per part and round: a text of about a megabyte, and no more than half the split
  // size, which makes about a megabyte of rows of a few short texts. A round is held twice,
  // the one being made and the one being sent: rows of texts hundreds of bytes long, taken
  // half a split at a time, held a hundred megabytes. Past four parts a part's text is smaller,
  // so that a round stays at 4 MiB: at a megabyte a part, 15 threads held 30 MB of rounds.
  // A sixteenth of the table's text at the most, down to a megabyte: at a million rows (21 MB)
  // the two rounds of 4 MiB made the writing the run's peak (41 MB resident against 30 with
  // rounds of 1 MiB).
  const std::int64_t bytes = rowbytes(t);
  // The table's text as the sample sizes it, set aside in the output before the first row.
  out.reserve(static_cast<std::uint64_t>(bytes) *
              static_cast<std::uint64_t>(std::max<std::int64_t>(t.rowcount - 1, 0)));
  const std::int64_t round = std::clamp<std::int64_t>(bytes * (t.rowcount / 16),
                                                      std::int64_t{1} << 20, std::int64_t{4} << 20);
  const auto perpart = [&](int parts) {
    const std::int64_t text =
        std::clamp<std::int64_t>(round / parts, std::int64_t{64} << 10, std::int64_t{1} << 20);
    return std::clamp<std::int64_t>(text / bytes, 1,
                                    std::max<std::int64_t>(parallel::grain / 2, 1));
  };
  constexpr int slices = 8;  // a part's share of a round, cut so that the threads even out
  std::size_t sending = 0;   // the texts of texts.before still to send
  const auto send = [&] { out.put(texts.before.data(), std::exchange(sending, 0)); };
  // A part of a quarter of the split size at the least: a row is formatted in tens of
  // nanoseconds, and with parts of the split size a table of 200K rows went to three threads
  // and its last 100K rows to one (many's hundred heads at 10^7 rows wrote at 1.6 busy cores).
  // An eighth was no faster there, and slower on many's heads of 20K rows at 10^6.
  const std::int64_t fewest = std::max<std::int64_t>(parallel::grain / 4, 1);
  const auto partsfor = [&](std::int64_t rows) {
    return static_cast<int>(std::clamp<std::int64_t>(rows / fewest, 1, parallel::threads()));
  };
  std::int64_t first = 1;
  for (int count;
       first < t.rowcount && !out.failed() && (count = partsfor(t.rowcount - first)) > 1;) {
    const std::int64_t last = std::min(t.rowcount, first + perpart(count) * count);
    const int cuts = count * slices;
    texts.room(static_cast<std::size_t>(cuts));
    std::atomic<int> taken{0};
    parallel::run(count, [&](int part) {
      if (part == 0) send();
      for (int k; (k = taken.fetch_add(1)) < cuts;) {
        std::string& text = texts.made[static_cast<std::size_t>(k)];
        text.clear();
        putrows(text, t, first + (last - first) * k / cuts, first + (last - first) * (k + 1) / cuts,
                nullptr);
      }
    });
    texts.made.swap(texts.before);
    sending = static_cast<std::size_t>(cuts);
    first = last;
  }
  send();
  if (first >= t.rowcount || out.failed()) return;
  std::string text;
  putrows(text, t, first, t.rowcount, [&](std::string& full) {
    out.put(full);
    full.clear();
    return !out.failed();
  });
  out.put(text);
}

// The rows of a relation kept as text, each with its line end. A large relation is formatted by
// a few threads at once, a round of a bucket a thread at a time, each bucket into a text of its
// own; the caller's thread sends the round before while the others make this one, as putdata
// does. Two rounds are held at once, so only buckets of 4 MiB at most go so: a round with a
// larger bucket (the load makes 256 at most) goes on one thread, in pieces of 256 KiB as
// putrows hands them on. `wait(b)` returns once buckets 0 .. b may be read: the sorting may
// still be at the later ones, and the first call is before the buckets are counted.
template <class sink, class Wait>
void putplain(sink& out, const plainrows& rows, roundtexts& texts, Wait wait) {
  wait(0);
  const std::vector<plainbucket>& buckets = rows.buckets;
  // By the buckets alone: the rows of those not yet sorted may still change. Four buckets a
  // round at most: four threads copy the rows faster than the system takes them, and more only
  // hold more at once, beside the rooms of the sorting that goes on meanwhile (identity at 10^7
  // rows: a peak of 411-421 MiB with a bucket for each of 15 threads, 390-391 MiB with four, as
  // fast within the noise; two were slower).
  constexpr int most = 4;
  const int count = std::min<int>({parallel::threads(), static_cast<int>(buckets.size()), most});
  const auto round = static_cast<std::size_t>(std::max(count, 1));
  std::size_t sending = 0;  // the texts of texts.before still to send
  const auto send = [&] { out.put(texts.before.data(), std::exchange(sending, 0)); };
  constexpr std::size_t piece = std::size_t{256} << 10;
  std::string text;  // a round's rows on one thread
  for (std::size_t first = 0; first < buckets.size() && !out.failed(); first += round) {
    const std::size_t n = std::min(round, buckets.size() - first);
    wait(first + n - 1);
    std::size_t largest = 0, all = 0;
    for (std::size_t k = first; k < first + n; ++k) {
      largest = std::max(largest, buckets[k].bytes());
      all += buckets[k].bytes() + static_cast<std::size_t>(buckets[k].size()) * lineend.size();
    }
    out.reserve(all);  // the round's text, now that its buckets are final
    if (count > 1 && largest <= (std::size_t{4} << 20)) {
      texts.room(round);
      std::atomic<std::size_t> taken{0};
      parallel::run(count, [&](int part) {
        if (part == 0) send();
        for (std::size_t k; (k = taken.fetch_add(1)) < n;) {
          const plainbucket& bucket = buckets[first + k];
          std::string& made = texts.made[k];
          made.clear();
          made.reserve(bucket.bytes() + static_cast<std::size_t>(bucket.size()) * lineend.size());
          bucket.each([&](std::string_view row) {
            made.append(row);
            made.append(lineend);
          });
        }
      });
      texts.made.swap(texts.before);
      sending = n;
      continue;
    }
    send();
    for (std::size_t k = first; k < first + n && !out.failed(); ++k) {
      buckets[k].each([&](std::string_view row) {
        text.append(row);
        text.append(lineend);
        if (text.size() >= piece) {
          out.put(text);
          text.clear();
        }
      });
    }
    out.put(text);
    text.clear();
  }
  send();
}

template <class sink>
void format(sink& out, const std::function<void(int relation, std::ptrdiff_t bucket)>& ready) {
  // An output written where it stands shows each byte as it goes: there nothing goes before
  // every relation is final.
  if (ready && tablcount > 0 && !out.isstaged()) ready(tablcount - 1, -1);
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
  roundtexts texts;
  for (int k = 0; k < tablcount && !out.failed(); ++k) {
    const tablazat& t = mytable[k];
    // A relation kept as text is written bucket by bucket as they are sorted (putplain waits);
    // its header row and its empty grid stay as they are.
    if (ready && t.plain == nullptr) ready(k, -1);
    out.put(t.name);
    out.put('(');
    putrow(out, t, 0);
    out.put(')');
    out.put(lineend);
    putdata(out, t, texts);
    if (t.plain != nullptr) {
      putplain(out, *t.plain, texts, [&](std::size_t b) {
        if (ready) ready(k, static_cast<std::ptrdiff_t>(b));
      });
    }
    out.put(lineend);
  }
}

}  // namespace

void writetext(std::string& out) {
  textsink sink{out};
  format(sink, nullptr);
}

bool fajlba_ir(std::string path, std::string& reason,
               const std::function<void(int relation, std::ptrdiff_t bucket)>& ready) {
  return writefile(
      path, [&](outstream& out) { format(out, ready); }, reason);
}
