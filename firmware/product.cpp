#include "firmware/product.h"

namespace firmware {

namespace {
const Product Products[] = {
    {0x90100, 0x19010001, "QM-901"}, {0x90200, 0x19020001, "QM-902"}, {0x90300, 0x19030001, "QM-903"},
    {0x90400, 0x19040001, "QM-904"}, {0x90500, 0x19050001, "QM-905"}, {0x90600, 0x19060001, "QM-906"},
    {0x90700, 0x19070001, "QM-907"}, {0x90800, 0x19080001, "QM-908"}, {0x90900, 0x19090001, "QM-909"},
    {0x91000, 0x19100001, "QM-910"},
};
// This is a position, not an id: a row inserted before QM-905 would silently change the default.
constexpr size_t DEFAULT_ROW = 4;  // QM-905
}  // namespace

std::span<const Product> product_table() { return Products; }
uint32_t default_product_id() { return Products[DEFAULT_ROW].product_id; }

const Product* product_by_hardware(uint32_t hardware_id) {
    for (const Product& p : Products)
        if (p.hardware_id == (hardware_id & 0xFFFFF)) return &p;
    return nullptr;
}

const Product* product_by_model(std::string_view model) {
    for (const Product& p : Products)
        if (model == p.model) return &p;
    return nullptr;
}

const Product* product_by_id(uint32_t product_id) {
    for (const Product& p : Products)
        if (p.product_id == product_id) return &p;
    return nullptr;
}

std::span<const PartitionSize> default_partitions() {
    static const PartitionSize Layout[] = {
        {"boot", 256 * 1024}, {"kernel", 1024 * 1024}, {"rootdisk", 1024 * 1024}, {"user", 256 * 1024},
        {"config", 256 * 1024}};
    return Layout;
}

}  // namespace firmware
