// Hardware clock. On the device: /dev/rtc (or /dev/misc/rtc), RTC_RD_TIME
// and "hwclock -w". On the simulated device the node is a plain file holding
// the RTC's offset in seconds from the host's clock; the RTC keeps local
// time, as the device's hwclock writes it.
#pragma once

#include <ctime>

namespace platform {

// Opens "/dev/rtc" read-only, or else "/dev/misc/rtc"; -1 when neither opens.
int rtc_open();
// RTC_RD_TIME into out (the fields of struct rtc_time); -1 on failure.
int rtc_read_time(int fd, tm& out);
void rtc_close(int fd);
// "hwclock -w": system clock to hardware clock. The simulated device logs
// the command and sets the RTC to the simulated system clock. The shell's status.
int rtc_write_from_system();

}  // namespace platform
