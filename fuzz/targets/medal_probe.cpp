// The upload's duration probe on any file: a duration it reports is a finite, non-negative number.

#include <cmath>

#include "fuzz_support.h"
#include "galvony/medal/upload.h"

int fuzz_medal_probe(const std::uint8_t* data, std::size_t size) {
    static FuzzFile file;
    file.write(fuzz_text(data, size));
    if (auto duration = galvony::medal::upload_probe_file(file.path())) {
        FUZZ_CHECK(std::isfinite(*duration) && *duration >= 0);
    }
    return 0;
}
