#include "platform/keeper.h"

#include <algorithm>
#include <iterator>

namespace memory {

namespace {

// A kept block serves a request that leaves at most this share of it unused.
constexpr std::size_t slackshare = 8;

bool fits(std::size_t have, std::size_t want) {
  return have >= want && have - want <= have / slackshare;
}

}  // namespace

// Requires: `guard` held.
bool keeper::recurs(std::size_t length) const {
  int times = 0;
  for (const std::size_t want : asked)
    times += fits(length, want) ? 1 : 0;
  return times >= 3;
}

// Requires: `guard` held.
bool keeper::keeps(std::size_t length) const { return length >= anysize || recurs(length); }

// Takes kept block i out of the kept ones. Requires: `guard` held.
keeper::block keeper::takeout(int i) {
  const block b = blocks[i];
  std::copy(blocks + i + 1, blocks + count, blocks + i);
  --count;
  held -= b.length;
  return b;
}

// Hands back kept block i. Requires: `guard` held.
void keeper::drop(int i) {
  const block b = takeout(i);
  unmap(b.base, b.length);
}

// Hands back kept blocks, the longest kept first, while they push the blocks in use and the
// kept ones together over `line` with `room` more bytes. Requires: `guard` held.
void keeper::makeroom(std::size_t room, std::size_t line) {
  while (count > 0 && used + held + room > line)
    drop(0);
}

void* keeper::take(std::size_t length, std::size_t& got) {
  const std::lock_guard<std::mutex> hold(guard);
  asked[next] = length;
  next = (next + 1) % keepmost;
  int best = -1;
  for (int i = 0; i < count; ++i) {
    if (fits(blocks[i].length, length) && (best < 0 || blocks[i].length < blocks[best].length)) {
      best = i;
    }
  }
  if (best >= 0) {
    const block found = takeout(best);
    used += found.length;
    most = std::max(most, used);
    got = found.length;
    return found.base;
  }
  int larger = -1;  // the smallest block kept whatever its size that holds the request
  for (int i = 0; i < count; ++i) {
    if (blocks[i].cut && blocks[i].length > length &&
        (larger < 0 || blocks[i].length < blocks[larger].length)) {
      larger = i;
    }
  }
  if (larger >= 0) {
    // The front goes; the rest stays kept in the block's place, and goes back to the system on
    // its own when its turn comes.
    block& b = blocks[larger];
    void* base = b.base;
    b.base = static_cast<char*>(b.base) + length;
    b.length -= length;
    held -= length;
    used += length;
    most = std::max(most, used);
    got = length;
    return base;
  }
  makeroom(length, most + most / slackshare);
  void* base = map(length);
  if (base == nullptr && count > 0) {
    // Under a limit on address space the kept blocks may be what leaves no room: a block kept
    // for reuse must never make a request fail.
    makeroom(0, 0);
    base = map(length);
  }
  if (base == nullptr) return nullptr;
  used += length;
  most = std::max(most, used);
  got = length;
  return base;
}

void keeper::give(void* base, std::size_t length) {
  const std::lock_guard<std::mutex> hold(guard);
  used -= length;
  if (!keeps(length)) {
    unmap(base, length);
    return;
  }
  if (count == keepmost) drop(0);
  blocks[count++] = {base, length, length >= anysize};
  held += length;
}

void keeper::forget() {
  const std::lock_guard<std::mutex> hold(guard);
  while (count > 0)
    drop(0);
  std::fill(std::begin(asked), std::end(asked), 0);
}

}  // namespace memory
