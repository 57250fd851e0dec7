// Entry point of the `lumatrove` command.
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::cout << "lumatrove\n";
  return 0;
}
