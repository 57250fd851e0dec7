// The face engine.
#include "lumatrove/faces/facenet_provider.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>

#include "lumatrove/system/paths.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/vision/face_images.h"
#include "lumatrove/vision/face_networks.h"
#include "lumatrove/vision/vision_libraries.h"

namespace lumatrove::faces {

namespace {

// Finds faces in an image and turns each into a box, a confidence and an encoded descriptor.
// Construction looks for a folder holding the weights; the networks are loaded at the first
// detection. An image then passes through a size plan, the detector on a possibly shrunk copy, a
// confidence filter, normalised crops cut from the full-size image, the embedder and a final size
// gate. One lock serialises loading and detection, while a second guards the load error, so
// availability can be asked during a detection.
constexpr double kCropMean = 127.5;
// Maps a byte range of 0 to 255 onto about -0.996 to 0.996: 0 gives -127.5 / 128, and 255 gives
// 127.5 / 128.
constexpr double kCropScale = 128.0;

logging::Logger logger() {
  return logging::get_logger("faces");
}

// The error code overload turns a missing or unreadable path into false instead of an exception.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

// The filter taps of one output sample along one axis: a triangle over the source pixels around
// the sample's centre, widened by the shrink factor so a reduction averages what it covers.
struct Taps {
  // The source index of weights[0]; the weights that follow belong to consecutive pixels.
  int first = 0;
  std::vector<double> weights;
};

// Spreads out_size samples evenly over [start, start + length), where source pixel j has its
// centre at j + 0.5. Taps are limited by the image, not by the interval, so samples at a crop's
// border may blend in pixels just outside the box. When enlarging, the support stays at 1, which
// is plain bilinear interpolation.
std::vector<Taps> bilinear_taps(double start, double length, int in_size, int out_size) {
  std::vector<Taps> out(static_cast<std::size_t>(out_size));
  const double step = length / out_size;
  const double support = std::max(step, 1.0);
  for (int i = 0; i < out_size; ++i) {
    const double centre = start + (i + 0.5) * step;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int hi = std::min(in_size - 1, static_cast<int>(std::ceil(centre + support)));
    Taps& taps = out[static_cast<std::size_t>(i)];
    taps.first = lo;
    double total = 0;
    for (int j = lo; j <= hi; ++j) {
      // For length 8 from start 0 into 4 samples, step and support are 2 and the first centre is
      // 1: pixels 0 to 3 get 0.75, 0.75, 0.25 and 0.
      const double w = std::max(0.0, 1.0 - std::abs((j + 0.5 - centre) / support));
      taps.weights.push_back(w);
      total += w;
    }
    if (total <= 0) {  // a sample past the edge: the nearest pixel
      taps.first = std::clamp(static_cast<int>(std::floor(centre)), 0, in_size - 1);
      taps.weights.assign(1, 1.0);
      total = 1;
    }
    // Makes the weights sum to 1 even where the image edge cut the triangle off; without it,
    // border samples would come out darker or brighter. The 0.75, 0.75, 0.25 above become 3/7, 3/7
    // and 1/7.
    for (double& w : taps.weights) w /= total;
  }
  return out;
}

// Adapts the vision networks to the FaceModels interface, so the provider works the same with
// these or with models from an injected loader.
class NetworkModels final : public FaceModels {
 public:
  explicit NetworkModels(std::unique_ptr<vision::FaceNetworks> networks)
      : networks_(std::move(networks)) {}
  std::vector<DetectedBox> detect(const RgbImage& image, int min_face_size) override {
    vision::DetectorSettings settings;  // thresholds 0.6, 0.7, 0.7; factor 0.709
    settings.min_face_size = min_face_size;
    return networks_->detect(image, settings);
  }
  std::vector<std::vector<float>> embed(const std::vector<std::vector<float>>& crops) override {
    return networks_->embed(crops);
  }

 private:
  std::unique_ptr<vision::FaceNetworks> networks_;
};

std::string joined(const std::vector<fs::path>& paths) {
  std::string out;
  for (const fs::path& p : paths) out += (out.empty() ? "" : ", ") + p.string();
  return out;
}

}  // namespace

// Area grows with the square of the scale, hence the root: an image with four times the pixel
// limit gets scale 0.5. The minimum face size is not scaled, so at 0.5 the smallest face sought is
// twice as large in original pixels. The product is taken in floating point so that huge
// dimensions cannot overflow an integer.
DetectionPlan detection_plan(long long width, long long height) {
  const long double pixels = static_cast<long double>(width) * static_cast<long double>(height);
  if (pixels <= kDetectMaxPixels) return {1.0, kMinFaceSize};
  return {static_cast<double>(std::sqrt(static_cast<long double>(kDetectMaxPixels) / pixels)),
          kMinFaceSize};
}

// The box is x, y, width, height, and its shorter side decides after its fraction is dropped, so a
// side just below the minimum is not rounded up into passing.
bool passes_size_gate(std::span<const double> bbox) {
  if (bbox.size() != 4) return false;
  const double side = std::min(bbox[2], bbox[3]);
  if (!std::isfinite(side)) return false;
  return std::trunc(side) >= kMinFaceSize;
}

// The order is the priority: the folder named by the environment, the application's support
// folder, the torch cache under the home folder, then the bundled resources. Folders are listed
// whether or not they exist, since the list also feeds the message about missing weights.
std::vector<fs::path> weight_dir_candidates(const Env& env, const std::optional<fs::path>& home,
                                            const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> out;
  if (const auto cache = env_nonempty(env, kFaceCacheEnv)) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(*cache), ec);
    // When the path cannot be made absolute, it is kept as it was given rather than dropped.
    out.push_back(ec ? fs::path(*cache) : absolute);
  }
  out.push_back(paths::app_support_dir(env, home) / "models" / "faces");
  // An explicit home wins over HOME from the given environment, which wins over the system's
  // answer.
  const fs::path home_dir = home                        ? *home
                            : env_nonempty(env, "HOME") ? fs::path(*env_nonempty(env, "HOME"))
                                                        : user_home();
  out.push_back(home_dir / ".cache" / "torch" / "checkpoints");
  out.push_back((resource_dir ? *resource_dir : paths::bundle_resource_dir()) / "lumatrove" /
                "models" / "faces");
  return out;
}

// Returns the first candidate that holds every required file. Files spread over two folders do not
// add up to a match, because the loader reads them all from one place.
std::optional<fs::path> resolve_weights_dir(const Env& env, const std::optional<fs::path>& home,
                                            const std::optional<fs::path>& resource_dir) {
  try {
    for (const fs::path& dir : weight_dir_candidates(env, home, resource_dir)) {
      bool all = true;
      for (const char* name : kRequiredWeights) {
        if (!regular_file(dir / name)) {
          all = false;
          break;
        }
      }
      if (all) return dir;
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "looking for the face model weights",
                                "counted as not found");
  }
  return std::nullopt;
}

// Resamples the box to a square of kFaceCropSize in two one-dimensional passes, which costs far
// less than a full two-dimensional filter. The result is planar: all of channel 0, then channel 1,
// then channel 2. The image must be at least one pixel wide and high.
std::vector<float> face_crop(const RgbImage& image, const DetectedBox& box) {
  const int size = vision::kFaceCropSize;
  // Clip to the image, whole pixels; a box outside it keeps one pixel at the nearest edge.
  const auto clip = [](double v, int limit) {
    // Converting a non-finite value to int is undefined, so it becomes 0 first.
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::clamp(std::trunc(v), 0.0, static_cast<double>(limit)));
  };
  int x1 = clip(box.x1, image.width), y1 = clip(box.y1, image.height);
  int x2 = clip(box.x2, image.width), y2 = clip(box.y2, image.height);
  // x2 and y2 are exclusive ends and may equal the image size, but a start must name a real pixel.
  // At width 100, a box from 120 to 150 clips to 100 and 100, then becomes 99 to 100. The maxima
  // below also give an inverted box a length of one.
  if (x1 >= image.width) x1 = image.width - 1;
  if (y1 >= image.height) y1 = image.height - 1;
  x2 = std::max(x2, x1 + 1);
  y2 = std::max(y2, y1 + 1);
  const std::vector<Taps> across = bilinear_taps(x1, x2 - x1, image.width, size);
  const std::vector<Taps> down = bilinear_taps(y1, y2 - y1, image.height, size);
  // Rows first (only the rows the crop reads), then columns.
  const int row_lo = down.front().first;
  // Sample centres ascend, so the first sample has the lowest row; the highest is found from where
  // each tap list ends.
  int row_hi = row_lo;
  for (const Taps& t : down)
    row_hi = std::max(row_hi, t.first + static_cast<int>(t.weights.size()) - 1);
  const int rows = row_hi - row_lo + 1;
  // Holds interleaved channels, one line per source row read, in double so that nothing is rounded
  // between the passes.
  std::vector<double> horizontal(static_cast<std::size_t>(rows) * size * 3, 0.0);
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* row =
        image.pixels.data() + (static_cast<std::size_t>(row_lo + r) * image.width) * 3;
    for (int c = 0; c < size; ++c) {
      const Taps& t = across[static_cast<std::size_t>(c)];
      double acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* px = row + static_cast<std::size_t>(t.first + static_cast<int>(k)) * 3;
        for (int ch = 0; ch < 3; ++ch) acc[ch] += t.weights[k] * px[ch];
      }
      for (int ch = 0; ch < 3; ++ch) {
        horizontal[(static_cast<std::size_t>(r) * size + c) * 3 + ch] = acc[ch];
      }
    }
  }
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  std::vector<float> out(plane * 3);
  for (int y = 0; y < size; ++y) {
    const Taps& t = down[static_cast<std::size_t>(y)];
    for (int c = 0; c < size; ++c) {
      double acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        // Row 0 of the intermediate buffer is source row row_lo, so tap positions are shifted by
        // it.
        const std::size_t at =
            (static_cast<std::size_t>(t.first - row_lo + static_cast<int>(k)) * size + c) * 3;
        for (int ch = 0; ch < 3; ++ch) acc[ch] += t.weights[k] * horizontal[at + ch];
      }
      for (int ch = 0; ch < 3; ++ch) {
        // The weights are non-negative and sum to 1, so only floating-point error can leave the
        // byte range.
        const double v = std::clamp(acc[ch], 0.0, 255.0);
        out[static_cast<std::size_t>(ch) * plane + static_cast<std::size_t>(y) * size + c] =
            static_cast<float>((v - kCropMean) / kCropScale);
      }
    }
  }
  return out;
}

// The paths keep the order of kRequiredWeights. A failure to read or build is thrown to
// ensure_models, which records it.
std::unique_ptr<FaceModels> load_face_models(const fs::path& weights_dir) {
  std::array<fs::path, 4> files;
  for (std::size_t i = 0; i < files.size(); ++i) files[i] = weights_dir / kRequiredWeights[i];
  return std::make_unique<NetworkModels>(
      vision::FaceNetworks::load(vision::read_face_weights(files)));
}

// Searches for the folder but loads nothing, so building a provider stays cheap. The searched list
// is kept for unavailable_reason.
FacenetFaceProvider::FacenetFaceProvider(FacenetOptions options) : options_(std::move(options)) {
  const Env env = options_.env ? *options_.env : process_env();
  searched_ = weight_dir_candidates(env, options_.home, options_.resource_dir);
  weights_dir_ = resolve_weights_dir(env, options_.home, options_.resource_dir);
}

// An empty string means the runtime works. An injected check replaces the real one.
std::string FacenetFaceProvider::runtime_problem() const {
  const std::string problem =
      options_.runtime_problem ? options_.runtime_problem() : vision::face_runtime_problem();
  if (problem.empty()) return {};
  return "face engine cannot run in this environment: " + problem +
         " (this typically means that the numeric array library and the tensor runtime were "
         "built for incompatible versions)";
}

bool FacenetFaceProvider::is_available() const {
  if (!weights_dir_) return false;
  {
    // The block releases the lock before the runtime check, so that check never runs while it is
    // held.
    std::lock_guard<std::mutex> guard(error_lock_);
    if (load_error_) return false;
  }
  return runtime_problem().empty();
}

// Tests a load error first, since that can only arise once a folder was found, then missing
// weights, then the runtime. Empty when none of them applies.
std::string FacenetFaceProvider::unavailable_reason() const {
  {
    std::lock_guard<std::mutex> guard(error_lock_);
    if (load_error_) return *load_error_;
  }
  if (!weights_dir_) {
    std::string names;
    for (const char* name : kRequiredWeights)
      names += (names.empty() ? "" : ", ") + std::string(name);
    return "face model weights not found; searched: " + joined(searched_) +
           ". Fetch the four files (" + names +
           ") once and place them together in one of these folders (LUMATROVE_FACE_CACHE names "
           "another); Lumatrove never downloads them";
  }
  return runtime_problem();
}

std::vector<FaceDetection> FacenetFaceProvider::detect_faces(const fs::path& path) {
  return look_for_faces(path).faces;
}

// Pairs the faces with a reason: no faces and no reason means the image was examined and had none,
// while a reason means it was not properly examined. Standard exceptions become reasons too, so
// one bad file does not end a caller's loop.
FaceLookup FacenetFaceProvider::look_for_faces(const fs::path& path) {
  try {
    if (!is_available()) return {{}, unavailable_reason()};
    // Held over loading, decoding and detection, so concurrent callers take turns. The check
    // before it lets an unavailable provider answer without waiting for a running detection.
    std::lock_guard<std::mutex> guard(run_lock_);
    if (!ensure_models()) return {{}, unavailable_reason()};
    RgbImage image;
    try {
      image = vision::vision_libraries().decode_rgb_image(path);
    } catch (const std::exception& e) {
      // A decoding failure passes on the decoder's own message, without the warning logged for
      // failures further on.
      return {{}, std::string(e.what())};
    }
    return {detect_locked(image), {}};
  } catch (const std::exception& e) {
    util::log_swallowed_failure(logger(), "face detection", path.string(), "no faces for this file",
                                logging::Level::WARNING);
    return {{}, std::string("face detection failed: ") + e.what()};
  }
}

// Takes an image already decoded. Unlike look_for_faces, it lets exceptions from detection reach
// the caller, and an unavailable engine looks the same as an image without faces.
std::vector<FaceDetection> FacenetFaceProvider::detect_in(const RgbImage& image) {
  if (!is_available()) return {};
  std::lock_guard<std::mutex> guard(run_lock_);
  if (!ensure_models()) return {};
  return detect_locked(image);
}

// The caller must hold run_lock_, which guards models_, and must have seen is_available succeed,
// since weights_dir_ is dereferenced unchecked.
bool FacenetFaceProvider::ensure_models() {
  if (models_) return true;
  try {
    const FaceModelLoader& loader = options_.loader;
    models_ = loader ? loader(*weights_dir_) : load_face_models(*weights_dir_);
    // A loader that returns null is handled by the same catch as one that throws.
    if (!models_) throw RuntimeError("the loader made no models");
    return true;
  } catch (const std::exception& e) {
    std::string error = "face model failed to load: " + std::string(e.what());
    logger().warning(error);
    // Taken while run_lock_ is held; taking the two locks in the opposite order elsewhere could
    // deadlock. Once the error is set, is_available answers false.
    std::lock_guard<std::mutex> error_guard(error_lock_);
    load_error_ = error;
    return false;
  }
}

// Needs run_lock_ held and models_ loaded. Detection may use the shrunk copy, but boxes are mapped
// back and crops come from the original, so descriptors keep the full detail.
std::vector<FaceDetection> FacenetFaceProvider::detect_locked(const RgbImage& image) {
  if (image.width <= 0 || image.height <= 0) return {};
  const DetectionPlan plan = detection_plan(image.width, image.height);
  RgbImage scaled;
  if (plan.scale < 1.0) {
    scaled = vision::vision_libraries().resize_rgb_image(
        image, std::max(1, static_cast<int>(std::lround(image.width * plan.scale))),
        std::max(1, static_cast<int>(std::lround(image.height * plan.scale))));
  }
  std::vector<DetectedBox> boxes =
      models_->detect(plan.scale < 1.0 ? scaled : image, plan.min_face_size);

  std::vector<DetectedBox> kept;
  for (const DetectedBox& b : boxes) {
    // Filtering here spares weak detections the cost of cropping and embedding.
    if (std::isfinite(b.probability) && b.probability >= kMinConfidence) kept.push_back(b);
  }
  if (kept.empty()) return {};
  if (plan.scale < 1.0) {
    for (DetectedBox& b : kept) {
      // Back to original pixels: 100 at scale 0.5 becomes 200.
      b.x1 /= plan.scale;
      b.y1 /= plan.scale;
      b.x2 /= plan.scale;
      b.y2 /= plan.scale;
    }
  }
  std::vector<std::vector<float>> crops;
  crops.reserve(kept.size());
  for (const DetectedBox& b : kept) crops.push_back(face_crop(image, b));
  const std::vector<std::vector<float>> descriptors = models_->embed(crops);
  // Descriptors are matched to boxes by index, so a differing count would attach them to the wrong
  // faces or read past the end.
  if (descriptors.size() != kept.size()) {
    throw RuntimeError("the embedder gave " + std::to_string(descriptors.size()) +
                       " descriptors for " + std::to_string(kept.size()) + " faces");
  }
  std::vector<FaceDetection> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const DetectedBox& b = kept[i];
    const auto whole = [](double v) {
      // Limits the value before the cast, because converting a double outside int's range is
      // undefined.
      return static_cast<int>(std::clamp(std::trunc(v), -2147483647.0, 2147483647.0));
    };
    // Turns corners into x, y, width, height. The width is cut from the exact difference, not from
    // cut corners: 10.6 to 50.4 gives x 10 and width 39, not 40.
    const std::array<int, 4> box = {whole(b.x1), whole(b.y1), std::max(1, whole(b.x2 - b.x1)),
                                    std::max(1, whole(b.y2 - b.y1))};
    const std::array<double, 4> gate = {static_cast<double>(box[0]), static_cast<double>(box[1]),
                                        static_cast<double>(box[2]), static_cast<double>(box[3])};
    // Judges the whole-number box that is stored, in original pixels, so a stored face passes the
    // same gate again later.
    if (!passes_size_gate(gate)) continue;
    FaceDetection face;
    face.bbox = box;
    face.embedding = models::encode_embedding(descriptors[i]);
    face.confidence = std::clamp(b.probability, 0.0, 1.0);
    out.push_back(std::move(face));
  }
  return out;
}

// Registers a factory, so the search for weights happens when a provider is made, not at
// registration.
void register_facenet_provider() {
  people::register_provider(kFacenetSlug, [] { return std::make_shared<FacenetFaceProvider>(); });
}

}  // namespace lumatrove::faces
