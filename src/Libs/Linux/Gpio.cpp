#include "Libs/Linux/Gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Libs/Linux/Platform.h"

static int WriteText(const char* path, const char* text)
{
    int fd = open(Platform_Path(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

int32_t Gpio_Open(Gpio* gpio, int32_t number, uint8_t output, uint8_t activeLow)
{
    gpio->number = -1;
    gpio->fd = -1;
    gpio->isOpen = 0;
    char path[96];
    char text[16];
    snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/value", number);
    // An already exported line refuses a second export; only a line that still is not there
    // counts as a failure.
    if (access(Platform_Path(path), F_OK) != 0) {
        snprintf(text, sizeof(text), "%d", number);
        if (WriteText("/sys/class/gpio/export", text) != 0) return -1;
    }
    snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/direction", number);
    if (WriteText(path, output ? "out" : "in") != 0) return -2;
    snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/active_low", number);
    if (WriteText(path, activeLow ? "1" : "0") != 0) return -2;
    snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/value", number);
    int fd = open(Platform_Path(path), (output ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return -3;
    gpio->number = number;
    gpio->fd = fd;
    gpio->isOpen = 1;
    return 0;
}

void Gpio_Close(Gpio* gpio)
{
    if (gpio->isOpen) close(gpio->fd);
    gpio->isOpen = 0;
    gpio->fd = -1;
    gpio->number = -1;
}

int32_t Gpio_Read(Gpio* gpio)
{
    if (!gpio->isOpen) return -1;
    char c = 0;
    if (pread(gpio->fd, &c, 1, 0) != 1) return -1;
    return c == '1' ? 1 : 0;
}

int32_t Gpio_Write(Gpio* gpio, uint8_t level)
{
    if (!gpio->isOpen) return -1;
    const char c = level ? '1' : '0';
    return pwrite(gpio->fd, &c, 1, 0) == 1 ? 0 : -1;
}
