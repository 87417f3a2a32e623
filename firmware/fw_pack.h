// Building a firmware image: the image tool's writer, also used by tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace firmware {

struct PackEntry {
    std::string name;  // at most 127 characters
    uint32_t mtd_number = 0;
    std::string host_file;
};

struct PackRequest {
    std::vector<uint32_t> products;  // empty: no product list (every device accepts it)
    std::string config_block;        // host file of an 8192-byte block, or empty
    std::vector<PackEntry> entries;  // in image order; the block comes last
};

// Writes the image to a temporary file beside out_path and renames it over
// out_path only when it is complete. False with a message in *error.
bool pack_image(const std::string& out_path, const PackRequest& request, std::string* error);

}  // namespace firmware
