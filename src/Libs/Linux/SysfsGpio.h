// Libs/Linux/SysfsGpio.h
// One GPIO line of the Linux system through sysfs ("/sys/class/gpio"): exported, given a
// direction and polarity, read and written through its value file.
#pragma once

// 0 or a negative errno (-22 for a negative gpio); a line that is already exported is fine.
// Without any GPIO lines (no "/sys/class/gpio", as on a development machine) -2 (ENOENT), and
// a WRN says so once; every other failure is an ERR.
int SysfsGpio_Export(int gpio, int output, int activeLow);
int SysfsGpio_Present();                       // 1 "/sys/class/gpio" exists, else 0
int  SysfsGpio_Open(int gpio);                 // the value file's descriptor, or a negative errno
int  SysfsGpio_Read(int fd);                   // 1, 0, or a negative errno (-9 bad fd, -5 short)
int  SysfsGpio_Write(int fd, int level);       // 0 or a negative errno (-9 bad fd, -5 short)
void SysfsGpio_Close(int fd);                  // a negative descriptor is ignored
