// Times the agent's own firmware code on a simulated device: the image check
// alone (phase 1 without the device's block), or a whole upgrade (check,
// erase, write and read back every partition, rewrite the block; the restart
// is simulated and returns). Prints the milliseconds of each run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/vars.h"
#include "firmware/fw_image.h"
#include "firmware/upfirm.h"
#include "platform/flash.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 5 || (std::strcmp(argv[3], "check") != 0 && std::strcmp(argv[3], "upgrade") != 0)) {
        std::fprintf(stderr, "usage: ovek_fw_bench ROOT DEVICE_PATH check|upgrade RUNS\n");
        return 2;
    }
    platform::set_root(argv[1]);
    core::config_defaults();
    std::string image = argv[2];
    bool upgrade = std::strcmp(argv[3], "upgrade") == 0;
    int runs = std::atoi(argv[4]);
    // The console lines of an upgrade are not part of the figure.
    int devnull = open("/dev/null", O_WRONLY);
    int out = dup(STDOUT_FILENO);
    for (int i = 0; i < runs; ++i) {
        std::fflush(stdout);
        dup2(devnull, STDOUT_FILENO);
        auto t0 = std::chrono::steady_clock::now();
        bool ok;
        if (upgrade) {
            ok = firmware::upfirm(image.c_str(), nullptr) == 1;
        } else {
            firmware::get_id();
            firmware::CheckOutput quiet{[](const std::string&) {}, [](const std::string&) {}};
            firmware::ImageCheck result;
            ok = firmware::check_image_file(platform::path(image), image, firmware::myapid, quiet, result);
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::fflush(stdout);
        dup2(out, STDOUT_FILENO);
        if (!ok) {
            std::fprintf(stderr, "ovek_fw_bench: the image was refused\n");
            return 1;
        }
        std::printf("%.3f\n", ms);
    }
    return 0;
}
