// Nearest-settlement search over the gazetteer with a k-d tree of points on the unit sphere.
#include "lumatrove/location/kd_tree.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace lumatrove::location {
namespace {

// The point on the unit sphere the tree places (lat, lon) at.
std::array<double, 3> unit_vector(double lat, double lon) {
  constexpr double rad = std::numbers::pi / 180.0;
  const double phi = lat * rad, lambda = lon * rad;
  return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

// The nodes of `count` settlements in list order, each at its point on the unit sphere and not yet
// split; `lat_lon(i)` gives the i-th one's latitude and longitude.
template <typename LatLon>
std::vector<SettlementTree::Node> unit_nodes(std::size_t count, const LatLon& lat_lon) {
  std::vector<SettlementTree::Node> nodes;
  nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto [lat, lon] = lat_lon(i);
    nodes.push_back({unit_vector(lat, lon), static_cast<std::uint32_t>(i), 0});
  }
  return nodes;
}

}  // namespace

struct SettlementTree::Search {
  std::array<double, 3> q;
  double best_d2 = std::numeric_limits<double>::infinity();
  std::uint32_t best = 0;
};

SettlementTree::SettlementTree(std::vector<GazetteerEntry> entries)
    : entries_(std::move(entries)),
      nodes_(unit_nodes(
          entries_.size(),
          [this](std::size_t i) { return std::pair(entries_[i].lat, entries_[i].lon); })),
      size_(nodes_.size()) {
  build(0, size_);
}

SettlementTree::SettlementTree(const GazetteerView& view) : size_(view.size()) {
  if (view.has_tree()) {
    stored_ = &view;
    return;
  }
  nodes_ = unit_nodes(view.size(),
                      [&view](std::size_t i) { return std::pair(view.lat(i), view.lon(i)); });
  build(0, size_);
}

SettlementTree::Node SettlementTree::node(std::size_t at) const {
  return stored_ ? stored_->tree_node(at) : nodes_[at];
}

std::optional<std::uint32_t> SettlementTree::nearest_index(double lat, double lon) const {
  if (size_ == 0) return std::nullopt;
  Search s{unit_vector(lat, lon)};
  search(0, size_, s);
  return s.best;
}

const GazetteerEntry* SettlementTree::nearest(double lat, double lon) const {
  const auto at = nearest_index(lat, lon);
  return at && *at < entries_.size() ? &entries_[*at] : nullptr;
}

void SettlementTree::build(std::size_t lo, std::size_t hi) {
  if (hi - lo <= 1) return;
  // Split on the axis of widest spread, which keeps cells compact on the sphere.
  std::array<double, 3> mn{1e9, 1e9, 1e9}, mx{-1e9, -1e9, -1e9};
  for (std::size_t i = lo; i < hi; ++i) {
    for (int a = 0; a < 3; ++a) {
      mn[a] = std::min(mn[a], nodes_[i].p[a]);
      mx[a] = std::max(mx[a], nodes_[i].p[a]);
    }
  }
  std::uint8_t axis = 0;
  for (std::uint8_t a = 1; a < 3; ++a) {
    if (mx[a] - mn[a] > mx[axis] - mn[axis]) axis = a;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  std::nth_element(nodes_.begin() + lo, nodes_.begin() + mid, nodes_.begin() + hi,
                   [axis](const Node& a, const Node& b) {
                     return a.p[axis] < b.p[axis] || (a.p[axis] == b.p[axis] && a.entry < b.entry);
                   });
  nodes_[mid].axis = axis;
  build(lo, mid);
  build(mid + 1, hi);
}

void SettlementTree::search(std::size_t lo, std::size_t hi, Search& s) const {
  if (lo >= hi) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  const Node n = node(mid);
  double d2 = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double d = s.q[a] - n.p[a];
    d2 += d * d;
  }
  if (d2 < s.best_d2 || (d2 == s.best_d2 && n.entry < s.best)) {
    s.best_d2 = d2;
    s.best = n.entry;
  }
  if (hi - lo == 1) return;
  const double diff = s.q[n.axis] - n.p[n.axis];
  // The nearer side first; the other only when the splitting plane is closer than the best so far.
  if (diff < 0) {
    search(lo, mid, s);
    if (diff * diff <= s.best_d2) search(mid + 1, hi, s);
  } else {
    search(mid + 1, hi, s);
    if (diff * diff <= s.best_d2) search(lo, mid, s);
  }
}

}  // namespace lumatrove::location
