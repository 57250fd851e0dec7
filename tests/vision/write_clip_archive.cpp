// Writes a tiny CLIP weight archive of the published kind (a TorchScript module whose tensors sit
// in half precision under the model's parameter names, with the three scalars beside them), and
// the same weights as a .safetensors file, for the tests of the archive loader.
//
//   write_clip_archive ARCHIVE SAFETENSORS CONFIG_JSON [--omit NAME] [--extra NAME]
//                      [--scalar NAME=VALUE] [--reshape NAME]
#include <torch/script.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lumatrove/vision/clip_config.h"
#include "lumatrove/vision/safetensors.h"

namespace {

using lumatrove::vision::ClipConfig;

// One module of the tree: its own tensors and its children by attribute name.
struct Node {
  std::map<std::string, torch::Tensor> tensors;
  std::map<std::string, Node> children;
};

void place(Node& root, const std::string& name, const torch::Tensor& tensor) {
  Node* node = &root;
  std::size_t start = 0;
  for (std::size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1) {
    node = &node->children[name.substr(start, dot - start)];
  }
  node->tensors[name.substr(start)] = tensor;
}

torch::jit::Module build(const Node& node, int& counter) {
  torch::jit::Module module("__torch__.tiny.Module" + std::to_string(counter++));
  for (const auto& [name, tensor] : node.tensors) {
    module.register_parameter(name, tensor, /*is_buffer=*/tensor.dim() == 0 && !tensor.is_floating_point());
  }
  for (const auto& [name, child] : node.children) module.register_module(name, build(child, counter));
  return module;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: write_clip_archive ARCHIVE SAFETENSORS CONFIG_JSON [options]\n";
    return 2;
  }
  const ClipConfig config = ClipConfig::from_json_text(argv[3]);
  std::set<std::string> omit, reshape;
  std::vector<std::string> extra;
  std::map<std::string, std::int64_t> scalars = {{"input_resolution", config.image_size},
                                                 {"context_length", config.context_length},
                                                 {"vocab_size", config.vocab_size}};
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--omit") omit.insert(value);
    if (option == "--extra") extra.push_back(value);
    if (option == "--reshape") reshape.insert(value);
    if (option == "--scalar") {
      const auto eq = value.find('=');
      scalars[value.substr(0, eq)] = std::stoll(value.substr(eq + 1));
    }
  }

  torch::manual_seed(11);
  Node root;
  std::vector<lumatrove::vision::TensorToWrite> plain;
  for (const auto& [name, shape] : lumatrove::vision::clip_parameter_shapes(config)) {
    if (omit.count(name)) continue;
    std::vector<std::int64_t> dims = shape;
    if (reshape.count(name)) dims.push_back(1);
    const bool norm = name.find("ln_") != std::string::npos;
    torch::Tensor values = norm && name.ends_with(".weight") ? torch::ones(dims)
                           : norm                            ? torch::zeros(dims)
                                                             : torch::randn(dims) * 0.05;
    const torch::Tensor half = values.to(torch::kHalf);
    place(root, name, half);
    const torch::Tensor back = half.to(torch::kFloat).contiguous();
    plain.push_back({name, dims, std::vector<float>(back.data_ptr<float>(),
                                                    back.data_ptr<float>() + back.numel())});
  }
  for (const std::string& name : extra) place(root, name, torch::zeros({2}).to(torch::kHalf));
  for (const auto& [name, value] : scalars) {
    if (!omit.count(name)) place(root, name, torch::tensor(value, torch::kLong));
  }
  int counter = 0;
  build(root, counter).save(argv[1]);
  lumatrove::vision::write_safetensors(argv[2], plain,
                                       {{lumatrove::vision::kClipConfigMetadataKey,
                                         config.to_json_text()}});
  return 0;
}
