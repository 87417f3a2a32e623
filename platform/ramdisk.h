// The upload directory of a firmware upgrade, /mnt/ramdisk: a RAM disk. A
// device whose system has the script "upramdisk" prepares it with that; on
// one without it the agent does it itself.
#pragma once

namespace platform {

enum class RamdiskPrep {
    script,    // the device's upramdisk ran (simulated device: written to the command log)
    ready,     // no script: the folder exists and is a mount point, or (simulated) a folder
    mounted,   // no script: the agent mounted a tmpfs there
    failed,    // no script, and the folder or the mount could not be made
};

// Runs the device's upramdisk where its PATH has one; otherwise creates
// /mnt/ramdisk and, on a device, mounts a tmpfs there unless something is
// mounted there already. The simulated device never mounts anything.
RamdiskPrep ramdisk_prepare();

}  // namespace platform
