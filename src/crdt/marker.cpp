// Search markers: up to 80 remembered positions per array or text, found by index distance,
// moved along with edits and dropped on remote changes, as yjs keeps them.
#include <algorithm>
#include <cstdlib>

#include "crdt/store.hpp"

namespace crdt::detail {
namespace {

// Limit per type; at the limit mark_position reuses the least recently used marker instead of
// adding one.
constexpr std::size_t kMaxMarkers = 80;

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

// Clears kMarker on the old item but leaves its kMarkTarget, and bumps the timestamp so the moved
// marker counts as recently used.
void Store::overwrite_marker(Marker& m, std::uint32_t p, std::uint64_t index) {
  items_[m.p].flags &= static_cast<std::uint8_t>(~kMarker);
  m.p = p;
  items_[p].flags |= kMarker | kMarkTarget;
  m.index = index;
  m.timestamp = marker_clock_++;
}

Marker* Store::mark_position(std::uint32_t type, std::uint32_t p, std::uint64_t index) {
  auto& ms = types_[type].markers;
  if (ms.size() >= kMaxMarkers) {
    // Finds the smallest timestamp; among equal ones the later marker is taken.
    Marker* oldest = &ms[0];
    for (auto& m : ms)
      if (!(oldest->timestamp < m.timestamp)) oldest = &m;
    overwrite_marker(*oldest, p, index);
    return oldest;
  }
  items_[p].flags |= kMarker | kMarkTarget;
  ms.push_back(Marker{p, index, marker_clock_++});
  return &ms.back();
}

Marker* Store::find_marker(std::uint32_t type, std::uint64_t index) {
  TypeRec& t = types_[type];
  if (t.start == kNone || index == 0 || !has_markers(type)) return nullptr;
  Marker* marker = nullptr;
  // Takes the marker closest to index; on equal distance the later one wins.
  for (auto& m : t.markers)
    if (!marker || !(distance(index, marker->index) < distance(index, m.index))) marker = &m;
  std::uint32_t p = t.start;
  std::uint64_t pindex = 0;
  if (marker) {
    p = marker->p;
    pindex = marker->index;
    marker->timestamp = marker_clock_++;
  }
  // Walks right until pindex is the start of the item holding index, counting only visible
  // countable items.
  while (items_[p].right != kNone && pindex < index) {
    const Item& it = items_[p];
    if (!it.deleted() && it.countable()) {
      if (index < pindex + it.len) break;
      pindex += it.len;
    }
    p = it.right;
  }
  // Walks back left when the marker started past the target.
  while (items_[p].left != kNone && pindex > index) {
    p = items_[p].left;
    const Item& it = items_[p];
    if (!it.deleted() && it.countable()) pindex -= it.len;
  }
  // Never a marker on an item that could merge with its left neighbour.
  while (items_[p].left != kNone) {
    const Item& it = items_[p];
    const Item& l = items_[it.left];
    if (l.client != it.client || l.clock + l.len != it.clock) break;
    p = it.left;
    if (!l.deleted() && l.countable()) pindex -= l.len;
  }
  // Reuses the marker when it moved less than length/80, e.g. fewer than 100 positions in an
  // 8000-unit text; otherwise a new marker is added so markers spread across the type.
  if (marker && static_cast<double>(distance(marker->index, pindex)) < static_cast<double>(t.length) / kMaxMarkers) {
    overwrite_marker(*marker, p, pindex);
    return marker;
  }
  return mark_position(type, p, pindex);
}

void Store::update_markers(std::uint32_t type, std::uint64_t index, std::int64_t len) {
  auto& ms = types_[type].markers;
  // Iterates backwards so erasing the current marker keeps the indices still to be visited valid.
  for (std::size_t i = ms.size(); i-- > 0;) {
    Marker& m = ms[i];
    // On insertion each marker first moves off deleted or uncountable items to the nearest visible
    // countable item on its left, lowering its index by that item's length since it now points at
    // its start.
    if (len > 0) {
      std::uint32_t p = m.p;
      items_[p].flags &= static_cast<std::uint8_t>(~kMarker);
      while (p != kNone && (items_[p].deleted() || !items_[p].countable())) {
        p = items_[p].left;
        if (p != kNone && !items_[p].deleted() && items_[p].countable()) m.index -= items_[p].len;
      }
      // A marker that runs past the first item or lands on an item already holding a marker is
      // dropped, keeping at most one marker per item.
      if (p == kNone || (items_[p].flags & kMarker)) {
        ms.erase(ms.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      m.p = p;
      items_[p].flags |= kMarker | kMarkTarget;
    }
    // Markers after the change point shift by len, an insertion at a marker's own index shifts it
    // too, and deletions clamp so no marker falls before index; e.g. a marker at 10 and a delete
    // of 5 at 8 gives max(8, 5) = 8.
    if (index < m.index || (len > 0 && index == m.index)) {
      const auto moved = static_cast<std::int64_t>(m.index) + len;
      m.index = std::max<std::int64_t>(static_cast<std::int64_t>(index), moved);
    }
  }
}

void Store::forget_markers(std::uint32_t type) {
  TypeRec& t = types_[type];
  if (t.markers.empty()) return;
  if (t.item != kNone && items_[t.item].deleted()) return;  // yjs reports no change on a deleted type
  t.markers.clear();  // the items keep their marker bit, as in yjs
}

}  // namespace crdt::detail
