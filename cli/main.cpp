#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0)) {
    std::printf("keldrin %s\n", KELDRIN_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: keldrin --version\n");
  return 2;
}
