// The product constants: which product id each hardware id (the low 20 bits
// of what /dev/id reports) stands for, and the default product id of a device
// whose hardware id is unknown. An image lists the product ids it is for.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace firmware {

struct Product {
    uint32_t hardware_id;  // 20 bits
    uint32_t product_id;
    const char* model;
};

std::span<const Product> product_table();
// The QM-905's product id, this agent's device.
uint32_t default_product_id();
// The product of the low 20 bits of hardware_id, or null.
const Product* product_by_hardware(uint32_t hardware_id);
const Product* product_by_model(std::string_view model);
const Product* product_by_id(uint32_t product_id);

// The flash partitions of the device, /dev/mtd0 onwards: the boot loader,
// kernel, root disk, user disk and boot-loader configuration. What an image
// is checked against when no device is asked.
struct PartitionSize {
    const char* name;
    uint32_t size;
};
std::span<const PartitionSize> default_partitions();

}  // namespace firmware
