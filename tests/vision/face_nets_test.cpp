// The face networks' weight check and the cascade's box arithmetic, torch-free.
#include "lumatrove/vision/face_nets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace lumatrove::vision {
namespace {

// The network's entries with their shapes and types alone: all the check reads.
StateDict entries_of(FaceNet net) {
  // Values stay empty, so a test built on this cannot notice a check that reads the numbers
  // themselves.
  StateDict out;
  for (const FaceParameter& p : face_net_parameters(net)) {
    out[p.name] = {p.counter ? "int64" : "float32", p.shape, {}};
  }
  return out;
}

TEST(FaceWeights, EveryPublishedNetworkChecksAgainstItsTable) {
  for (const FaceNet net : {FaceNet::pnet, FaceNet::rnet, FaceNet::onet, FaceNet::embedder}) {
    SCOPED_TRACE(face_net_label(net));
    const StateDict dict = entries_of(net);
    EXPECT_TRUE(face_weight_problems(net, dict).empty());
  }
  // The published embedder: 23.5 million parameters and a 512-value descriptor.
  std::int64_t count = 0;
  for (const FaceParameter& p : face_net_parameters(FaceNet::embedder)) {
    std::int64_t n = 1;
    for (std::int64_t d : p.shape) n *= d;
    // Batch counters are left out of the total, as they are bookkeeping and not learned
    // parameters. The tolerance accepts 23.3 to 23.7 million.
    if (!p.counter) count += n;
  }
  EXPECT_NEAR(static_cast<double>(count), 23.5e6, 0.2e6);
}

TEST(FaceWeights, NamesEachMismatchAndIgnoresOnlyTheClassifierHead) {
  StateDict dict = entries_of(FaceNet::embedder);
  dict["logits.weight"] = {"float32", {8631, 512}, {}};  // the head: ignored
  dict["logits.bias"] = {"float32", {8631}, {}};
  dict.erase("last_bn.num_batches_tracked");              // older files lack counters
  EXPECT_TRUE(face_weight_problems(FaceNet::embedder, dict).empty());

  // Five independent faults, one for each kind of message: a missing entry, a wrong shape, a
  // non-float weight, a non-integer counter and an unknown name. They touch different entries, so
  // no fault hides another.
  dict.erase("repeat_2.3.conv2d.bias");
  dict["block8.conv2d.weight"].shape = {1792, 384, 3, 3};
  dict["last_linear.weight"].dtype = "int64";
  dict["conv2d_1a.bn.num_batches_tracked"].dtype = "float32";
  dict["classifier.weight"] = {"float32", {2}, {0, 0}};
  const std::vector<std::string> problems = face_weight_problems(FaceNet::embedder, dict);
  const std::vector<std::string> expected = {
      "missing repeat_2.3.conv2d.bias",
      "block8.conv2d.weight has shape [1792, 384, 3, 3], expected [1792, 384, 1, 1]",
      "last_linear.weight has dtype int64, expected a float type",
      "conv2d_1a.bn.num_batches_tracked has dtype float32, expected an integer",
      "unexpected classifier.weight"};
  for (const std::string& p : expected) {
    // Looked up by content, so the order of the report is free; the size check after the loop
    // rules out extra messages.
    EXPECT_NE(std::find(problems.begin(), problems.end(), p), problems.end()) << p;
  }
  EXPECT_EQ(problems.size(), expected.size());
  // A detector stage has no head to ignore.
  StateDict pnet = entries_of(FaceNet::pnet);
  // The same name that the embedder's check ignores must be refused here, and the exception must
  // carry both the file label and the network's name.
  pnet["logits.weight"] = {"float32", {1}, {0}};
  try {
    checked_face_weights(FaceNet::pnet, pnet, "pnet.pt");
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "pnet.pt does not match the pnet network: unexpected logits.weight");
  }
}

TEST(FaceCascade, PyramidStartsAtTheSmallestFaceAndStopsAtTheWindow) {
  // 12 / 20 = 0.6: the shorter side 80 becomes 48, then ×0.709 while at least 12.
  const std::vector<double> scales = pyramid_scales(100, 80, 20, 0.709);
  // The fifth side is 48 * 0.709^4 = 12.13, still large enough; a sixth would be 8.6 and is
  // dropped.
  ASSERT_EQ(scales.size(), 5u);  // 48, 34.0, 24.1, 17.1, 12.1
  EXPECT_DOUBLE_EQ(scales[0], 0.6);
  EXPECT_NEAR(scales[4], 0.6 * std::pow(0.709, 4), 1e-12);
  // Here 40 * 12 / 48 = 10 is already below the 12-pixel window, so there is no level at all.
  EXPECT_TRUE(pyramid_scales(40, 40, 48, 0.709).empty());
  // The shorter side becomes exactly 12, which still counts, and the next step falls to 8.5. The
  // long side of 480 has no influence.
  EXPECT_EQ(pyramid_scales(48, 480, 48, 0.709).size(), 1u);
}

TEST(FaceCascade, MapCellsBecomeWindowsInImagePixels) {
  // 2 x 3 map; only cell (row 1, col 2) passes 0.6.
  const float probability[6] = {0.1f, 0.59f, 0.2f, 0.3f, 0.4f, 0.6f};
  float offsets[24] = {};
  // Offsets are four planes of 6 cells each. Row 1, column 2 is cell 1 * 3 + 2 = 5 in each plane,
  // so the last offset sits at 3 * 6 + 5 = 23 and holds 0.4.
  for (int k = 0; k < 4; ++k) offsets[k * 6 + 5] = 0.1f * (k + 1);
  const std::vector<CandidateBox> boxes = boxes_from_maps(probability, offsets, 2, 3, 0.5, 0.6);
  ASSERT_EQ(boxes.size(), 1u);
  const CandidateBox& b = boxes[0];
  // Window at (col 2, row 1) × stride 2, from +1 to +12 pixels, ÷ scale 0.5, floored.
  EXPECT_EQ(b.x1, 10);
  // By hand: x1 = (4 + 1) / 0.5 = 10, y1 = (2 + 1) / 0.5 = 6, x2 = (4 + 12) / 0.5 = 32, y2 = (2 +
  // 12) / 0.5 = 28. Unequal row and column make swapped axes show.
  EXPECT_EQ(b.y1, 6);
  EXPECT_EQ(b.x2, 32);
  EXPECT_EQ(b.y2, 28);
  EXPECT_FLOAT_EQ(static_cast<float>(b.score), 0.6f);
  EXPECT_FLOAT_EQ(static_cast<float>(b.offsets[3]), 0.4f);
}

// Builds a box for the tests below; offsets keep their default and are set separately where a test
// needs them.
CandidateBox box(double x1, double y1, double x2, double y2, double score) {
  CandidateBox b;
  b.x1 = x1, b.y1 = y1, b.x2 = x2, b.y2 = y2, b.score = score;
  return b;
}

TEST(FaceCascade, SuppressionKeepsTheBestOfEachOverlap) {
  const std::vector<CandidateBox> boxes = {
      box(0, 0, 9, 9, 0.8),      // 0: overlaps 1 by 81/119 over the union
      box(1, 1, 10, 10, 0.9),    // 1: best
      box(2, 2, 5, 5, 0.95),     // 2: inside 0 and 1: small over the union, whole over itself
      box(50, 50, 60, 60, 0.5),  // 3: apart
  };
  // Indices come back best score first. Edges are inclusive, so box 2 has area 16 and box 1 has
  // 100: their ratio 0.16 keeps both. Box 0 then falls to box 1, as 81/119 = 0.68 is above 0.5.
  EXPECT_EQ(non_maximum_suppression(boxes, 0.5, Overlap::union_),
            (std::vector<std::size_t>{2, 1, 3}));
  // Dividing by the smaller area gives 16/16 = 1 for box 2 against boxes 0 and 1, so both are
  // dropped despite being larger.
  EXPECT_EQ(non_maximum_suppression(boxes, 0.7, Overlap::minimum),
            (std::vector<std::size_t>{2, 3}));
  EXPECT_TRUE(non_maximum_suppression({}, 0.5, Overlap::union_).empty());
}

TEST(FaceCascade, RegressionAndSquaring) {
  CandidateBox b = box(10, 20, 30, 60, 0.9);
  b.offsets = {0.1, -0.1, 0.2, 0.05};
  // Each offset is scaled by the side on its axis: x1 = 10 + 0.1 * 20 = 12, y1 = 20 - 0.1 * 40 =
  // 16, x2 = 30 + 0.2 * 20 = 34, y2 = 60 + 0.05 * 40 = 62.
  const CandidateBox c = calibrate(b);  // width 20, height 40
  EXPECT_DOUBLE_EQ(c.x1, 12);
  EXPECT_DOUBLE_EQ(c.y1, 16);
  EXPECT_DOUBLE_EQ(c.x2, 34);
  EXPECT_DOUBLE_EQ(c.y2, 62);
  // Counts both edge pixels, so the same offsets move the box slightly further: x1 = 10 + 0.1 * 21
  // = 12.1. The two functions are not interchangeable.
  const CandidateBox r = regress(b);  // width 21, height 41
  EXPECT_DOUBLE_EQ(r.x1, 12.1);
  EXPECT_DOUBLE_EQ(r.y2, 62.05);
  // The shorter side grows to the longer one around the same centre: x centre 20 with side 40
  // spans 0 to 40, and y is unchanged.
  const CandidateBox s = squared(box(10, 20, 30, 60, 0));
  EXPECT_DOUBLE_EQ(s.x1, 0);
  EXPECT_DOUBLE_EQ(s.x2, 40);
  EXPECT_DOUBLE_EQ(s.y1, 20);
  EXPECT_DOUBLE_EQ(s.y2, 60);
  // Coordinates are cut toward zero, so -2.7 becomes -2 where floor would give -3. Both ends are
  // inclusive: width 10 - (-2) + 1 = 13, height 12 - 3 + 1 = 10.
  const CropRegion region = crop_region(box(-2.7, 3.9, 10.2, 12.99, 0));
  EXPECT_EQ(region.x1, -2);
  EXPECT_EQ(region.width(), 13);
  EXPECT_EQ(region.height(), 10);
}

}  // namespace
}  // namespace lumatrove::vision
