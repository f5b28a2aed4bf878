// Prints the digest getMD5 gives for one file, for the digest benchmark.
#include <cstdio>

#include "updater/md5.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::printf("%s\n", getMD5(argv[1]).c_str());
    return 0;
}
