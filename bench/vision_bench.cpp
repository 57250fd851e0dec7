// Benchmark of the CLIP ViT-B-32 model at full size with random weights on this machine's cores:
// milliseconds per image (model alone, and decode + transform + model from a JPEG), per image in
// batches of 8, and per text query. Medians over several runs after a warm-up. Run
// under OMP_WAIT_POLICY=PASSIVE (scripts/run-bench sets it unless set), as the program's model commands.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "bench/timing.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/vision/clip_model.h"
#include "lumatrove/vision/image_transform.h"

namespace fs = std::filesystem;
using namespace lumatrove::vision;
using Clock = std::chrono::steady_clock;

using lumatrove::bench::median_ms;

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  const ClipConfig config;  // ViT-B-32
  const auto load_start = Clock::now();
  std::unique_ptr<ClipModel> model = ClipModel::with_random_weights(config, 42);
  std::printf("vision_bench: ViT-B-32 with random weights, %u cores, built in %.0f ms\n",
              std::thread::hardware_concurrency(),
              std::chrono::duration<double, std::milli>(Clock::now() - load_start).count());

  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  PreparedImage image(3 * 224 * 224);
  for (float& v : image) v = normal(rng);
  const double per_image = median_ms(15, [&] { model->encode_images({image}); });
  std::printf("image (model only):          %7.1f ms per image (aim: 80 ms or less)\n", per_image);

  const std::vector<PreparedImage> batch(8, image);
  const double per_batch = median_ms(5, [&] { model->encode_images(batch); });
  std::printf("image (batches of 8):        %7.1f ms per image\n", per_batch / 8);

  if (lumatrove::imaging::ensure_image_library()) {
    const fs::path photo = fs::temp_directory_path() / "lumatrove-vision-bench.jpg";
    const vips::VImage noise = vips::VImage::gaussnoise(1600, 1200);
    noise.bandjoin({noise.rot180(), noise.fliphor()})
        .cast(VIPS_FORMAT_UCHAR)
        .jpegsave(photo.c_str());
    const double transform = median_ms(15, [&] { prepare_image_file(photo); });
    const double full = median_ms(15, [&] { model->encode_images({prepare_image_file(photo)}); });
    std::printf("1600x1200 JPEG transform:    %7.1f ms\n", transform);
    std::printf("1600x1200 JPEG end to end:   %7.1f ms per image\n", full);
    fs::remove(photo);
  }

  std::uniform_int_distribution<std::int64_t> token(0, config.vocab_size - 3);
  std::vector<std::int64_t> tokens(config.context_length, 0);
  tokens[0] = config.vocab_size - 2;
  for (int i = 1; i <= 8; ++i) tokens[i] = token(rng);
  tokens[9] = config.vocab_size - 1;
  const double per_text = median_ms(15, [&] { model->encode_texts({tokens}); });
  std::printf("text query (8 tokens):       %7.1f ms per query\n", per_text);
  return 0;
}
