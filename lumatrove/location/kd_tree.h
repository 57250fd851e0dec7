// The nearest-settlement index: gazetteer entries in a k-d tree over points on the unit sphere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lumatrove/location/gazetteer_file.h"

namespace lumatrove::location {

// Settlements as points on the unit sphere in an implicit k-d tree: the node of a range [lo, hi)
// is its middle element, its left range holds no larger coordinate on the node's axis and its
// right range no smaller one. Straight-line distance between unit vectors grows with the
// great-circle distance, so the nearest point is the nearest settlement everywhere, across the
// 180th meridian and near the poles included, which a tree over raw latitude and longitude misses.
// Immutable once built, so safe to query from any thread.
class SettlementTree {
 public:
  // One node: a settlement's point on the unit sphere, its position in the entries, and the axis
  // its range is split on.
  using Node = GazetteerView::TreeNode;

  explicit SettlementTree(std::vector<GazetteerEntry> entries);
  // Over the settlements of a gazetteer read in place, which it does not copy: nearest_index
  // answers with their positions in the view. The tree the file holds is searched where it is;
  // a file without one has its tree built here.
  explicit SettlementTree(const GazetteerView& view);

  // Number of settlements.
  std::size_t size() const { return size_; }

  // The position of the settlement nearest (lat, lon) by great-circle distance; ties go to the one
  // listed first. Nothing for an empty index.
  std::optional<std::uint32_t> nearest_index(double lat, double lon) const;
  // The entry at nearest_index, for a tree made from entries; nothing otherwise.
  const GazetteerEntry* nearest(double lat, double lon) const;

  // The nodes in tree order, as a gazetteer file stores them; empty for a tree searched in a file.
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  struct Search;

  Node node(std::size_t at) const;
  void build(std::size_t lo, std::size_t hi);
  void search(std::size_t lo, std::size_t hi, Search& s) const;

  std::vector<GazetteerEntry> entries_;
  std::vector<Node> nodes_;
  const GazetteerView* stored_ = nullptr;  // the file whose tree is searched in place
  std::size_t size_ = 0;
};

}  // namespace lumatrove::location
