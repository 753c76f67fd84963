#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dbfile/dbfile.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "store/parallel.h"
#include "store/store.h"
#include "text/text.h"

namespace {

// The tokens of a run of block lines that one thread cut. A cache line of its own: the threads
// cut side by side, and each token they add writes its list's end; sharing a line, the cutting
// took up to three times as long. The tokens are places in the run's text, half the size of
// views: a piece's tokens are held at once, on every thread (selection at a million rows: 38.1-38.2
// MiB at the load's end with views, 36.2-36.3 with places).
struct alignas(64) linecut {
  const char* base = nullptr;  // the run's text
  std::vector<textref> tokens;
  std::vector<std::uint32_t> hashes;    // of each token, for the pool
  std::vector<std::uint32_t> counts;    // the tokens of each line
  std::vector<std::uint32_t> deferred;  // tokens the pool had no room for at once
  std::size_t fewest = 0, most = 0;     // of the counts, when there are any
  std::size_t taken = 0;                // bytes of its lines, up to an empty one
  bool ended = false;                   // it met an empty line: the block ends there
};

// Cuts the lines of `text`, each with its line end, into tokens as loader::row does, up to the
// first line that is empty without its CR: it ends the block, and is left for loader::line.
void cutlines(std::string_view text, linecut& into) {
  // The lists' cache lines were read by the other threads in the last batch's lookups, and
  // each would wait to be taken back from another core as it is written over, token by token.
  // Written over whole first, in one sweep, they are taken back at the speed of a memset: at
  // ten million rows this halved the cutting.
  std::fill(into.tokens.begin(), into.tokens.end(), textref{});
  std::fill(into.hashes.begin(), into.hashes.end(), 0);
  into.base = text.data();
  into.tokens.clear();
  into.hashes.clear();
  into.counts.clear();
  into.fewest = SIZE_MAX;
  into.most = 0;
  into.ended = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string_view rest = text.substr(at, end - at);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    if (rest.empty()) {
      into.ended = true;
      break;
    }
    const std::size_t before = into.tokens.size();
    // The tokens as leszed cuts them, in a loop of its own: through leszed's references each
    // token went to memory and was read back whole, a stall on every token of the file.
    const char* start = rest.data();
    const char* const stop = start + rest.size();
    const auto add = [&into](const char* from, const char* to) {
      const std::string_view token(from, static_cast<std::size_t>(to - from));
      into.tokens.push_back(
          {static_cast<std::uint32_t>(from - into.base), static_cast<std::uint32_t>(token.size())});
      into.hashes.push_back(texthash(token));
    };
    for (const char* p = start; p != stop; ++p) {
      if (*p == ',' || *p == '(' || *p == ')') {
        add(start, p);
        start = p + 1;
      }
    }
    if (start != stop) add(start, stop);  // a last separator starts no token
    const std::size_t count = into.tokens.size() - before;
    into.counts.push_back(static_cast<std::uint32_t>(count));
    into.fewest = std::min(into.fewest, count);
    into.most = std::max(into.most, count);
    at = end + 1;
  }
  into.taken = at;
}

// The rows of a run of block lines that one thread cut for a relation kept as text, up to the
// first line that is empty without its CR: their texts one after another, where each ends, and
// the bucket each goes to. Kept from batch to batch, and a cache line of its own, as linecut.
struct alignas(64) plainpart {
  std::string text;
  std::vector<std::size_t> ends;
  std::vector<std::uint8_t> buckets;
  std::size_t fewest = 0, most = 0;  // tokens of a line, when there are rows
  std::size_t taken = 0;             // bytes of its lines, up to an empty one
  bool ended = false;                // it met an empty line: the block ends there

  std::string_view row(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(start, ends[i] - start);
  }
};

// The text of a data line as a relation kept as text keeps it: the tokens that leszed cuts,
// joined by commas. A token ends at each of "," "(" ")", and the line's last token at its end,
// or at a last separator, which starts no token of its own.
struct plaintext {
  std::size_t tokens = 0;
  std::size_t len = 0;  // its bytes
  bool asread = true;   // the same bytes as the line's first len: no parenthesis in them
};

// Writes the text of `line` to `to`, which has room for the line.
plaintext plainline(std::string_view line, char* to) {
  // Counted apart from the copy, in a loop without stores or branches that the compiler does
  // in vector registers: rows hardly ever hold a parenthesis, and a byte at a time, with a
  // branch on each, the cut of a relation kept as text took a third of its load.
  std::size_t commas = 0, parens = 0;
  for (const char ch : line) {
    commas += ch == ',';
    parens += (ch | 1) == ')';  // '(' or ')'
  }
  std::memcpy(to, line.data(), line.size());
  if (parens > 0) {
    for (std::size_t i = 0; i < line.size(); ++i)
      if (to[i] == '(' || to[i] == ')') to[i] = ',';
  }
  const char end = line.empty() ? '\0' : line.back();
  const bool last = end == ',' || (end | 1) == ')';
  return {commas + parens + 1 - last, line.size() - last, parens == 0};
}

void cutplain(std::string_view text, const keycut& keys, plainpart& into) {
  into.text.resize(text.size());  // no row is longer than its line
  into.ends.clear();
  into.buckets.clear();
  into.fewest = SIZE_MAX;
  into.most = 0;
  into.ended = false;
  std::size_t at = 0, used = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      into.ended = true;
      break;
    }
    char* const to = into.text.data() + used;
    const plaintext row = plainline(line, to);
    // The row's key is read from the line where they are the same bytes: read back at once
    // from the copy, each byte waited for the copy's wide stores to land.
    const std::string_view keyed = row.asread ? line : std::string_view(to, row.len);
    into.buckets.push_back(static_cast<std::uint8_t>(keys.bucketof(keyed.substr(0, row.len))));
    used += row.len;
    into.ends.push_back(used);
    into.fewest = std::min(into.fewest, row.tokens);
    into.most = std::max(into.most, row.tokens);
    at = end + 1;
  }
  into.taken = at;
}

// The threads that cut `text`, a part of 2 * grain bytes (128 KiB) at the least each. Parts of
// 256 KiB kept pieces of a megabyte to four threads. On 15 threads, against pieces of 3.75 MiB
// in parts of 256 KiB, pieces of 1.9 MiB in parts of 128 KiB loaded selection at 10^7 rows in
// 343-541 ms instead of 438-754, and hold less at once (identity at 10^6: a peak of 39 MB
// against 40-41). Parts of 64 KiB in pieces of 1 MiB were slower on union at 10^7.
int partsof(std::string_view text) {
  return parallel::partsfor(static_cast<std::int64_t>(text.size() / 2));
}

// Part k of `parts` of the lines of `text`, each with its line end: from the start of a line to
// the start of another, a part's share of the bytes after the line that holds its start. A line
// longer than a share leaves the next parts empty.
std::string_view partof(std::string_view text, int parts, int k) {
  const auto start = [&](int part) -> std::size_t {
    if (part == 0) return 0;
    if (part == parts) return text.size();
    const std::size_t cut =
        text.size() * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts);
    const std::size_t end = text.find('\n', cut);
    return end == std::string_view::npos ? text.size() : end + 1;
  };
  const std::size_t from = start(k), to = std::max(from, start(k + 1));
  return text.substr(from, to - from);
}

// Each thread that cuts a piece, and then enters its tokens, takes parts of an eighth of its
// share in turn: threads given a part each took up to half as long again as others (pages
// faulted in, texts new to the pool), and all waited for the last. Load at 10^7 rows: selection
// 218 -> 165 ms, union 243 -> 219, filters 145 -> 121; halves or quarters gained less.
constexpr int cutsplit = 8;

// One reader for files and for text in memory: it takes the text in pieces cut anywhere,
// assembles lines, and walks the rules section, then block after block.
class loader {
 public:
  explicit loader(bool astext);
  // A line may start in one piece and end in a later one.
  void feed(std::string_view piece);
  // Reads a last line that had no line end and closes the block it belongs to.
  void end();
  // The size of the whole text in bytes, when known, for the pool's estimate of the texts
  // still to come.
  void sized(std::int64_t bytes);

 private:
  enum class part { rules, blockstart, block };

  void line(std::string_view text);
  void rule(std::string_view text);
  void row(std::string_view rest);
  void cell(std::string_view token);
  bool plainrow(std::string_view rest);
  std::size_t plainbulk(std::string_view text);
  void plaincut(std::int64_t bytes);
  void unplain();
  bool named(const std::string& relation);
  void counted(std::size_t start, std::size_t count);
  std::size_t bulk(std::string_view text);
  void enterdeferred(std::size_t count);
  void grow(std::size_t need, std::size_t fresh, std::size_t freshbytes);
  std::size_t tokensahead(std::size_t fresh, std::size_t freshbytes) const;
  std::size_t roomahead(std::size_t fresh, std::size_t freshbytes) const;
  void closeblock();
  void flush();
  void enter(std::span<const textrun> runs, std::size_t n, std::size_t ahead);
  // The width of every row of the block so far, when they are all as wide; else 0.
  std::size_t evenwidth() const { return starts.empty() ? width : 0; }

  part at = part::rules;
  // The start of a line whose end is still to come. Empty means no line is pending: a line
  // that has received no byte yet does not exist at the end of the text.
  std::string carry;
  std::string name;
  // The colcount of a block is known only at its last line, so its rows are gathered here,
  // row after row without padding, and laid out as the grid when the block closes. Grown
  // without clearing: the batch lookup writes every handle.
  cellgrid tokens;
  // Where each row starts in `tokens`, kept only once a row's width differs from the first
  // row's: until then the rows are a grid already, and the common block costs no index.
  std::vector<std::size_t> starts;
  std::size_t rows = 0;
  std::size_t width = 0;
  // Kept for messages that name a line: the line being read, counted from 1, the first line of
  // the block being read, and the fewest and the most tokens of one of its lines.
  std::int64_t lineno = 0;
  std::int64_t blockline = 0;
  std::size_t fewest = 0, most = 0;
  // Tokens whose handles are still to be looked up, all at once: they stand at the end of
  // `tokens`. The views point into the text being fed, so they are flushed before it goes.
  std::vector<std::string_view> pending;
  std::vector<std::uint32_t> pendinghash;  // the pool's hash of each pending token
  std::size_t flushed = 0;                 // tokens before this index have their handles
  // For the estimate: the bytes read so far (the lines cut, and a line's start in `carry`), the
  // size of the whole text (-1: not known), and the tokens handed to the pool so far. Counted
  // as the lines are read rather than as pieces come, or at the last piece the estimate would
  // see no text ahead, though most of the piece was still to be read.
  std::int64_t read = 0;
  std::int64_t total = -1;
  std::size_t entered = 0;
  std::size_t limit;                  // tokens gathered before a flush
  std::vector<linecut> cuts;          // bulk's parts, kept from piece to piece
  std::vector<std::size_t> cutat;     // where each cut's tokens go in the grid
  std::vector<std::size_t> cutwidth;  // the block's width, where a cut's lines all have it; or 0
  // Whether a relation that no rule names keeps its rows as text, the names that rules give,
  // once the rules are read, and the rows of such a block being read: its data rows, while the
  // header row goes into `tokens` as in any block.
  bool astext;
  std::unordered_set<std::string> names;
  bool namesread = false;
  std::unique_ptr<plainrows> plain;
  // Such a block's rows go to buckets by key (store/plain.h) as they are read, once its first
  // rows have set the bounds; until then, and in a block that is small, to one. Each row's bucket
  // is kept, a byte a row, in case a line of another width makes the block be loaded as any
  // other, which must take the rows in file order. `blockread` is `read` at the block's start.
  keycut keys;
  bool keysset = false;
  std::vector<std::uint8_t> order;
  std::int64_t blockread = 0;
  bool blocksampled = false;  // the block's room was taken by its own density
  std::vector<plainpart> plainparts;
  std::vector<plainmemory> plainmemories;  // the pages of bucket b come from b % their count
};

// Tokens of lines read one at a time (on one thread, or beside a piece's bulk) gathered before
// their handles are looked up in one batch; bulk looks up each piece's tokens at once. Large
// enough that the batch pays for handing its parts to the threads, small enough that its views
// stay a few megabytes.
constexpr std::size_t batch = std::size_t{1} << 18;

// A small file is looked up in batches of a sixty-fourth of its size, down to this many tokens:
// its views would otherwise be the larger part of what a small run holds, and a file of a few
// megabytes or less gains nothing from a batch large enough for threads.
constexpr std::size_t smallbatch = std::size_t{1} << 12;

// The bytes read before the density of tokens is trusted for an estimate of those to come: the
// first line alone could say anything.
constexpr std::int64_t densitysample = 64 << 10;

loader::loader(bool text) : limit(batch), astext(text) {}

void loader::sized(std::int64_t bytes) {
  total = bytes;
  if (bytes >= 0) limit = std::clamp(static_cast<std::size_t>(bytes) / 64, smallbatch, batch);
}

void loader::feed(std::string_view piece) {
  while (!piece.empty()) {
    if (at == part::block && carry.empty()) {
      // Whole lines inside a block, as most of a large file is.
      const std::size_t lines = piece.rfind('\n') + 1;  // 0 without a line end
      const std::size_t taken = bulk(piece.substr(0, lines));
      read += static_cast<std::int64_t>(taken);
      piece.remove_prefix(taken);
      if (piece.empty()) break;
    }
    const void* found = std::memchr(piece.data(), '\n', piece.size());
    if (found == nullptr) {
      carry.append(piece);
      read += static_cast<std::int64_t>(piece.size());
      break;
    }
    const auto len = static_cast<std::size_t>(static_cast<const char*>(found) - piece.data());
    std::string_view text = piece.substr(0, len);
    if (!carry.empty()) {
      carry.append(text);
      text = carry;
    }
    // Checked on the whole line, so a CR at the end of one piece and its LF at the start of
    // the next are still one line end.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text);
    if (!carry.empty()) {
      flush();
      carry.clear();
    }
    piece.remove_prefix(len + 1);
    read += static_cast<std::int64_t>(len + 1);
  }
  flush();
}

void loader::end() {
  if (!carry.empty()) {
    // The end of the text ends the last line as a line end would, so a CR before it goes too:
    // kept, it would be a cell of its own or the end of one.
    std::string_view text = carry;
    if (text.back() == '\r') text.remove_suffix(1);
    line(text);
    flush();
    carry.clear();
  }
  if (at == part::block) closeblock();
  pool_expect(0);  // a rule's texts come one at a time
}

void loader::line(std::string_view text) {
  ++lineno;
  switch (at) {
    case part::rules:
      if (text.empty()) {
        at = part::blockstart;
      } else {
        rule(text);
      }
      break;
    case part::blockstart: {
      // Even an empty line starts a block here: it becomes a relation with an empty name.
      std::string_view rest = text, token;
      leszed(rest, token);
      name.assign(token);
      plain.reset();
      if (astext && !named(name)) plain = std::make_unique<plainrows>();
      keys = keycut();
      keysset = false;
      order.clear();
      blockread = read;
      blocksampled = false;
      tokens.clear();
      starts.clear();
      rows = 0;
      flushed = 0;
      blockline = lineno;
      row(rest);
      at = part::block;
      break;
    }
    case part::block:
      if (text.empty()) {
        closeblock();
        at = part::blockstart;
      } else {
        row(text);
      }
      break;
  }
}

void loader::rule(std::string_view text) {
  szabaly& r = ujszabaly();
  r.line = lineno;
  std::string body;
  szabalyvago(std::string(text), r.head, body);
  std::string_view rest = body, item;
  // do-while: an empty body still gives its one empty item.
  do {
    torzsvago(rest, item);
    r.body.push_back(ttorzs{std::string(item), false});
  } while (!rest.empty());
  r.bodycount = static_cast<int>(r.body.size());
}

void loader::row(std::string_view rest) {
  if (plain != nullptr && rows > 0 && plainrow(rest)) return;
  const std::size_t start = tokens.size();
  std::string_view token;
  while (!rest.empty()) {
    leszed(rest, token);
    cell(token);
  }
  counted(start, tokens.size() - start);
  if (pending.size() >= limit) flush();
}

// A token of the row being read, whose handle is looked up with the batch.
void loader::cell(std::string_view token) {
  pending.push_back(token);
  pendinghash.push_back(texthash(token));
  // Grown as bulk grows it: by doubling, the grid would be copied a dozen times, and the
  // room left over would be copied once more when the block closes.
  if (tokens.size() == tokens.capacity()) grow(tokens.size() + 1, 0, 0);
  tokens.push_back(ures);
}

// Keeps a data row of a block kept as text, if it is as wide as the header row: a row of
// another width makes the block's column count that of its last line, and the block is then
// loaded as any other (unplain). Returns whether the row was kept.
bool loader::plainrow(std::string_view rest) {
  std::string text(rest.size(), '\0');
  const plaintext made = plainline(rest, text.data());
  if (made.tokens != width) {
    unplain();
    return false;
  }
  const std::string_view row(text.data(), made.len);
  const std::size_t b = keys.bucketof(row);
  plain->buckets[b].add(row, plain->memory);
  order.push_back(static_cast<std::uint8_t>(b));
  ++rows;
  plaincut(read);
  return true;
}

// Sets the bounds of the buckets of a block kept as text, once the rows read make a fair sample
// of it: enough buckets of about plainbucketrows rows and plainbucketbytes bytes for the whole
// block, if the rest of the text is as this block has been so far, up to 256. The rows so far go
// to their buckets. `bytes` is the text read up to the last row.
void loader::plaincut(std::int64_t bytes) {
  plainbucket& all = plain->buckets[0];
  const auto sample = static_cast<std::size_t>(2 * plainbucketrows);
  if (keysset ||
      (all.size() < static_cast<std::int64_t>(sample) && all.bytes() < 4 * plainbucketbytes))
    return;
  keysset = true;
  const std::int64_t seen = std::max<std::int64_t>(bytes - blockread, 1);
  const double scale =
      total > bytes ? static_cast<double>(total - blockread) / static_cast<double>(seen) : 1.0;
  const double want =
      std::max(static_cast<double>(all.size()) / static_cast<double>(plainbucketrows),
               static_cast<double>(all.bytes()) / static_cast<double>(plainbucketbytes)) *
      scale;
  keys = cutfor(all, static_cast<std::int64_t>(std::min(want, 256.0)));
  if (keys.buckets() == 1) return;
  order.clear();
  all.each([&](std::string_view row) {
    order.push_back(static_cast<std::uint8_t>(keys.bucketof(row)));
  });
  // Closed, each slab of the rows so far goes once spread has taken its rows.
  plain->memory.close();
  for (plainmemory& m : plainmemories)
    m.close();
  std::vector<plainbucket> buckets = spread(all, keys, plain->memory);
  plain->buckets = std::move(buckets);
  plain->shared.resize(keys.buckets());
  for (std::size_t b = 0; b < keys.buckets(); ++b)
    plain->shared[b] = keys.shared(b);
}

// Whether a rule names `relation`, as the evaluator finds the relation of an atom or a head: by
// the first token of the atom. Every body item counts, equalities and comparisons too, which
// can only keep a relation out of text that would not have needed to be.
bool loader::named(const std::string& relation) {
  if (!namesread) {
    for (int k = 0; k < szcount; ++k) {
      names.emplace(atomvago(sz[k].head).name);
      for (int i = 0; i < sz[k].bodycount; ++i)
        names.emplace(atomvago(sz[k].body[i].text).name);
    }
    namesread = true;
  }
  return names.contains(relation);
}

// Loads the rows of the block kept as text so far as those of any other block, in their order,
// and reads the rest of the block so.
void loader::unplain() {
  const std::unique_ptr<plainrows> kept = std::move(plain);
  rows = 1;  // the header row; the rows below are counted again, as tokens
  std::vector<plainbucket::reader> readers;
  for (const plainbucket& b : kept->buckets)
    readers.emplace_back(b);
  for (const std::uint8_t b : order) {
    std::string_view text = readers[b].next();
    const std::size_t start = tokens.size();
    // Split at every comma: the text's last token may be empty, which leszed would not cut.
    for (std::size_t comma; (comma = text.find(',')) != std::string_view::npos;
         text.remove_prefix(comma + 1))
      cell(text.substr(0, comma));
    cell(text);
    counted(start, tokens.size() - start);
    if (pending.size() >= limit) flush();
  }
  flush();  // the pending views point into the rows, which go now
  order.clear();
  plainmemories.clear();
}

// Counts a row of the block whose `count` tokens start at `start`.
void loader::counted(std::size_t start, std::size_t count) {
  if (rows == 0) width = count;
  fewest = rows == 0 ? count : std::min(fewest, count);
  most = rows == 0 ? count : std::max(most, count);
  if (starts.empty() && count != width) {
    for (std::size_t r = 0; r < rows; ++r)
      starts.push_back(r * width);
  }
  if (!starts.empty() || count != width) starts.push_back(start);
  ++rows;
}

// Reads the lines of `text`, each with its line end, as rows of the block, up to one that
// ends the block; returns the bytes read. Cutting the lines of a large file into tokens and
// entering them is most of the load, so the threads cut the parts of `text`, the parts' rows
// are then counted in order, and the threads enter the parts' tokens. A part after the block's
// end was cut for nothing.
std::size_t loader::bulk(std::string_view text) {
  if (plain != nullptr) return plainbulk(text);
  // A token's place in its part takes 32 bits: a file comes in pieces of 16 MiB at most, and
  // text held in memory goes loadbulkbytes of whole lines at a time, a longer line on its own.
  if (text.size() > loadbulkbytes) {
    const std::size_t end = text.rfind('\n', loadbulkbytes - 1);
    if (end == std::string_view::npos) return 0;
    text = text.substr(0, end + 1);
  }
  const int workers = partsof(text);
  if (workers <= 1) return 0;
  flush();  // the tokens of lines read one at a time, before these
  const int parts = workers * cutsplit;
  cuts.resize(static_cast<std::size_t>(parts));
  std::atomic<int> nextcut{0};
  parallel::run(workers, [&](int) {
    for (int k; (k = nextcut.fetch_add(1, std::memory_order_relaxed)) < parts;)
      cutlines(partof(text, parts, k), cuts[static_cast<std::size_t>(k)]);
  });
  std::size_t fresh = 0, freshbytes = 0;  // the tokens and bytes of the lines this call takes
  std::size_t count = 0;                  // the cuts it takes
  for (const linecut& cut : cuts) {
    fresh += cut.tokens.size();
    freshbytes += cut.taken;
    ++count;
    if (cut.ended) break;
  }
  // Once the block has a sample of its own, its room is taken again by its own density, while
  // its grid is still small to copy.
  const bool sampled =
      !blocksampled && read + static_cast<std::int64_t>(freshbytes) - blockread >= densitysample;
  if (tokens.size() + fresh > tokens.capacity() || sampled) {
    blocksampled = blocksampled || sampled;
    grow(tokens.size() + fresh, fresh, freshbytes);
  }
  std::size_t taken = 0;
  cutat.clear();
  cutwidth.clear();
  for (std::size_t k = 0; k < count; ++k) {
    const linecut& cut = cuts[k];
    std::size_t start = tokens.size();
    cutat.push_back(start);
    const bool even = rows > 0 && starts.empty() && cut.fewest == width && cut.most == width;
    cutwidth.push_back(even ? width : 0);
    if (even) {
      // Every line as wide as the block's first, as in most blocks: counted as a whole.
      lineno += static_cast<std::int64_t>(cut.counts.size());
      rows += cut.counts.size();
      start += cut.tokens.size();
    } else {
      for (const std::size_t n : cut.counts) {
        ++lineno;
        counted(start, n);
        start += n;
      }
    }
    tokens.resize(start);
    taken += cut.taken;
  }
  // Each thread enters the tokens it cut, beside the others, their handles straight to their
  // place in the grid.
  pool_expect(fresh + tokensahead(fresh, freshbytes));
  const int enterers = std::min(workers, static_cast<int>(count));
  pool_open(enterers, fresh, *std::max_element(cutwidth.begin(), cutwidth.end()));
  std::atomic<std::size_t> nextenter{0};
  try {
    parallel::run(enterers, [&](int w) {
      for (std::size_t c; (c = nextenter.fetch_add(1, std::memory_order_relaxed)) < count;) {
        linecut& cut = cuts[c];
        cut.deferred.clear();
        pool_enter(w, cut.base, cut.tokens.data(), cut.hashes.data(), cut.tokens.size(),
                   cutwidth[c], tokens.data() + cutat[c], cut.deferred);
      }
    });
  } catch (...) {
    pool_close();  // the texts the threads added are counted
    throw;
  }
  pool_close();
  enterdeferred(count);
  entered += fresh;
  flushed = tokens.size();
  return taken;
}

// Enters the tokens of the first `count` cuts that the pool had no room for while the threads
// entered them, as one batch. Mostly those of the first piece, before the pool knows the rate
// of new texts: the lists go once they are used, not to be held through the load.
void loader::enterdeferred(std::size_t count) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < count; ++k)
    n += cuts[k].deferred.size();
  if (n == 0) return;
  std::vector<std::string_view> views;
  std::vector<std::uint32_t> hashes;
  views.reserve(n);
  hashes.reserve(n);
  for (std::size_t k = 0; k < count; ++k) {
    for (const std::uint32_t i : cuts[k].deferred) {
      const textref token = cuts[k].tokens[i];
      views.emplace_back(cuts[k].base + token.at, token.size);
      hashes.push_back(cuts[k].hashes[i]);
    }
  }
  cellgrid handles(n);
  intern(views.data(), hashes.data(), n, handles.data());
  std::size_t next = 0;
  for (std::size_t k = 0; k < count; ++k) {
    for (const std::uint32_t i : cuts[k].deferred)
      tokens[cutat[k] + i] = handles[next++];
  }
}

// bulk for a block kept as text: each part cuts its lines into rows and finds their buckets, and
// then each thread adds the rows of its buckets. A line of another width than the header row's
// ends the text (unplain), and the lines are then read one by one.
std::size_t loader::plainbulk(std::string_view text) {
  // Even on one thread: a line at a time, each row's text would be made apart.
  const int parts = partsof(text);
  plainparts.resize(static_cast<std::size_t>(parts));
  parallel::run(parts, [&](int k) {
    cutplain(partof(text, parts, k), keys, plainparts[static_cast<std::size_t>(k)]);
  });
  std::size_t count = 0;  // the parts this call takes
  for (const plainpart& piece : plainparts) {
    if (!piece.ends.empty() && (piece.fewest != width || piece.most != width)) {
      unplain();
      return 0;
    }
    ++count;
    if (piece.ended) break;
  }
  // Each thread adds the rows of its own buckets, in order, to pages of its own memory.
  const int adders = keys.buckets() > 1 ? parts : 1;
  if (plainmemories.size() < static_cast<std::size_t>(adders))
    plainmemories.resize(static_cast<std::size_t>(adders));
  parallel::run(adders, [&](int k) {
    const auto mine = static_cast<std::size_t>(k);
    for (std::size_t p = 0; p < count; ++p) {
      const plainpart& piece = plainparts[p];
      for (std::size_t i = 0; i < piece.ends.size(); ++i) {
        const std::size_t b = piece.buckets[i];
        if (b % static_cast<std::size_t>(adders) == mine)
          plain->buckets[b].add(piece.row(i), plainmemories[mine]);
      }
    }
  });
  std::size_t taken = 0;
  for (std::size_t p = 0; p < count; ++p) {
    const plainpart& piece = plainparts[p];
    order.insert(order.end(), piece.buckets.begin(), piece.buckets.end());
    rows += piece.ends.size();
    lineno += static_cast<std::int64_t>(piece.ends.size());
    taken += piece.taken;
  }
  plaincut(read + static_cast<std::int64_t>(taken));
  return taken;
}

// Makes room in `tokens` for at least `need`, of which `fresh` are tokens of `freshbytes` bytes
// just cut, neither entered nor pending, and not yet counted as read. Doubling step by step, a
// large block would be copied a dozen times and touch twice its memory in all, on one thread,
// where fresh pages are slow to come by. So once the text's density is known, the room is taken
// for the rest of the text at that density, as if the block ran to the end, and a little more;
// a block that ends sooner gives back the room it did not use (closeblock). An eighth more at
// the least, so that estimates that keep falling short still grow the room in few steps.
// Without an estimate, or when its room cannot be had, in the steps that a token at a time
// would take, since a step taken just short of the end would hold nearly twice the grid at the
// load's peak.
void loader::grow(std::size_t need, std::size_t fresh, std::size_t freshbytes) {
  if (const std::size_t ahead = roomahead(fresh, freshbytes); ahead > 0) {
    try {
      tokens.reserve(std::max(need + ahead + ahead / 16, need + need / 8));
      return;
    } catch (const std::bad_alloc&) {
      // the steps below ask for less
    }
  }
  tokens.reserve(std::bit_ceil(need));
}

// The tokens of the text not yet read, at the density of what was read so far, with `fresh`
// tokens of `freshbytes` bytes that are neither entered, pending nor counted as read; 0 while
// unknown, and until a sample of some lines has been read: the first line alone could say
// anything.
std::size_t loader::tokensahead(std::size_t fresh, std::size_t freshbytes) const {
  const std::int64_t done = read + static_cast<std::int64_t>(freshbytes);
  if (total <= done || done < densitysample) return 0;
  const auto seen = static_cast<double>(entered + pending.size() + fresh);
  return static_cast<std::size_t>(seen / static_cast<double>(done) *
                                  static_cast<double>(total - done));
}

// The same at the density of the block being read, once it has a sample of its own: blocks
// differ (filters' third relation has three cells a row where the first two have two, and its
// grid, sized by the text before it, was copied twice as it grew, 35 ms on one thread at 10^7
// rows). Before that, at the density of the whole text read so far.
std::size_t loader::roomahead(std::size_t fresh, std::size_t freshbytes) const {
  const std::int64_t done = read + static_cast<std::int64_t>(freshbytes);
  if (total <= done || done - blockread < densitysample) return tokensahead(fresh, freshbytes);
  // The block's grid holds its tokens so far, entered or pending.
  const auto seen = static_cast<double>(tokens.size() + fresh);
  return static_cast<std::size_t>(seen / static_cast<double>(done - blockread) *
                                  static_cast<double>(total - done));
}

void loader::flush() {
  if (pending.empty()) return;
  const textrun run{pending.data(), pendinghash.data(), pending.size(), tokens.data() + flushed,
                    evenwidth()};
  enter(std::span<const textrun>(&run, 1), pending.size(), tokensahead(0, 0));
}

// Looks up the handles of `runs`, `n` tokens at the end of `tokens` that include those pending,
// with `ahead` more tokens expected.
void loader::enter(std::span<const textrun> runs, std::size_t n, std::size_t ahead) {
  pool_expect(n + ahead);
  entered += n;
  intern(runs);
  pending.clear();
  pendinghash.clear();
  flushed = tokens.size();
}

// A copy of `from` in a grid of exactly its size. Copied a megabyte at a time, each megabyte of
// `from` going back to the system once copied: the two are never held whole at once, where
// shrink_to_fit would hold both, and the first large block of a file (the room taken for the
// rest of the text) would raise the load's peak by its size.
cellgrid exactcopy(cellgrid& from) {
  cellgrid to(from.size());  // uncleared: each cell is written below
  constexpr std::size_t step = (std::size_t{1} << 20) / sizeof(cellid);
  // On every thread, a megabyte at a time each: on one, the copy of a relation of tens of
  // megabytes into fresh pages held the other threads up for about 10 ms at its end (filters'
  // first two relations at ten million rows).
  const std::size_t chunks = (from.size() + step - 1) / step;
  const auto parts = static_cast<int>(
      std::min(chunks, static_cast<std::size_t>(std::max(parallel::threads(), 1))));
  parallel::run(parts, [&](int part) {
    const auto k = static_cast<std::size_t>(part), of = static_cast<std::size_t>(parts);
    for (std::size_t c = chunks * k / of; c < chunks * (k + 1) / of; ++c) {
      const std::size_t at = c * step, n = std::min(step, from.size() - at);
      std::copy_n(from.data() + at, n, to.data() + at);
      memory_discard(from.data() + at, n * sizeof(cellid));
    }
  });
  return to;
}

void loader::closeblock() {
  flush();
  if (plain != nullptr) {
    tablazat& t = ujtabla(name);
    t.rowcount = 1;
    t.colcount = static_cast<std::int64_t>(width);
    t.line = blockline;
    t.fewest = static_cast<std::int64_t>(fewest);
    t.most = static_cast<std::int64_t>(most);
    t.cell.assign(tokens.begin(), tokens.end());
    cellgrid().swap(tokens);
    flushed = 0;
    for (plainmemory& m : plainmemories)
      plain->memory.adopt(std::move(m));
    plain->memory.close();
    plainmemories.clear();
    order = std::vector<std::uint8_t>();
    if (plain->size() > 0) t.plain = std::move(plain);
    plain.reset();
    return;
  }
  const std::size_t cols = starts.empty() ? width : tokens.size() - starts.back();
  const std::int64_t cells =
      cellsfor(static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols));
  tablazat& t = ujtabla(name);
  t.rowcount = static_cast<std::int64_t>(rows);
  t.colcount = static_cast<std::int64_t>(cols);
  t.line = blockline;
  t.fewest = static_cast<std::int64_t>(fewest);
  t.most = static_cast<std::int64_t>(most);
  if (starts.empty()) {
    // Every row as wide as the last: the tokens are the grid. Their unused capacity was never
    // written, so it holds address space rather than memory; but room taken for the rest of
    // the text may be many times the block, and a system that counts address space against
    // memory would count it for as long as the relation lives. Room up to the block's own size
    // is kept, its pages given back (a large block's last huge page counts whole once
    // touched): a copy would take a fresh page for every page of the block, on one thread,
    // and at ten million rows that was a tenth of the load. More room than that goes with a
    // copy.
    const std::size_t room = tokens.capacity() - tokens.size();
    if (room > tokens.size() + 4096) {
      t.cell = exactcopy(tokens);
    } else {
      memory_discard(tokens.data() + tokens.size(), room * sizeof(cellid));
      t.cell = std::move(tokens);
    }
    cellgrid().swap(tokens);
    flushed = 0;  // a flush before the next block would count from a null start
    return;
  }
  // Short rows keep the empty text in their missing cells; tokens past the last line's count
  // lie outside every column in use and are not kept.
  cellgrid grid(cols == 0 ? 0 : static_cast<std::size_t>(cells), ures);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t start = starts[r];
    const std::size_t stop = r + 1 < rows ? starts[r + 1] : tokens.size();
    std::copy_n(tokens.data() + start, std::min(stop - start, cols), grid.data() + r * cols);
  }
  t.cell = std::move(grid);
}

}  // namespace

std::size_t loadbulkbytes = std::size_t{1} << 30;

// A part for every thread (partsof): pieces of a megabyte, cut into parts of 256 KiB, kept all
// but four threads idle, and on 15 threads identity at 10^7 rows loaded in 0.61-0.94 s with
// them against 0.31-0.33 s with 4 MiB. A megabyte at the least, as one or two threads always
// had; 16 MiB at the most, each more only holding more at once. A sixteenth of a smaller file:
// a piece's tokens are held at once, their places and hashes on every thread, and at a million
// rows (20 MB) on 15 threads pieces of 1.9 MiB made the load's end the run's peak, 42.6-43.2 MB
// against 39.2-39.4 in sixteenths, at the same speed.
std::size_t loadpiece(std::int64_t size) {
  const auto threads = static_cast<std::size_t>(std::max(parallel::threads(), 1));
  const auto part = static_cast<std::size_t>(std::max<std::int64_t>(2 * parallel::grain, 1));
  const std::size_t piece = std::clamp(threads * part, std::size_t{1} << 20, std::size_t{16} << 20);
  if (size < 0) return piece;
  return std::min(piece, std::max(static_cast<std::size_t>(size) / 16, std::size_t{1} << 20));
}

bool LOAD(std::string path, std::string& reason, void (*figyelo)(std::int64_t bytes), bool astext) {
  loader load(astext);
  std::int64_t total = 0;
  std::int64_t size = -1;
  const bool ok = readfile(
      path,
      [&](std::string_view piece) {
        load.sized(size);
        load.feed(piece);
        if (figyelo != nullptr) figyelo(total += static_cast<std::int64_t>(piece.size()));
      },
      reason, &size, loadpiece);
  // Also after a read error: what was read stays in the stores as whole relations.
  load.end();
  return ok;
}

void loadtext(std::string_view data, bool astext) {
  loader load(astext);
  load.feed(data);
  load.end();
}
