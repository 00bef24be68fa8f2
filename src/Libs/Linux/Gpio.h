// Libs/Linux/Gpio.h
// One sysfs GPIO line ("/sys/class/gpio"): exported, set as input or output, read and written
// through its value file. Shared by the push button and the status LEDs.
#pragma once
#include <cstdint>

struct Gpio {
    int32_t number;  // the GPIO number, -1 while closed
    int fd;          // the open value file, -1 while closed
    uint8_t isOpen;  // 1 while fd is ours (a zeroed record is closed)
};

// 0; -1 cannot be exported, -2 direction or active-low not set, -3 value cannot be opened.
int32_t Gpio_Open(Gpio* gpio, int32_t number, uint8_t output, uint8_t activeLow);
void    Gpio_Close(Gpio* gpio);
int32_t Gpio_Read(Gpio* gpio);                  // 0 or 1; -1 not open or unreadable
int32_t Gpio_Write(Gpio* gpio, uint8_t level);  // 0; -1 not open or not written
