// Fresh UUIDs for the backends that have no platform UUID facility: random
// (version 4) UUIDs in the usual 36-character upper-case text form.
#include "setup/platform.h"

#include <array>
#include <cstdio>
#include <random>

namespace drel::platform {

std::string fresh_uuid() {
    std::random_device entropy; // the kernel's random source
    std::array<unsigned char, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const auto word = entropy();
        for (std::size_t j = 0; j < 4; ++j) {
            b[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

} // namespace drel::platform
