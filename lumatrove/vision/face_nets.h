// The face networks as this program knows them, torch-free: the parameters every weight file
// must hold (names and shapes of the MTCNN cascade's three stages and of Inception-ResNet-v1),
// the check of a state dict against them, and the box arithmetic of the cascade (scale pyramid,
// candidate boxes from the first stage's maps, non-maximum suppression, box regression, squaring),
// which the tensor-runtime module runs between the networks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lumatrove/vision/state_dict.h"

namespace lumatrove::vision {

enum class FaceNet { pnet, rnet, onet, embedder };

// "pnet", "rnet", "onet", "embedder".
const char* face_net_label(FaceNet net);

// How many residual blocks of each kind the embedder stacks: 5, 10 and 5 in the published
// network (plus the final block without activation). Tests build smaller stacks of the same
// layers.
struct EmbedderShape {
  int block35 = 5;
  int block17 = 10;
  int block8 = 5;
};

inline constexpr int kFaceCropSize = 160;
inline constexpr int kFaceDescriptorSize = 512;
// The embedder's classifier head, which its weight file may carry and which is never used.
inline constexpr const char* kEmbedderHeadPrefix = "logits.";

struct FaceParameter {
  std::string name;
  std::vector<std::int64_t> shape;
  // A batch-norm's update counter: an integer that older files lack; never read.
  bool counter = false;
};

// Every entry of the network's state dict, in the network's order.
std::vector<FaceParameter> face_net_parameters(FaceNet net, const EmbedderShape& shape = {});

// The problems of `weights` as the weights of `net`: a missing entry, one of another shape, one
// that is not of a float type (a counter: not an integer scalar), and any entry the network does
// not have (the embedder's classifier head aside). Empty when it matches.
std::vector<std::string> face_weight_problems(FaceNet net, const StateDict& weights,
                                              const EmbedderShape& shape = {});

// The weights of `net` read from `weights`, checked; the classifier head and the counters are
// left out. Throws ValueError "<label> does not match the <net> network: " and the first five
// problems.
StateDict checked_face_weights(FaceNet net, StateDict weights, const std::string& label,
                               const EmbedderShape& shape = {});

// The four networks' weights, checked, as the module takes them.
struct FaceWeights {
  StateDict pnet, rnet, onet, embedder;
  EmbedderShape shape;
};

// What the detector is run with.
struct DetectorSettings {
  int min_face_size = 48;
  std::array<double, 3> thresholds = {0.6, 0.7, 0.7};
  double factor = 0.709;
};

// An 8-bit RGB image, rows of width x 3 bytes.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// A detected face: corners in the image's pixels and the last stage's face probability.
struct DetectedBox {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double probability = 0;
};

// --- The cascade's box arithmetic ---

// A candidate with its regression offsets (fractions of its width and height for the corners).
struct CandidateBox {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double score = 0;
  std::array<double, 4> offsets = {0, 0, 0, 0};
};

// The first stage's 12-pixel window, and the stride its maps step by in the scaled image.
inline constexpr int kPnetCell = 12;
inline constexpr int kPnetStride = 2;

// The scales of the pyramid: the first maps the smallest face to the first stage's window
// (12 / min_face_size), each next one `factor` times the last, while the image's shorter side
// at that scale is still at least 12 pixels.
std::vector<double> pyramid_scales(int width, int height, int min_face_size, double factor);

// The candidates of one pyramid level: every map cell whose face probability is at least
// `threshold`, its window mapped back to the image (position × stride ÷ scale, and the window's
// far corner cell − 1 further), with the cell's four offsets. `probability` holds rows × cols
// values, `offsets` four planes of them.
std::vector<CandidateBox> boxes_from_maps(const float* probability, const float* offsets,
                                          int rows, int cols, double scale, double threshold);

enum class Overlap { union_, minimum };

// Greedy non-maximum suppression: the indices of the kept boxes, highest score first (earlier
// index first among equal scores); a box is dropped when its overlap with a kept one (over
// their union, or over the smaller box) exceeds `threshold`.
std::vector<std::size_t> non_maximum_suppression(const std::vector<CandidateBox>& boxes,
                                                 double threshold, Overlap overlap);

// Moves each corner by its offset times the box's width or height (the first stage's
// calibration, with width x2 − x1).
CandidateBox calibrate(const CandidateBox& box);
// The later stages' regression, with the width of the pixel span (x2 − x1 + 1).
CandidateBox regress(const CandidateBox& box);
// The square of the longer side around the box's centre.
CandidateBox squared(const CandidateBox& box);

// The whole-pixel region a later stage crops for a box: corners truncated toward zero, both
// inclusive. Empty (width or height below 1) regions are skipped by the caller.
struct CropRegion {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int width() const { return x2 - x1 + 1; }
  int height() const { return y2 - y1 + 1; }
};
CropRegion crop_region(const CandidateBox& box);

// Largest area first; among equal areas the earlier first.
void order_largest_first(std::vector<DetectedBox>& boxes);

}  // namespace lumatrove::vision
