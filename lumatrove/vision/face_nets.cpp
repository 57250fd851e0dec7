// The face networks' parameter tables, the weight check and the cascade's box arithmetic.
#include "lumatrove/vision/face_nets.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "lumatrove/util/errors.h"

namespace lumatrove::vision {

namespace {

using Shape = std::vector<std::int64_t>;

// Describes what each face network's weight file must contain and does the box arithmetic between
// the cascade's stages. A Table collects names and shapes layer by layer; face_net_parameters
// fills one per network, and the weight check compares a state dict with that list in both
// directions. The box functions are independent of the tables and keep no state: pyramid scales
// lead to candidate boxes, which are suppressed, moved by their offsets, squared and cut to
// whole-pixel regions.
class Table {
 public:
  void add(const std::string& name, Shape shape, bool counter = false) {
    out_.push_back({name, std::move(shape), counter});
  }
  // A convolution with bias and its per-channel PReLU slope.
  void conv_prelu(const std::string& conv, const std::string& prelu, std::int64_t in,
                  std::int64_t out, std::int64_t k) {
    conv_bias(conv, in, out, k, k);
    add(prelu + ".weight", {out});
  }
  // Weights are listed as output channels, input channels, height, width, the order torch stores
  // them in.
  void conv_bias(const std::string& conv, std::int64_t in, std::int64_t out, std::int64_t kh,
                 std::int64_t kw) {
    add(conv + ".weight", {out, in, kh, kw});
    add(conv + ".bias", {out});
  }
  void dense(const std::string& name, std::int64_t in, std::int64_t out) {
    add(name + ".weight", {out, in});
    add(name + ".bias", {out});
  }
  void batch_norm(const std::string& name, std::int64_t channels) {
    add(name + ".weight", {channels});
    add(name + ".bias", {channels});
    add(name + ".running_mean", {channels});
    add(name + ".running_var", {channels});
    // The empty shape stands for a scalar; the flag lets the check accept a file without this
    // entry.
    add(name + ".num_batches_tracked", {}, true);
  }
  // A convolution without bias, its batch norm and (at run time) a ReLU.
  void basic(const std::string& name, std::int64_t in, std::int64_t out, std::int64_t kh,
             std::int64_t kw) {
    add(name + ".conv.weight", {out, in, kh, kw});
    batch_norm(name + ".bn", out);
  }
  void basic(const std::string& name, std::int64_t in, std::int64_t out, std::int64_t k) {
    basic(name, in, out, k, k);
  }
  // Moves the list out, so it must be the last call on a table.
  std::vector<FaceParameter> take() { return std::move(out_); }

 private:
  std::vector<FaceParameter> out_;
};

// The three branches end in 32 channels each, so conv2d reads 3 x 32 = 96 and returns to 256, the
// width of the input it is added to.
void block35(Table& t, const std::string& p) {
  t.basic(p + "branch0", 256, 32, 1);
  t.basic(p + "branch1.0", 256, 32, 1);
  t.basic(p + "branch1.1", 32, 32, 3);
  t.basic(p + "branch2.0", 256, 32, 1);
  t.basic(p + "branch2.1", 32, 32, 3);
  t.basic(p + "branch2.2", 32, 32, 3);
  t.conv_bias(p + "conv2d", 96, 256, 1, 1);
}

// Two branches of 128 channels give the 256 that conv2d reads. The 1 x 7 and 7 x 1 pair covers a 7
// x 7 area.
void block17(Table& t, const std::string& p) {
  t.basic(p + "branch0", 896, 128, 1);
  t.basic(p + "branch1.0", 896, 128, 1);
  t.basic(p + "branch1.1", 128, 128, 1, 7);
  t.basic(p + "branch1.2", 128, 128, 7, 1);
  t.conv_bias(p + "conv2d", 256, 896, 1, 1);
}

// Joins 192 + 192 = 384 channels and returns to 1792. The same layout serves the repeated blocks
// and the final one.
void block8(Table& t, const std::string& p) {
  t.basic(p + "branch0", 1792, 192, 1);
  t.basic(p + "branch1.0", 1792, 192, 1);
  t.basic(p + "branch1.1", 192, 192, 1, 3);
  t.basic(p + "branch1.2", 192, 192, 3, 1);
  t.conv_bias(p + "conv2d", 384, 1792, 1, 1);
}

// Keeps an error readable for a wholly wrong file: seven problems give the first five and "; and 2
// more".
std::string problems_text(const std::vector<std::string>& problems) {
  std::string text;
  for (std::size_t i = 0; i < problems.size() && i < 5; ++i) text += (i ? "; " : "") + problems[i];
  if (problems.size() > 5) text += "; and " + std::to_string(problems.size() - 5) + " more";
  return text;
}

std::string shape_string(const Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// Corners are inclusive pixels, hence the + 1: a box from 0 to 11 on both axes covers 12 x 12 =
// 144.
double area(const CandidateBox& b) { return (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1); }

}  // namespace

const char* face_net_label(FaceNet net) {
  switch (net) {
    case FaceNet::pnet: return "pnet";
    case FaceNet::rnet: return "rnet";
    case FaceNet::onet: return "onet";
    case FaceNet::embedder: return "embedder";
  }
  return "";
}

std::vector<FaceParameter> face_net_parameters(FaceNet net, const EmbedderShape& shape) {
  Table t;
  switch (net) {
    case FaceNet::pnet:
      t.conv_prelu("conv1", "prelu1", 3, 10, 3);
      t.conv_prelu("conv2", "prelu2", 10, 16, 3);
      t.conv_prelu("conv3", "prelu3", 16, 32, 3);
      t.conv_bias("conv4_1", 32, 2, 1, 1);
      t.conv_bias("conv4_2", 32, 4, 1, 1);
      break;
    case FaceNet::rnet:
      t.conv_prelu("conv1", "prelu1", 3, 28, 3);
      t.conv_prelu("conv2", "prelu2", 28, 48, 3);
      t.conv_prelu("conv3", "prelu3", 48, 64, 2);
      // A 24-pixel crop shrinks to 3 x 3 cells of 64 channels by this point, so the layer reads
      // 576 values.
      t.dense("dense4", 64 * 3 * 3, 128);
      t.add("prelu4.weight", {128});
      t.dense("dense5_1", 128, 2);
      t.dense("dense5_2", 128, 4);
      break;
    case FaceNet::onet:
      t.conv_prelu("conv1", "prelu1", 3, 32, 3);
      t.conv_prelu("conv2", "prelu2", 32, 64, 3);
      t.conv_prelu("conv3", "prelu3", 64, 64, 3);
      t.conv_prelu("conv4", "prelu4", 64, 128, 2);
      // The same count for a 48-pixel crop: 3 x 3 cells of 128 channels, 1152 values.
      t.dense("dense5", 128 * 3 * 3, 256);
      t.add("prelu5.weight", {256});
      t.dense("dense6_1", 256, 2);
      t.dense("dense6_2", 256, 4);
      t.dense("dense6_3", 256, 10);
      break;
    case FaceNet::embedder:
      t.basic("conv2d_1a", 3, 32, 3);
      t.basic("conv2d_2a", 32, 32, 3);
      t.basic("conv2d_2b", 32, 64, 3);
      t.basic("conv2d_3b", 64, 80, 1);
      t.basic("conv2d_4a", 80, 192, 3);
      t.basic("conv2d_4b", 192, 256, 3);
      for (int i = 0; i < shape.block35; ++i) block35(t, "repeat_1." + std::to_string(i) + ".");
      // The two branches give 384 and 256 channels and the pooled input keeps its 256, together
      // the 896 that the block17 stack reads.
      t.basic("mixed_6a.branch0", 256, 384, 3);
      t.basic("mixed_6a.branch1.0", 256, 192, 1);
      t.basic("mixed_6a.branch1.1", 192, 192, 3);
      t.basic("mixed_6a.branch1.2", 192, 256, 3);
      for (int i = 0; i < shape.block17; ++i) block17(t, "repeat_2." + std::to_string(i) + ".");
      // The branches end in 384, 256 and 256 channels; with the pooled 896 that makes 1792 for the
      // block8 stack.
      t.basic("mixed_7a.branch0.0", 896, 256, 1);
      t.basic("mixed_7a.branch0.1", 256, 384, 3);
      t.basic("mixed_7a.branch1.0", 896, 256, 1);
      t.basic("mixed_7a.branch1.1", 256, 256, 3);
      t.basic("mixed_7a.branch2.0", 896, 256, 1);
      t.basic("mixed_7a.branch2.1", 256, 256, 3);
      t.basic("mixed_7a.branch2.2", 256, 256, 3);
      for (int i = 0; i < shape.block8; ++i) block8(t, "repeat_3." + std::to_string(i) + ".");
      // The final block comes on top of shape.block8, so even a shape of zero blocks has it.
      block8(t, "block8.");
      t.add("last_linear.weight", {kFaceDescriptorSize, 1792});
      t.batch_norm("last_bn", kFaceDescriptorSize);
      break;
  }
  return t.take();
}

std::vector<std::string> face_weight_problems(FaceNet net, const StateDict& weights,
                                              const EmbedderShape& shape) {
  std::vector<std::string> problems;
  std::set<std::string> known;
  for (const FaceParameter& p : face_net_parameters(net, shape)) {
    known.insert(p.name);
    const auto it = weights.find(p.name);
    if (it == weights.end()) {
      if (!p.counter) problems.push_back("missing " + p.name);
      continue;
    }
    const StoredTensor& t = it->second;
    // The type is looked at only when the shape fits, so an entry adds at most one problem.
    if (t.shape != p.shape) {
      problems.push_back(p.name + " has shape " + shape_string(t.shape) + ", expected " +
                         shape_string(p.shape));
    } else if (p.counter ? t.is_floating() : !t.is_floating()) {
      problems.push_back(p.name + " has dtype " + t.dtype + ", expected " +
                         (p.counter ? "an integer" : "a float type"));
    }
  }
  // The second pass finds names the network does not have; the first can only see entries it
  // expects.
  for (const auto& [name, tensor] : weights) {
    if (known.count(name)) continue;
    if (net == FaceNet::embedder && name.starts_with(kEmbedderHeadPrefix)) continue;
    problems.push_back("unexpected " + name);
  }
  return problems;
}

StateDict checked_face_weights(FaceNet net, StateDict weights, const std::string& label,
                               const EmbedderShape& shape) {
  const std::vector<std::string> problems = face_weight_problems(net, weights, shape);
  if (!problems.empty()) {
    throw ValueError(label + " does not match the " + face_net_label(net) +
                     " network: " + problems_text(problems));
  }
  StateDict out;
  for (const FaceParameter& p : face_net_parameters(net, shape)) {
    if (p.counter) continue;
    // The check above has proved that each of these names exists, so at() cannot throw, and moving
    // avoids copying the tensors' values.
    out.emplace(p.name, std::move(weights.at(p.name)));
  }
  return out;
}

std::vector<double> pyramid_scales(int width, int height, int min_face_size, double factor) {
  std::vector<double> scales;
  // A factor of 1 or more would keep the side from shrinking and the loop below from ending.
  if (width <= 0 || height <= 0 || min_face_size <= 0 || factor <= 0 || factor >= 1) return scales;
  // For 640 x 480 and a smallest face of 48 the first scale is 0.25 and the side 120. With factor
  // 0.709 the side runs 120, 85.1, 60.3, 42.8, 30.3, 21.5, 15.2 and stops at 10.8, giving seven
  // scales.
  const double first = static_cast<double>(kPnetCell) / min_face_size;
  double side = std::min(width, height) * first;
  double scale = first;
  while (side >= kPnetCell) {
    scales.push_back(scale);
    scale *= factor;
    side *= factor;
  }
  return scales;
}

std::vector<CandidateBox> boxes_from_maps(const float* probability, const float* offsets, int rows,
                                          int cols, double scale, double threshold) {
  std::vector<CandidateBox> out;
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const std::size_t at = static_cast<std::size_t>(r) * cols + c;
      const double p = probability[at];
      // Written as a negation so that a NaN probability is dropped too.
      if (!(p >= threshold)) continue;
      CandidateBox b;
      // At scale 0.25, column 10 starts at (2 x 10 + 1) / 0.25 = 84 and ends at (20 + 12) / 0.25 =
      // 128.
      b.x1 = std::floor((kPnetStride * c + 1) / scale);
      b.y1 = std::floor((kPnetStride * r + 1) / scale);
      b.x2 = std::floor((kPnetStride * c + kPnetCell) / scale);
      b.y2 = std::floor((kPnetStride * r + kPnetCell) / scale);
      b.score = p;
      // The offsets lie plane after plane, so the four values of one cell are rows x cols apart.
      for (std::size_t k = 0; k < 4; ++k) b.offsets[k] = offsets[k * plane + at];
      out.push_back(b);
    }
  }
  return out;
}

std::vector<std::size_t> non_maximum_suppression(const std::vector<CandidateBox>& boxes,
                                                 double threshold, Overlap overlap) {
  std::vector<std::size_t> order(boxes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting indices leaves the boxes in place, and the stable sort keeps the result the same from
  // run to run when scores tie.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return boxes[a].score > boxes[b].score;
  });
  std::vector<std::size_t> kept;
  std::vector<char> dropped(boxes.size(), 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t a = order[i];
    if (dropped[a]) continue;
    kept.push_back(a);
    const CandidateBox& ka = boxes[a];
    const double area_a = area(ka);
    // Only lower-ranked boxes are compared, since a higher-ranked one was either kept or already
    // dropped.
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      const std::size_t b = order[j];
      if (dropped[b]) continue;
      const CandidateBox& kb = boxes[b];
      const double w = std::min(ka.x2, kb.x2) - std::max(ka.x1, kb.x1) + 1;
      const double h = std::min(ka.y2, kb.y2) - std::max(ka.y1, kb.y1) + 1;
      // Two negative sides would multiply to a positive area, so boxes that do not meet must be
      // skipped before the product.
      if (w <= 0 || h <= 0) continue;
      const double inter = w * h;
      const double area_b = area(kb);
      // Two 10 x 10 boxes shifted by 5 share 50 pixels: over the union that is 50 / 150 = 0.33,
      // over the smaller box 50 / 100 = 0.5.
      const double denominator =
          overlap == Overlap::minimum ? std::min(area_a, area_b) : area_a + area_b - inter;
      if (denominator > 0 && inter / denominator > threshold) dropped[b] = 1;
    }
  }
  return kept;
}

CandidateBox calibrate(const CandidateBox& box) {
  CandidateBox out = box;
  // Sizes come from the unmoved box, so the corners do not affect one another. With x1 = 100, x2 =
  // 200 and offset 0.1, x1 becomes 110.
  const double w = box.x2 - box.x1, h = box.y2 - box.y1;
  out.x1 = box.x1 + box.offsets[0] * w;
  out.y1 = box.y1 + box.offsets[1] * h;
  out.x2 = box.x2 + box.offsets[2] * w;
  out.y2 = box.y2 + box.offsets[3] * h;
  return out;
}

CandidateBox regress(const CandidateBox& box) {
  CandidateBox out = box;
  // The inclusive span makes the same box 101 wide, so an offset of 0.1 moves x1 to 110.1.
  const double w = box.x2 - box.x1 + 1, h = box.y2 - box.y1 + 1;
  out.x1 = box.x1 + box.offsets[0] * w;
  out.y1 = box.y1 + box.offsets[1] * h;
  out.x2 = box.x2 + box.offsets[2] * w;
  out.y2 = box.y2 + box.offsets[3] * h;
  return out;
}

CandidateBox squared(const CandidateBox& box) {
  CandidateBox out = box;
  const double w = box.x2 - box.x1, h = box.y2 - box.y1;
  const double side = std::max(w, h);
  // A box 100 wide and 60 high at the origin keeps x from 0 to 100 and gets y from -20 to 80. The
  // square may leave the image; cropping fills that part with zeros.
  out.x1 = box.x1 + w * 0.5 - side * 0.5;
  out.y1 = box.y1 + h * 0.5 - side * 0.5;
  out.x2 = out.x1 + side;
  out.y2 = out.y1 + side;
  return out;
}

CropRegion crop_region(const CandidateBox& box) {
  const auto whole = [](double v) {
    const double t = std::trunc(v);
    // Converting a double beyond int's range is undefined, so it is limited first. The bound of
    // 1e9 also keeps x2 - x1 + 1 within int, at most 2,000,000,001.
    return t < -1e9 ? -1000000000 : t > 1e9 ? 1000000000 : static_cast<int>(t);
  };
  return {whole(box.x1), whole(box.y1), whole(box.x2), whole(box.y2)};
}

void order_largest_first(std::vector<DetectedBox>& boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const DetectedBox& a, const DetectedBox& b) {
    return (a.x2 - a.x1) * (a.y2 - a.y1) > (b.x2 - b.x1) * (b.y2 - b.y1);
  });
}

}  // namespace lumatrove::vision
