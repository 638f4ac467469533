// Decodes a picture file as the program does, several copies at once, in a process of its own, and says how far
// that raised the process's peak memory:
//   galvony-image-peak FILE WIDTH COPIES
// prints the growth in bytes, then for each copy its size and the colours at its left and right edges halfway
// down ("320x39 255,0,0 0,0,255;"), or its error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "galvony/platform/memory.h"
#include "image_decode.h"

namespace {

std::string outcome_of(const galvony::Result<galvony::DecodedImage>& decoded) {
    if (!decoded) {
        return decoded.error().text();
    }
    const std::size_t middle = std::size_t{decoded->height / 2} * decoded->width * 3;
    const auto at = [&](std::size_t x) {
        const std::uint8_t* p = &decoded->rgb[middle + x * 3];
        return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
    };
    return std::to_string(decoded->width) + "x" + std::to_string(decoded->height) + " " + at(0) + " " +
           at(decoded->width - 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: galvony-image-peak FILE WIDTH COPIES\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    std::vector<std::string> outcomes(std::strtoul(argv[3], nullptr, 10));

    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is held now
    const std::uint64_t before = galvony::process_status_bytes("VmHWM").value_or(0);
    {
        std::vector<std::jthread> decodes;
        for (std::string& outcome : outcomes) {
            decodes.emplace_back(
                [&bytes, width, &outcome] { outcome = outcome_of(galvony::decode_image_rgb(bytes, width)); });
        }
    }
    std::printf("%llu", static_cast<unsigned long long>(galvony::process_status_bytes("VmHWM").value_or(0) - before));
    for (const std::string& outcome : outcomes) {
        std::printf(" %s;", outcome.c_str());
    }
    std::printf("\n");
    return 0;
}
