#pragma once
// --products=N sets the size of a benchmark's example catalogue. It is taken out of the arguments
// before Google Benchmark sees them, which would refuse a flag it does not know.

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

namespace vemra::bench {

inline int64_t takeProductsFlag(int& argc, char** argv, int64_t size) {
  constexpr std::string_view flag = "--products=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(flag)) {
      argv[kept++] = argv[i];
      continue;
    }
    char* end = nullptr;
    long long n = std::strtoll(argv[i] + flag.size(), &end, 10);
    if (end == argv[i] + flag.size() || *end != '\0' || n <= 0) {
      std::fprintf(stderr, "--products wants a positive whole number, not \"%s\"\n", argv[i] + flag.size());
      std::exit(2);
    }
    size = n;
  }
  argc = kept;
  return size;
}

}  // namespace vemra::bench
